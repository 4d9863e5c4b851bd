// Event log: what happened to the panel, kept in the record store so that it and the e-mails
// still owed survive a hang, a reset or a power cut.
//
// The panel's tasks post events here in a few microseconds (a critical section that copies
// words) and never wait on flash; the mail task alone writes them to the store, at its turns
// and from every millisecond of its waits in the WiFly driver, then hands each event that
// makes an e-mail to the outbox. An e-mail's event is therefore in flash before its first
// attempt, and its outcome is written after it. At start-up every e-mail whose event has no
// outcome goes back into the outbox, in order, with the Message-ID of its first attempt.
//
// Every record of the store is an event, numbered by the store's sequence. The newest
// EVENT_LOG_KEPT are kept, and the events of e-mails still owed however old.
#pragma once

#include <stdint.h>

#include "record_store.h"

// Events kept at least.
#define EVENT_LOG_KEPT 600u

// Kinds of event: a record's `kind`.
#define EVENT_RESTART 1      // detail: the ResetCause
#define EVENT_ALARM 2        // source: the sensors (EVENT_SOURCE_DOOR, _MOTION, _BOTH)
#define EVENT_RESTORE 3      // the alarm restored
#define EVENT_ARMED 4        // source: EVENT_SOURCE_CARD (detail: the card code) or _BUTTON
#define EVENT_DISARMED 5     // as EVENT_ARMED
#define EVENT_TEST 6         // the periodic test e-mail made; detail: what it reports
#define EVENT_MAIL_START 7   // an e-mail's Message-ID fixed, before its text first goes out
#define EVENT_MAIL_DONE 8    // an e-mail's outcome; source: EVENT_MAIL_SENT, _REFUSED, _DROPPED
#define EVENT_STORE_RESET 9  // the store held no store: started afresh

#define EVENT_SOURCE_NONE 0
#define EVENT_SOURCE_DOOR 1
#define EVENT_SOURCE_MOTION 2
#define EVENT_SOURCE_BOTH 3
#define EVENT_SOURCE_CARD 4
#define EVENT_SOURCE_BUTTON 5

#define EVENT_MAIL_SENT 1     // the relay's 2xx to "."
#define EVENT_MAIL_REFUSED 2  // a refusal that will not pass, or no retry set
#define EVENT_MAIL_DROPPED 3  // given up for a newer e-mail in a full outbox

// The e-mail kind (outbox.h's MAIL_) an event makes, or this when it makes none.
#define EVENT_NO_MAIL 0xFFu

// A record's payload, as it lies in flash (little-endian, 24 bytes).
struct StoredEvent {
    uint8_t mail;         // the MAIL_ kind of its e-mail, EVENT_NO_MAIL when none
    uint8_t source;       // EVENT_SOURCE_ or EVENT_MAIL_ outcome
    uint16_t restarts;    // the panel's starts before the one it happened in
    uint32_t uptimeS;     // seconds since that start
    uint32_t date;        // seconds since 1970, 0 while the module's clock was not set
    uint32_t detail;      // card code, ResetCause, test report; for _MAIL_: the e-mail's event
    uint32_t idRestarts;  // _MAIL_START: the Message-ID's module parts (its sequence part is
                          // the e-mail's event); a restored e-mail's Date is its event's date
    uint32_t idClock;
};
static_assert(sizeof(StoredEvent) == RECORD_PAYLOAD_MAX, "an event fills a record's payload");

// Before the scheduler starts, the console open: reads the store (saying on the console when
// it held no store and starts afresh), puts the e-mails still owed back into the outbox, and
// writes the restart's event (with its e-mail unless `cause` is a power-up).
void eventLogStart(uint8_t cause);

// Any task: an event of `kind` happened now. Never waits on flash or mail.
void eventLogPost(uint8_t kind, uint8_t source, uint32_t detail);

// The mail task: writes the events posted since its last call and hands their e-mails to the
// outbox.
void eventLogFlush(void);

// The mail task: the installer asked for the log (`start`), and each turn prints the next
// few lines of it, oldest first, so that the console stays free for the panel's lines.
void eventLogPrintStart(void);
void eventLogPrintTurn(void);

// The line an installer reads for `record` (a number, when, what), at most `size` bytes with
// its NUL; EVENT_LOG_LINE_MAX always holds it.
#define EVENT_LOG_LINE_MAX 192u
void eventLogDescribe(const Record* record, char* line, uint32_t size);

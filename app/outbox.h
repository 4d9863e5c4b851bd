// Outbox: every e-mail the panel sends goes through it. The panel's tasks only post events
// here, in a few microseconds, and never wait on mail: the mail task alone tries the e-mails,
// so no relay, module or backlog ever delays a detection, a disarm or a card.
//
// An e-mail that fails for a cause that may pass (the relay or the network down, a 4xx
// reply) stays in the outbox and is tried again, first after the retry spacing, which doubles
// after each failure up to 15 minutes; a permanent refusal (5xx) is dropped. A new event has
// the outbox tried at once. E-mails leave in the order they were made, so a restore never goes
// out before its alarm. The outbox also makes the periodic test e-mail. It lives in RAM; a
// keeper (the event log) may keep its e-mails in flash: it is told of each e-mail's Message-ID
// once fixed and of each outcome, and gives back at start-up what was still waiting.
//
// An entry holds the kind, the card code and the message's stamp (its number, its event's
// time, its Date once known), never the text: each text is written when the e-mail is tried,
// and every attempt of it is the same message.
#pragma once

#include <stdint.h>

#include "wifly.h"

// Kinds of e-mail.
#define MAIL_ALARM_DOOR 0    // "ALARMA", the magnetic contact
#define MAIL_ALARM_MOTION 1  // "ALARMA", the volumetric detector
#define MAIL_ALARM_BOTH 2    // "ALARMA", both sensors
#define MAIL_RESTORE 3       // "ALARMA RESTABLECIDA"
#define MAIL_ARMED 4         // "INTRUSIÓN MODO ARMADO", with the card
#define MAIL_DISARMED 5      // "INTRUSIÓN MODO DESARMADO", with the card
#define MAIL_TEST 6          // "PRUEBA PERIÓDICA"
#define MAIL_RESTART 7       // "REINICIO", with the reset's cause

// E-mails the outbox holds at most. When it is full a new e-mail drops the oldest notice
// (arm, disarm, test, restart); when it holds only alarms and restores, a new notice is dropped itself,
// and a new alarm or restore drops the oldest e-mail. The e-mail being tried is never dropped.
#define OUTBOX_CAPACITY 16

// The retry spacing's cap, in seconds.
#define OUTBOX_MAX_RETRY_S 900

// Before the scheduler starts. `retrySeconds` 0: every e-mail is tried once; `testHours`
// 0: no periodic test e-mail.
void outboxInit(uint32_t retrySeconds, uint32_t testHours);

// What the outbox tells the keeper of its kept e-mails, each named by its `event`, all from
// the mail task: the test e-mail it makes (`made`, which posts it back: an event for the
// keeper first), an e-mail whose Message-ID or Date an attempt has just fixed, before its
// text goes out (`fixed`), and an e-mail's end (`done`, with an EVENT_MAIL_ outcome).
struct OutboxKeeper {
    void (*made)(uint8_t kind, uint32_t detail);
    void (*fixed)(uint8_t kind, uint32_t event, const WiflyMessageStamp* stamp);
    void (*done)(uint8_t kind, uint32_t event, uint8_t outcome);
};

// Before the scheduler starts, before any e-mail is posted.
void outboxKeep(const OutboxKeeper* keeper);

// As outboxPost, for an e-mail the keeper keeps as `event`: its Message-ID is made of it.
uint8_t outboxPostKept(uint8_t kind, uint32_t detail, uint32_t event);

// Before the scheduler starts: an e-mail kept from before the panel's start, with its stamp as
// its attempts fixed it, back in the outbox after those restored before it.
uint8_t outboxRestore(uint8_t kind, uint32_t detail, uint32_t event, const WiflyMessageStamp* stamp);

// Whether the e-mail kept as `event` is still in the outbox.
bool outboxHolds(uint32_t event);

// Any task: makes an e-mail of `kind` (`card`: the card code of an arm or disarm, the
// ResetCause of a restart) and has the
// mail task try the outbox at once. Never waits on mail. Returns 1 when the e-mail joined the
// outbox, 0 when it did not (a full outbox of alarms took no notice, or an unknown kind).
uint8_t outboxPost(uint8_t kind, uint32_t card);

// The mail task's turn: makes the test e-mail when its hour has come (`panelArmed` goes into
// it), then, when an event was posted or the retry is due, tries the e-mails from the oldest
// on until one fails for a cause that may pass. Each attempt's outcome is logged
// ("E-mail de alarma enviado" ...).
void outboxTurn(int panelArmed);

// E-mails waiting in the outbox.
uint32_t outboxWaiting(void);

// Outbox: every e-mail the panel sends goes through it. An e-mail that fails for a cause
// that may pass (the relay or the network down, a 4xx reply) stays in the outbox and is
// tried again, first after the retry spacing, which doubles after each failure up to 15
// minutes; a permanent refusal (5xx) is dropped. E-mails leave in the order they were
// made, so a restore never goes out before its alarm. The outbox also makes the periodic
// test e-mail. It lives in RAM: what waits is lost at a power cut.
//
// An entry holds the kind and the card code, never the text: each text is written when
// the e-mail is tried.
#pragma once

#include <stdint.h>

// Kinds of e-mail.
#define MAIL_ALARM_DOOR 0    // "ALARMA", the magnetic contact
#define MAIL_ALARM_MOTION 1  // "ALARMA", the volumetric detector
#define MAIL_ALARM_BOTH 2    // "ALARMA", both sensors
#define MAIL_RESTORE 3       // "ALARMA RESTABLECIDA"
#define MAIL_ARMED 4         // "INTRUSIÓN MODO ARMADO", with the card
#define MAIL_DISARMED 5      // "INTRUSIÓN MODO DESARMADO", with the card
#define MAIL_TEST 6          // "PRUEBA PERIÓDICA"

// E-mails the outbox holds at most; when it is full a new one drops the oldest notice
// (arm, disarm, test) before any alarm or restore, and the oldest e-mail when it holds
// only alarms and restores.
#define OUTBOX_CAPACITY 16

// The retry spacing's cap, in seconds.
#define OUTBOX_MAX_RETRY_S 900

// Before the scheduler starts. `retrySeconds` 0: every e-mail is tried once; `testHours`
// 0: no periodic test e-mail.
void outboxInit(uint32_t retrySeconds, uint32_t testHours);

// Makes an e-mail of `kind` (`card`: the card code of an arm or disarm) and tries the
// outbox at once, the e-mails made before it first. Waits while the other task is sending.
// Returns 1 when this e-mail went out, 0 when it did not (it may still wait for a retry).
// An alarm's or a restore's outcome is logged ("E-mail de alarma enviado" ...).
uint8_t outboxSend(uint8_t kind, uint32_t card);

// Supervision task, between its turns: tries the outbox when its retry is due, and makes
// the test e-mail when its hour has come. Skips while the other task is sending, so the
// supervision task never waits here for an e-mail of the other task. `panelArmed` goes
// into the test e-mail.
void outboxTurn(int panelArmed);

// E-mails waiting in the outbox.
uint32_t outboxWaiting(void);

#include "outbox.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "alarm.h"
#include "event_log.h"
#include "log.h"
#include "reset_cause.h"
#include "task.h"
#include "ticks.h"
#include "wifly.h"

namespace {

struct MailKind {
    const char* subject;
    const char* name;  // how the console names the e-mail
    bool firstLine;    // whether its first attempt writes "enviado" / "no enviado"
};

const MailKind kKinds[] = {
    {"ALARMA", "E-mail de alarma", true},
    {"ALARMA", "E-mail de alarma", true},
    {"ALARMA", "E-mail de alarma", true},
    {"ALARMA RESTABLECIDA", "E-mail de restableciemiento de alarma", true},
    {"INTRUSIÓN MODO ARMADO", "E-mail de armado", false},
    {"INTRUSIÓN MODO DESARMADO", "E-mail de desarmado", false},
    {"PRUEBA PERIÓDICA", "E-mail de prueba periódica", true},
    {"REINICIO", "E-mail de reinicio", true},
};
constexpr uint8_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// What a test e-mail reports, packed into its entry's detail when it is made.
constexpr uint32_t kTestArmed = 1u;
constexpr uint32_t kTestAlarmOn = 2u;
constexpr uint32_t kTestWaitingShift = 8u;

constexpr uint64_t kMsPerHour = 3600u * 1000u;

bool isNotice(uint8_t kind) { return kind >= MAIL_ARMED; }

struct Entry {
    uint8_t kind;
    uint8_t attempts;  // real attempts so far
    bool reported;     // its first outcome has been logged (or its wait behind a failed one)
    bool kept;         // the keeper keeps it, as `event`
    uint32_t detail;   // the card code, or what a test e-mail reports
    uint32_t event;
    WiflyMessageStamp stamp;
};

// Entries in the order they were made, the oldest first. The panel's tasks append (posts) and
// the mail task updates and removes, each inside a critical section that only copies words;
// `waiting` is also read without it, as a hint. The entry being tried is always entries[0],
// and only the mail task changes or removes it.
Entry entries[OUTBOX_CAPACITY];
volatile uint32_t waiting = 0;
// An event was posted since the mail task last went through the outbox.
volatile bool posted = false;
// Whether the mail task is trying entries[0] now: a full outbox then keeps it.
bool trying = false;
// The entry being tried, as the keeper names it.
bool triedKept = false;
uint8_t triedKind = 0;
uint32_t triedEvent = 0;

const OutboxKeeper* keeper = nullptr;

// Kept by the mail task alone: the retry's due tick and spacing, the settings.
uint32_t retryDueTick = 0;
uint32_t retryBaseS = 0;
uint32_t retrySpacingS = 0;
uint32_t testPeriodHours = 0;

// Uptime in ticks, extended past the tick count's wrap, and the test e-mails made.
uint64_t uptimeTicks = 0;
uint32_t uptimeLastTick = 0;
uint32_t testsMade = 0;

// The text of the e-mail being tried.
char body[160];

const char* bodyOf(const Entry& entry)
{
    const unsigned long detail = static_cast<unsigned long>(entry.detail);
    switch (entry.kind) {
    case MAIL_ALARM_DOOR:
        return "Se ha producido una intrusión por contacto magnético";
    case MAIL_ALARM_MOTION:
        return "Se ha producido una intrusión por volumétrico";
    case MAIL_ALARM_BOTH:
        return "Se ha producido una intrusión por contacto magnético y volumétrico";
    case MAIL_RESTORE:
        return "Se ha restablecido la alarma";
    case MAIL_ARMED:
        (void)snprintf(body, sizeof body, "El sistema de intrusión ha sido armado por el usuario %lu\r", detail);
        return body;
    case MAIL_DISARMED:
        (void)snprintf(body, sizeof body, "El sistema de intrusión ha sido desarmado por el usuario %lu\r", detail);
        return body;
    case MAIL_RESTART:
        (void)snprintf(body, sizeof body, "La central se ha reiniciado: %s",
                       resetCauseName(static_cast<ResetCause>(entry.detail)));
        return body;
    default:
        (void)snprintf(body, sizeof body, "Prueba periódica del sistema de intrusión. Estado: %s, %s. E-mails en espera: %lu",
                       (detail & kTestArmed) != 0u ? "armado" : "desarmado",
                       (detail & kTestAlarmOn) != 0u ? "alarma activada" : "sin alarma", detail >> kTestWaitingShift);
        return body;
    }
}

// In a critical section.
void removeAt(uint32_t index)
{
    const uint32_t count = waiting;
    memmove(&entries[index], &entries[index + 1], (count - index - 1) * sizeof entries[0]);
    waiting = count - 1u;
}

// In a critical section: the entry a full outbox gives up for a newcomer of `kind`, or
// OUTBOX_CAPACITY when the newcomer itself is given up. A notice never costs an alarm or a
// restore its place.
uint32_t victimFor(uint8_t kind)
{
    const uint32_t first = trying ? 1u : 0u;
    for (uint32_t i = first; i < waiting; ++i)
        if (isNotice(entries[i].kind))
            return i;
    if (isNotice(kind) || first >= waiting)
        return OUTBOX_CAPACITY;
    return first;
}

// The console line of an attempt. The first real attempt of an e-mail is never a retry; one
// that waited behind a failed e-mail has had its "no enviado" already.
void report(const Entry& entry, bool sent, bool kept)
{
    const MailKind& kind = kKinds[entry.kind];
    if (entry.attempts > 1u) {
        const char* outcome = sent ? "enviado" : kept ? "no enviado" : "rechazado";
        Log_print("%s %s en el reintento %u\r", kind.name, outcome, static_cast<unsigned>(entry.attempts - 1u));
    } else if (!entry.reported) {
        if (kind.firstLine)
            Log_print(sent ? "%s enviado\r" : "%s no enviado\r", kind.name);
    } else if (sent) {
        if (kind.firstLine)
            Log_print("%s enviado\r", kind.name);
    } else if (!kept) {
        Log_print("%s rechazado\r", kind.name);
    }
}

// After a failed attempt: every e-mail that has not been reported yet waits behind it, and
// says so once. The events posted meanwhile need no attempt of their own now.
void reportHeld()
{
    uint8_t held[OUTBOX_CAPACITY];
    uint32_t count = 0;
    taskENTER_CRITICAL();
    posted = false;
    for (uint32_t i = 0; i < waiting; ++i) {
        if (!entries[i].reported) {
            entries[i].reported = true;
            held[count++] = entries[i].kind;
        }
    }
    taskEXIT_CRITICAL();
    for (uint32_t i = 0; i < count; ++i)
        if (kKinds[held[i]].firstLine)
            Log_print("%s no enviado\r", kKinds[held[i]].name);
}

// Tries the e-mails from the oldest on, until one fails for a cause that may pass; that one
// and those after it wait for the retry. Nothing is held while an e-mail is under way.
void deliver()
{
    for (;;) {
        taskENTER_CRITICAL();
        posted = false;
        const bool any = waiting > 0u;
        if (any) {
            trying = true;
            if (entries[0].attempts < UINT8_MAX)
                ++entries[0].attempts;
        }
        const Entry tried = entries[0];
        taskEXIT_CRITICAL();
        if (!any)
            return;

        triedKept = tried.kept;
        triedKind = tried.kind;
        triedEvent = tried.event;
        WiflyMessageStamp stamp = tried.stamp;
        const uint8_t result = wiflyEmailMessage(MAIL_RECEIVER, kKinds[tried.kind].subject, bodyOf(tried), &stamp);
        const bool sent = result == WIFLY_EMAIL_SENT;
        const bool kept = !sent && retryBaseS != 0u && wiflyEmailTemporary(result);
        report(tried, sent, kept);

        taskENTER_CRITICAL();
        trying = false;
        entries[0].stamp = stamp;
        entries[0].reported = true;
        if (!kept)
            removeAt(0);
        triedKept = false;
        taskEXIT_CRITICAL();
        if (!kept && tried.kept && keeper != nullptr)
            keeper->done(tried.kind, tried.event, sent ? EVENT_MAIL_SENT : EVENT_MAIL_REFUSED);

        if (kept) {
            retryDueTick = tickCount + TICKS_COVERING_MS(retrySpacingS * 1000u);
            retrySpacingS = retrySpacingS * 2u < OUTBOX_MAX_RETRY_S ? retrySpacingS * 2u : OUTBOX_MAX_RETRY_S;
            reportHeld();
            return;
        }
        if (sent)
            retrySpacingS = retryBaseS;
    }
}

bool retryDue() { return waiting > 0u && static_cast<int32_t>(tickCount - retryDueTick) >= 0; }

bool testDue()
{
    if (testPeriodHours == 0u)
        return false;
    const uint32_t now = tickCount;
    uptimeTicks += now - uptimeLastTick;
    uptimeLastTick = now;
    const uint64_t dueMs = static_cast<uint64_t>(testsMade + 1u) * testPeriodHours * kMsPerHour;
    return uptimeTicks >= TICKS_COVERING_MS(dueMs);
}

}  // namespace

void outboxInit(uint32_t retrySeconds, uint32_t testHours)
{
    retryBaseS = retrySeconds < OUTBOX_MAX_RETRY_S ? retrySeconds : OUTBOX_MAX_RETRY_S;
    retrySpacingS = retryBaseS;
    testPeriodHours = testHours;
    uptimeLastTick = tickCount;
}

namespace {

// Tells the keeper of a stamp fixed for the e-mail being tried.
void stampFixed(const WiflyMessageStamp* stamp)
{
    if (triedKept && keeper != nullptr)
        keeper->fixed(triedKind, triedEvent, stamp);
}

// Adds an e-mail, made now unless `stamp` gives what earlier attempts fixed.
uint8_t join(uint8_t kind, uint32_t detail, bool kept, uint32_t event, const WiflyMessageStamp* stamp)
{
    if (kind >= kKindCount)
        return 0;
    uint8_t dropped = kKindCount;
    bool droppedKept = false;
    uint32_t droppedEvent = 0;
    taskENTER_CRITICAL();
    bool joins = true;
    if (waiting == OUTBOX_CAPACITY) {
        const uint32_t victim = victimFor(kind);
        if (victim == OUTBOX_CAPACITY) {
            dropped = kind;
            droppedKept = kept;
            droppedEvent = event;
            joins = false;
        } else {
            dropped = entries[victim].kind;
            droppedKept = entries[victim].kept;
            droppedEvent = entries[victim].event;
            removeAt(victim);
        }
    }
    if (joins) {
        Entry& entry = entries[waiting];
        entry = Entry{kind, 0, false, kept, detail, event, {}};
        if (stamp != nullptr) {
            entry.stamp = *stamp;
        } else {
            wiflyStampMessage(&entry.stamp);
            if (kept)
                entry.stamp.sequence = event;  // unique across the panel's starts
        }
        waiting = waiting + 1u;
        posted = true;
    }
    taskEXIT_CRITICAL();
    if (dropped != kKindCount) {
        Log_print("%s descartado: bandeja de salida llena\r", kKinds[dropped].name);
        if (droppedKept && keeper != nullptr)
            keeper->done(dropped, droppedEvent, EVENT_MAIL_DROPPED);
    }
    return joins ? 1 : 0;
}

}  // namespace

void outboxKeep(const OutboxKeeper* given)
{
    keeper = given;
    wiflyKeepStamps(stampFixed);
}

uint8_t outboxPost(uint8_t kind, uint32_t card) { return join(kind, card, false, 0, nullptr); }

uint8_t outboxPostKept(uint8_t kind, uint32_t detail, uint32_t event) { return join(kind, detail, true, event, nullptr); }

uint8_t outboxRestore(uint8_t kind, uint32_t detail, uint32_t event, const WiflyMessageStamp* stamp)
{
    return join(kind, detail, true, event, stamp);
}

bool outboxHolds(uint32_t event)
{
    bool held = false;
    taskENTER_CRITICAL();
    for (uint32_t i = 0; i < waiting && !held; ++i)
        held = entries[i].kept && entries[i].event == event;
    taskEXIT_CRITICAL();
    return held;
}

void outboxTurn(int panelArmed)
{
    if (testDue()) {
        ++testsMade;
        const uint32_t detail = (panelArmed != 0 ? kTestArmed : 0u) | (alarmStatus == ON ? kTestAlarmOn : 0u) |
                                (waiting << kTestWaitingShift);
        if (keeper != nullptr)
            keeper->made(MAIL_TEST, detail);
        else
            (void)outboxPost(MAIL_TEST, detail);
    }
    if (posted || retryDue())
        deliver();
}

uint32_t outboxWaiting(void) { return waiting; }

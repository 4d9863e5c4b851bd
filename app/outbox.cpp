#include "outbox.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "alarm.h"
#include "log.h"
#include "semphr.h"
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
};
constexpr uint8_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// What a test e-mail reports, packed into its entry's detail when it is made.
constexpr uint32_t kTestArmed = 1u;
constexpr uint32_t kTestAlarmOn = 2u;
constexpr uint32_t kTestWaitingShift = 8u;

constexpr uint64_t kMsPerHour = 3600u * 1000u;

struct Entry {
    uint8_t kind;
    uint8_t retries;   // attempts after the first one
    bool reported;     // its first attempt's outcome has been logged
    uint32_t detail;   // the card code, or what a test e-mail reports
};

// Entries in the order they were made, the oldest first. Changed only under outboxMux;
// `waiting` and `retryDueTick` are also read without it, as a hint, by the supervision task.
Entry entries[OUTBOX_CAPACITY];
volatile uint32_t waiting = 0;
volatile uint32_t retryDueTick = 0;
xSemaphoreHandle outboxMux = NULL;

// Settings, and the spacing of the next retry.
uint32_t retryBaseS = 0;
uint32_t retrySpacingS = 0;
uint32_t testPeriodHours = 0;

// Index of the e-mail made by the current outboxSend, and whether it went out.
uint32_t freshIndex = OUTBOX_CAPACITY;
bool freshSent = false;

// Uptime in ticks, extended past the tick count's wrap, and the test e-mails made: kept by
// the supervision task alone.
uint64_t uptimeTicks = 0;
uint32_t uptimeLastTick = 0;
uint32_t testsMade = 0;

// The text of the e-mail being tried.
char body[160];

bool take(portTickType wait) { return outboxMux == NULL || xSemaphoreTakeRecursive(outboxMux, wait) == pdPASS; }

void give()
{
    if (outboxMux != NULL)
        (void)xSemaphoreGiveRecursive(outboxMux);
}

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
    default:
        (void)snprintf(body, sizeof body, "Prueba periódica del sistema de intrusión. Estado: %s, %s. E-mails en espera: %lu",
                       (detail & kTestArmed) != 0u ? "armado" : "desarmado",
                       (detail & kTestAlarmOn) != 0u ? "alarma activada" : "sin alarma", detail >> kTestWaitingShift);
        return body;
    }
}

void removeAt(uint32_t index)
{
    memmove(&entries[index], &entries[index + 1], (waiting - index - 1) * sizeof entries[0]);
    waiting = waiting - 1u;
    if (freshIndex != OUTBOX_CAPACITY && freshIndex > index)
        --freshIndex;
}

// The console line of an attempt: today's line for a first attempt, its own for a retry.
void report(Entry& entry, bool sent, bool kept)
{
    const MailKind& kind = kKinds[entry.kind];
    if (!entry.reported) {
        entry.reported = true;
        if (kind.firstLine)
            Log_print(sent ? "%s enviado\r" : "%s no enviado\r", kind.name);
        return;
    }
    const char* outcome = sent ? "enviado" : kept ? "no enviado" : "rechazado";
    Log_print("%s %s en el reintento %u\r", kind.name, outcome, static_cast<unsigned>(entry.retries));
}

// Tries the e-mails from the oldest on, until one fails for a cause that may pass; that
// one and those after it wait for the retry.
void deliver()
{
    while (waiting > 0u) {
        Entry& entry = entries[0];
        if (entry.reported)
            entry.retries = static_cast<uint8_t>(entry.retries < UINT8_MAX ? entry.retries + 1 : UINT8_MAX);
        const uint8_t result = wiflyEmail(MAIL_RECEIVER, kKinds[entry.kind].subject, bodyOf(entry));
        const bool sent = result == WIFLY_EMAIL_SENT;
        const bool kept = !sent && retryBaseS != 0u && wiflyEmailTemporary(result);
        report(entry, sent, kept);
        if (kept) {
            retryDueTick = tickCount + TICKS_COVERING_MS(retrySpacingS * 1000u);
            retrySpacingS = retrySpacingS * 2u < OUTBOX_MAX_RETRY_S ? retrySpacingS * 2u : OUTBOX_MAX_RETRY_S;
            return;
        }
        if (sent)
            retrySpacingS = retryBaseS;
        if (freshIndex == 0u) {
            freshSent = sent;
            freshIndex = OUTBOX_CAPACITY;
        }
        removeAt(0);
    }
}

// The oldest notice (arm, disarm, test) is dropped before any alarm or restore.
void dropOne()
{
    uint32_t victim = 0;
    for (uint32_t i = 0; i < waiting; ++i) {
        if (entries[i].kind >= MAIL_ARMED) {
            victim = i;
            break;
        }
    }
    Log_print("%s descartado: bandeja de salida llena\r", kKinds[entries[victim].kind].name);
    removeAt(victim);
}

// Under outboxMux: the new e-mail joins the outbox and the outbox is tried at once.
bool post(uint8_t kind, uint32_t detail)
{
    if (waiting == OUTBOX_CAPACITY)
        dropOne();
    const uint32_t index = waiting;
    entries[index] = Entry{kind, 0, false, detail};
    waiting = index + 1u;
    freshIndex = index;
    freshSent = false;
    deliver();
    // Still waiting: it failed, or it was held behind an older e-mail that failed.
    if (freshIndex != OUTBOX_CAPACITY && !entries[freshIndex].reported)
        report(entries[freshIndex], false, true);
    freshIndex = OUTBOX_CAPACITY;
    return freshSent;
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
    if (outboxMux == NULL)
        outboxMux = xSemaphoreCreateRecursiveMutex();
    retryBaseS = retrySeconds < OUTBOX_MAX_RETRY_S ? retrySeconds : OUTBOX_MAX_RETRY_S;
    retrySpacingS = retryBaseS;
    testPeriodHours = testHours;
    uptimeLastTick = tickCount;
}

uint8_t outboxSend(uint8_t kind, uint32_t card)
{
    if (kind >= kKindCount)
        return 0;
    (void)take(portMAX_DELAY);
    const bool sent = post(kind, card);
    give();
    return sent ? 1 : 0;
}

void outboxTurn(int panelArmed)
{
    const bool test = testDue();
    if (!test && !retryDue())
        return;
    if (!take(0))
        return;  // the other task is sending; the next turn looks again
    if (test) {
        ++testsMade;
        const uint32_t detail = (panelArmed != 0 ? kTestArmed : 0u) | (alarmStatus == ON ? kTestAlarmOn : 0u) |
                                (waiting << kTestWaitingShift);
        (void)post(MAIL_TEST, detail);
    } else if (retryDue()) {
        deliver();
    }
    give();
}

uint32_t outboxWaiting(void) { return waiting; }

/*
 * Turns events posted by the panel's tasks into numbered flash records and e-mails. eventLogPost
 * copies an event into a ring; eventLogFlush takes them out one at a time, writes each to the
 * record store and hands the outbox any e-mail it makes, with the record's number. The outbox
 * calls back through kKeeper, so an e-mail's Message-ID and outcome become records tied to that
 * number. eventLogStart replays the store to find e-mails with no outcome and restores them before
 * it logs the new start. The log is printed a few lines per turn by rescanning the store.
 */
#include "event_log.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "civil_date.h"
#include "kernel_tick.h"
#include "log.h"
#include "outbox.h"
#include "reset_cause.h"
#include "task.h"
#include "ticks.h"
#include "utils.h"
#include "wifly.h"

namespace {

// Events posted and not yet written, the oldest first. Any task appends inside a critical
// section; the mail task alone takes them out. Flushed every millisecond of the mail task's
// waits, so it holds only what a flash erase or a compaction's copies delay.
constexpr uint32_t kPendingCapacity = 32;

struct Pending {
    uint8_t kind;
    uint8_t source;
    uint32_t detail;
    // Taken when the event is posted, so a flush delayed by flash still records when it happened.
    uint32_t tick;
};

Pending pending[kPendingCapacity];
uint32_t pendingHead = 0;
volatile uint32_t pendingCount = 0;
// Events dropped because the ring was full (the store's flash failing for long); the next
// flush says how many.
uint32_t pendingLost = 0;

// Until it is set, a flush writes no record and its e-mails go to the outbox without an event
// number.
bool started = false;
// The task that writes the store, once the scheduler runs; until then the start-up.
xTaskHandle writer = nullptr;
// The panel's starts before this one, and this start's uptime past the tick count's wraps.
uint16_t restarts = 0;
uint64_t uptimeTicks = 0;
uint32_t uptimeLastTick = 0;
// While writing: calls do not nest (a flush from a wait inside a write).
bool writing = false;

// The e-mail an event makes, or EVENT_NO_MAIL.
uint8_t mailOf(uint8_t kind, uint8_t source, uint32_t detail)
{
    switch (kind) {
    case EVENT_RESTART:
        // A power-up is logged but not mailed; any other reset cause makes an e-mail.
        return detail == RESET_POWER_ON ? EVENT_NO_MAIL : MAIL_RESTART;
    case EVENT_ALARM:
        return source == EVENT_SOURCE_DOOR     ? MAIL_ALARM_DOOR
               : source == EVENT_SOURCE_MOTION ? MAIL_ALARM_MOTION
                                               : MAIL_ALARM_BOTH;
    case EVENT_RESTORE:
        return MAIL_RESTORE;
    case EVENT_ARMED:
        // Only a card makes an e-mail; arming or disarming with the button is just logged.
        return source == EVENT_SOURCE_CARD ? MAIL_ARMED : EVENT_NO_MAIL;
    case EVENT_DISARMED:
        return source == EVENT_SOURCE_CARD ? MAIL_DISARMED : EVENT_NO_MAIL;
    case EVENT_TEST:
        return MAIL_TEST;
    default:
        return EVENT_NO_MAIL;
    }
}

// Whether the record is an e-mail's own event (not one about an e-mail).
bool makesMail(const Record& record, const StoredEvent& event)
{
    // The kind must be tested too: start and outcome records carry their e-mail's kind in `mail`,
    // and would otherwise count as e-mails of their own.
    return event.mail != EVENT_NO_MAIL && record.kind != EVENT_MAIL_START && record.kind != EVENT_MAIL_DONE;
}

StoredEvent eventOf(const Record& record)
{
    StoredEvent event;
    // Copied rather than cast, so the payload's alignment in the record does not matter.
    memcpy(&event, record.payload, sizeof event);
    return event;
}

// Seconds of this start's uptime at `tick`, a tick of the last 49 days.
uint32_t uptimeSecondsAt(uint32_t tick)
{
    const uint32_t now = tickCount;
    // The unsigned difference stays right across one wrap of the tick count, so the 64-bit total
    // holds as long as calls come less than 2^32 ticks apart.
    uptimeTicks += now - uptimeLastTick;
    uptimeLastTick = now;
    const uint64_t at = uptimeTicks - (now - tick);
    // A tick is 0.99 ms. Dividing by 100 first drops less than 100 ticks: 101100 ticks give 1011,
    // times 99 is 100089 ms, so 100 s.
    return static_cast<uint32_t>(at / 100u * 99u / 1000u);
}

// Appends an event; whether it is in flash, its number in `*sequence`.
bool write(uint8_t kind, const StoredEvent& event, uint32_t* sequence)
{
    // Appending may wait, and a wait can call eventLogFlush; the flag makes that inner flush
    // return at once, leaving its events in the ring for a later one.
    writing = true;
    const uint8_t result = recordStoreAppend(kind, &event, sizeof event, sequence);
    writing = false;
    if (result != RECORD_STORE_OK)
        Log_print("Registro de eventos: no se pudo guardar un evento\r");
    return result == RECORD_STORE_OK;
}

StoredEvent eventNow(uint8_t mail, uint8_t source, uint32_t detail, uint32_t tick)
{
    return StoredEvent{mail, source, restarts, uptimeSecondsAt(tick), wiflyDateAt(tick), detail, 0, 0};
}

// ---------------------------------------------------------------- the outbox's keeper

void mailMade(uint8_t kind, uint32_t detail)
{
    (void)kind;
    // The e-mail is not queued here directly: the flush writes the event first, then posts
    // MAIL_TEST with the record's number. If a write is under way the flush returns and the event
    // waits in the ring.
    eventLogPost(EVENT_TEST, EVENT_SOURCE_NONE, detail);
    eventLogFlush();
}

void mailFixed(uint8_t kind, uint32_t event, const WiflyMessageStamp* stamp)
{
    // `detail` holds the number of the e-mail's own event, which is how gather and live match this
    // record to it.
    StoredEvent record = eventNow(kind, EVENT_SOURCE_NONE, event, tickCount);
    record.idRestarts = stamp->idRestarts;
    record.idClock = stamp->idClock;
    (void)write(EVENT_MAIL_START, record, nullptr);
}

void mailDone(uint8_t kind, uint32_t event, uint8_t outcome)
{
    (void)write(EVENT_MAIL_DONE, eventNow(kind, outcome, event, tickCount), nullptr);
}

const OutboxKeeper kKeeper = {mailMade, mailFixed, mailDone};

// ---------------------------------------------------------------- the store

// Kept: the newest events, and every record of an e-mail still in the outbox.
bool live(const Record* record, void* context)
{
    (void)context;
    // With next sequence 1000, record 400 is 600 back and kept, while 399 is 601 back and must
    // pass the outbox tests below. The unsigned subtraction needs no special case.
    if (recordStoreNextSequence() - record->sequence <= EVENT_LOG_KEPT)
        return true;
    const StoredEvent event = eventOf(*record);
    if (record->kind == EVENT_MAIL_START)
        return outboxHolds(event.detail);
    // An outcome record older than the newest EVENT_LOG_KEPT ends here as not kept, since
    // makesMail refuses its kind.
    return makesMail(*record, event) && outboxHolds(record->sequence);
}

// What the start-up's scan gathers: the e-mails still owed, in order, and the last start's
// count.
constexpr uint32_t kOwedCapacity = OUTBOX_CAPACITY + 8u;

struct Owed {
    uint8_t kind;
    uint32_t detail;
    uint32_t event;
    WiflyMessageStamp stamp;
};

struct Scan {
    Owed owed[kOwedCapacity];
    uint32_t count;
    bool anyStart;
    uint16_t lastRestarts;
};

Scan scan;

// nullptr when the event is not in the list, for instance because it was dropped from a full one.
Owed* owedFor(Scan& s, uint32_t event)
{
    for (uint32_t i = 0; i < s.count; ++i)
        if (s.owed[i].event == event)
            return &s.owed[i];
    return nullptr;
}

// Replays the log into the list of owed e-mails: an event adds its e-mail, a start record fixes
// its Message-ID, an outcome removes it. This relies on records coming oldest first, so that an
// outcome follows its event.
void gather(const Record* record, void* context)
{
    Scan& s = *static_cast<Scan*>(context);
    const StoredEvent event = eventOf(*record);
    // Not an else branch: a restart may also make an e-mail and must go on to the next test. The
    // last restart seen wins.
    if (record->kind == EVENT_RESTART) {
        s.anyStart = true;
        s.lastRestarts = event.restarts;
    }
    if (makesMail(*record, event)) {
        if (s.count == kOwedCapacity) {
            // More than the outbox holds: the oldest goes, as a full outbox would drop it.
            memmove(&s.owed[0], &s.owed[1], (kOwedCapacity - 1u) * sizeof s.owed[0]);
            --s.count;
        }
        WiflyMessageStamp stamp = {record->sequence, 0, false, 0, 0, event.date, true};
        s.owed[s.count++] = Owed{event.mail, event.detail, record->sequence, stamp};
    } else if (Owed* owed = owedFor(s, event.detail); owed != nullptr) {
        // The kind is checked even after a match, because in other records `detail` is not an
        // event number and could equal one by chance.
        if (record->kind == EVENT_MAIL_DONE) {
            const uint32_t at = static_cast<uint32_t>(owed - s.owed);
            // Closes the gap and keeps the order: with 5 owed and the match at index 1, the 3
            // entries after it move down.
            memmove(owed, owed + 1, (s.count - at - 1u) * sizeof s.owed[0]);
            --s.count;
        } else if (record->kind == EVENT_MAIL_START) {
            owed->stamp.idFixed = true;
            owed->stamp.idRestarts = event.idRestarts;
            owed->stamp.idClock = event.idClock;
        }
    }
}

// Between a flush's steps: the next pending event, taken out.
bool takePending(Pending& taken)
{
    // The critical section covers a single copy, so other tasks can keep posting while the caller
    // writes the event to flash.
    bool any = false;
    taskENTER_CRITICAL();
    if (pendingCount > 0u) {
        taken = pending[pendingHead];
        pendingHead = (pendingHead + 1u) % kPendingCapacity;
        pendingCount = pendingCount - 1u;
        any = true;
    }
    taskEXIT_CRITICAL();
    return any;
}

bool writerHere()
{
    // Before the scheduler starts there is only the start-up code. Afterwards `writer` stays null
    // until the first flush, so no task's waits write before then.
    return xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED || xTaskGetCurrentTaskHandle() == writer;
}

// Each millisecond of a busy wait: only the writer's waits write.
void flushFromWait()
{
    if (writerHere())
        eventLogFlush();
}

// ---------------------------------------------------------------- reading

const char* const kMailNames[] = {
    "E-mail de alarma", "E-mail de alarma", "E-mail de alarma", "E-mail de restableciemiento de alarma",
    "E-mail de armado", "E-mail de desarmado", "E-mail de prueba periódica", "E-mail de reinicio",
};
constexpr uint8_t kMailNameCount = sizeof kMailNames / sizeof kMailNames[0];

// The table is indexed by mail kind, so its order must follow the MAIL_ values; a kind past its
// end gets the plain name.
const char* mailName(uint8_t mail) { return mail < kMailNameCount ? kMailNames[mail] : "E-mail"; }

const char* sensorsText(uint8_t source)
{
    return source == EVENT_SOURCE_DOOR     ? "contacto magnético"
           : source == EVENT_SOURCE_MOTION ? "volumétrico"
                                           : "contacto magnético y volumétrico";
}

const char* outcomeText(uint8_t outcome)
{
    return outcome == EVENT_MAIL_SENT ? "enviado" : outcome == EVENT_MAIL_REFUSED ? "rechazado" : "descartado";
}

// "Armado con la tarjeta 123" / "... con el pulsador".
void describeArming(char* line, uint32_t size, const char* what, const StoredEvent& event)
{
    if (event.source == EVENT_SOURCE_CARD)
        (void)snprintf(line, size, "%s con la tarjeta %lu", what, static_cast<unsigned long>(event.detail));
    else
        (void)snprintf(line, size, "%s con el pulsador", what);
}

void describeWhat(const Record& record, const StoredEvent& event, char* line, uint32_t size)
{
    switch (record.kind) {
    case EVENT_RESTART:
        (void)snprintf(line, size, "Reinicio: %s", resetCauseName(static_cast<ResetCause>(event.detail)));
        break;
    case EVENT_ALARM:
        (void)snprintf(line, size, "Alarma activada: %s", sensorsText(event.source));
        break;
    case EVENT_RESTORE:
        (void)snprintf(line, size, "Alarma restablecida");
        break;
    case EVENT_ARMED:
        describeArming(line, size, "Armado", event);
        break;
    case EVENT_DISARMED:
        describeArming(line, size, "Desarmado", event);
        break;
    case EVENT_TEST:
        (void)snprintf(line, size, "Prueba periódica");
        break;
    case EVENT_MAIL_START:
        (void)snprintf(line, size, "%s en envío, evento #%lu", mailName(event.mail),
                       static_cast<unsigned long>(event.detail));
        break;
    case EVENT_MAIL_DONE:
        (void)snprintf(line, size, "%s %s, evento #%lu", mailName(event.mail), outcomeText(event.source),
                       static_cast<unsigned long>(event.detail));
        break;
    case EVENT_STORE_RESET:
        (void)snprintf(line, size, "Registro de eventos iniciado de nuevo");
        break;
    default:
        (void)snprintf(line, size, "Evento desconocido %u", static_cast<unsigned>(record.kind));
        break;
    }
}

// The installer's print: the next event to print, and whether one is under way.
bool printing = false;
// Sequence number to resume from, not a position: records may be dropped or added between two
// turns without a line being repeated.
uint32_t printNext = 0;
uint32_t printed = 0;

constexpr uint32_t kLinesPerTurn = 4;

struct PrintTurn {
    uint32_t lines;
    bool any;
};

void printOne(const Record* record, void* context)
{
    PrintTurn& turn = *static_cast<PrintTurn*>(context);
    // Each turn visits the whole store again; records already printed, and those beyond this
    // turn's limit, are passed over.
    if (record->sequence < printNext || turn.lines == kLinesPerTurn)
        return;
    char line[EVENT_LOG_LINE_MAX];
    eventLogDescribe(record, line, sizeof line);
    Log_print("%s\r", line);
    printNext = record->sequence + 1u;
    ++printed;
    ++turn.lines;
    turn.any = true;
}

}  // namespace

void eventLogStart(uint8_t cause)
{
    RecordStoreReport report = {};
    recordStoreInit(live, nullptr, &report);
    scan = Scan{};
    recordStoreForEach(gather, &scan);
    // Counts from the last restart record in the store: after one holding 4 this start is 5, and
    // with none it is 0. It must be set before the restart event is flushed, which stores it.
    restarts = scan.anyStart ? static_cast<uint16_t>(scan.lastRestarts + 1u) : 0u;
    uptimeLastTick = tickCount;
    started = true;
    Utils_setWaitWork(flushFromWait);
    // The keeper is in place before any e-mail is restored or posted below.
    outboxKeep(&kKeeper);

    if (report.start == RECORD_STORE_RESET) {
        Log_print("Registro de eventos dañado: se empieza de nuevo\r");
        eventLogPost(EVENT_STORE_RESET, EVENT_SOURCE_NONE, 0);
    }
    Log_print("Registro de eventos: %lu eventos\r", static_cast<unsigned long>(report.records));
    for (uint32_t i = 0; i < scan.count; ++i)
        (void)outboxRestore(scan.owed[i].kind, scan.owed[i].detail, scan.owed[i].event, &scan.owed[i].stamp);
    if (scan.count > 0u)
        Log_print("E-mails pendientes recuperados: %lu\r", static_cast<unsigned long>(scan.count));
    // Posted after the owed e-mails are restored, so the restart's own e-mail queues behind them,
    // and after the scan, so this start is not counted as the previous one.
    eventLogPost(EVENT_RESTART, EVENT_SOURCE_NONE, cause);
    eventLogFlush();
}

void eventLogPost(uint8_t kind, uint8_t source, uint32_t detail)
{
    const uint32_t tick = tickCount;
    taskENTER_CRITICAL();
    if (pendingCount < kPendingCapacity) {
        // The slot after the newest, wrapping: head 30 with 5 pending gives 35 % 32 = 3. A full
        // ring drops the new event and keeps the older ones.
        pending[(pendingHead + pendingCount) % kPendingCapacity] = Pending{kind, source, detail, tick};
        pendingCount = pendingCount + 1u;
    } else {
        ++pendingLost;
    }
    taskEXIT_CRITICAL();
}

void eventLogFlush(void)
{
    // The count is read without a critical section: a post missed here is taken by the next flush.
    // Drops are not missed either, since they happen only with a full ring.
    if (writing || pendingCount == 0u)
        return;
    // The first task to flush once the scheduler runs becomes the writer for good, so that must be
    // the mail task.
    if (writer == nullptr && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED)
        writer = xTaskGetCurrentTaskHandle();
    Pending event;
    while (takePending(event)) {
        const uint8_t mail = mailOf(event.kind, event.source, event.detail);
        uint32_t sequence = 0;
        const bool kept = started && write(event.kind, eventNow(mail, event.source, event.detail, event.tick), &sequence);
        if (mail == EVENT_NO_MAIL)
            continue;
        // The number lets the outbox report back on this event. When the write failed the e-mail
        // is still posted, but with no record a restart cannot restore it.
        if (kept)
            (void)outboxPostKept(mail, event.detail, sequence);
        else
            (void)outboxPost(mail, event.detail);
    }
    // Read and cleared in one step, so a drop counted by another task in between is not wiped out.
    taskENTER_CRITICAL();
    const uint32_t lost = pendingLost;
    pendingLost = 0;
    taskEXIT_CRITICAL();
    if (lost != 0u)
        Log_print("Registro de eventos: %lu eventos perdidos\r", static_cast<unsigned long>(lost));
}

void eventLogPrintStart(void)
{
    if (printing)
        return;
    printing = true;
    printNext = 0;
    printed = 0;
    Log_print("Registro de eventos, del más antiguo al más reciente:\r");
}

void eventLogPrintTurn(void)
{
    if (!printing)
        return;
    PrintTurn turn = {0, false};
    recordStoreForEach(printOne, &turn);
    // The end is found by a turn that prints nothing: 10 events take turns of 4, 4 and 2, then a
    // fourth that closes the listing. Events written meanwhile are printed too.
    if (!turn.any) {
        printing = false;
        Log_print("Fin del registro: %lu eventos\r", static_cast<unsigned long>(printed));
    }
}

void eventLogDescribe(const Record* record, char* line, uint32_t size)
{
    const StoredEvent event = eventOf(*record);
    char when[80];
    if (event.date != 0u) {
        const CivilDate date = civilDateOf(event.date);
        (void)snprintf(when, sizeof when, "%04lu-%02lu-%02lu %02lu:%02lu:%02lu", static_cast<unsigned long>(date.year),
                       static_cast<unsigned long>(date.month), static_cast<unsigned long>(date.day),
                       static_cast<unsigned long>(date.hour), static_cast<unsigned long>(date.minute),
                       static_cast<unsigned long>(date.second));
    } else {
        // With no date, the start's number and uptime stand in: start 3 at 3665 s reads "arranque
        // 3 +1:01:05".
        const uint32_t up = event.uptimeS;
        (void)snprintf(when, sizeof when, "arranque %u +%lu:%02lu:%02lu", static_cast<unsigned>(event.restarts),
                       static_cast<unsigned long>(up / 3600u), static_cast<unsigned long>(up / 60u % 60u),
                       static_cast<unsigned long>(up % 60u));
    }
    char what[80];
    describeWhat(*record, event, what, sizeof what);
    (void)snprintf(line, size, "#%lu %s %s", static_cast<unsigned long>(record->sequence), when, what);
}

// A board image that keeps records in the store's sectors through the board's flash port (the
// boot ROM's IAP entry, interrupts held off). Each life, a task starts the store, checks what
// it found and notes it in `g_life`, then appends kAppends records, each holding its own
// sequence number, while the kernel's tick runs. The newest 500 are live, as the event log's.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "record_store.h"
#include "task.h"

namespace {

constexpr uint32_t kAppends = 200;
constexpr uint32_t kKept = 500;

}  // namespace

// What this life found and did, for the test to read by its symbol.
struct Life {
    uint32_t start;       // the report's start
    uint32_t found;       // records found
    uint32_t next;        // the next sequence number after the start
    uint32_t disordered;  // records out of order, or whose payload is not their number
    uint32_t missing;     // of the newest 500 numbers, those without their record
    uint32_t appended;    // appends that returned RECORD_STORE_OK
    uint32_t failed;      // appends that did not
    uint32_t done;
};
Life g_life;

namespace {

uint32_t g_next;  // the next number, for the live test

bool newestLive(const Record* record, void*) { return record->sequence + kKept >= g_next; }

struct Check {
    bool first;
    uint32_t previous;
};

void check(const Record* record, void* context)
{
    Check& c = *static_cast<Check*>(context);
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4 && i < record->length; ++i)
        value |= static_cast<uint32_t>(record->payload[i]) << (8 * i);
    if ((!c.first && record->sequence <= c.previous) || record->length != 4 || value != record->sequence)
        ++g_life.disordered;
    if (record->sequence + kKept >= g_life.next)
        --g_life.missing;
    c.first = false;
    c.previous = record->sequence;
}

void keeper(void*)
{
    RecordStoreReport report{};
    recordStoreInit(newestLive, nullptr, &report);
    g_next = recordStoreNextSequence();
    g_life.start = report.start;
    g_life.found = report.records;
    g_life.next = g_next;
    g_life.missing = g_next < kKept ? g_next : kKept;
    Check c{true, 0};
    recordStoreForEach(check, &c);

    for (uint32_t i = 0; i < kAppends; ++i) {
        const uint32_t value = g_next;
        if (recordStoreAppend(1, &value, sizeof value, nullptr) == RECORD_STORE_OK) {
            ++g_life.appended;
            g_next = value + 1u;
        } else {
            ++g_life.failed;
        }
    }
    g_life.done = 1;
    for (;;)
        vTaskDelay(1);
}

}  // namespace

int main(void)
{
    xTaskCreate(keeper, reinterpret_cast<const signed char*>("keeper"), 512, NULL, 1, NULL);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}

// A program of the panel's pieces that must not wait for flash, beside a task that keeps the
// record store's sectors busy, for both engines (tests/flash/flash_work_test.cpp).
//
// The panel's own handlers and tick hook run (app/main.cpp's entries, the button, the card
// reader, the UARTs); a keeper task appends records without end through the board's flash
// port, so flash is being erased or programmed nearly all the time, and the store's sectors
// fill and are compacted (every other record of the newest kLiveRecords is live). A watcher
// task takes the cards (the access task's lines), the latched detections and the kernel's
// tick count. The module's line is open to receive from the start.
//
// P0.4 is high while an append runs a compaction (from its first live test to its return),
// for the test to see it coming.
#include <stdint.h>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "alarm.h"
#include "intrusion_latch.h"
#include "log.h"
#include "mifare.h"
#include "record_store.h"
#include "serial.h"
#include "task.h"
#include "ticks.h"
#include "uart.h"

// What the program did, for the test to read by its symbol.
struct FlashWork {
    uint32_t appended;    // appends the store took
    uint32_t refused;     // appends it refused
    uint32_t tickSkew;    // the largest difference a task saw between the kernel's tick count and the panel's
    uint32_t doorLatches; // turns that took a door detection
};
FlashWork g_flash_work;

namespace {

constexpr uint32_t kLiveRecords = 1000;
constexpr uint32_t kCompactingPin = 1u << 4;  // P0.4

uint32_t nextSequence = 0;
bool compacting = false;

bool live(const Record* record, void*)
{
    if (!compacting) {
        compacting = true;
        LPC_GPIO0->FIOSET = kCompactingPin;
    }
    return record->sequence % 2u == 0u && record->sequence + kLiveRecords >= nextSequence;
}

void keeper(void*)
{
    RecordStoreReport report{};
    recordStoreInit(live, nullptr, &report);
    nextSequence = recordStoreNextSequence();
    for (;;) {
        const uint32_t value = nextSequence;
        if (recordStoreAppend(1, &value, sizeof value, nullptr) == RECORD_STORE_OK) {
            g_flash_work.appended = g_flash_work.appended + 1u;
            nextSequence = value + 1u;
        } else {
            g_flash_work.refused = g_flash_work.refused + 1u;
        }
        if (compacting) {
            compacting = false;
            LPC_GPIO0->FIOCLR = kCompactingPin;
        }
    }
}

// The kernel's count and the panel's, read together: the tick stays out of a critical section.
uint32_t tickSkew()
{
    taskENTER_CRITICAL();
    const uint32_t kernel = xTaskGetTickCount();
    const uint32_t panel = tickCount;
    taskEXIT_CRITICAL();
    return kernel > panel ? kernel - panel : panel - kernel;
}

void watcher(void*)
{
    for (;;) {
        cardTake();
        const bool accepted = acceptedID() == 1;
        cardLogVerdict();
        if (accepted)
            resetCardcode();
        if ((takeDetections() & LATCHED_DOOR) != 0u) {
            g_flash_work.doorLatches = g_flash_work.doorLatches + 1u;
            Log_print("Puerta abierta\r");
        }
        const uint32_t skew = tickSkew();
        if (skew > g_flash_work.tickSkew)
            g_flash_work.tickSkew = skew;
        vTaskDelay(0);
    }
}

}  // namespace

int flash_work_main(void)
{
    Log_start(SERIAL_PORT1, BAUD_115200);
    UART_init(UART_PORT3, 57600);
    UART_ReceiveStart(UART_PORT3);
    alarmInit();
    mifareInit();
    LPC_GPIO0->FIODIR = LPC_GPIO0->FIODIR | kCompactingPin;
    xTaskCreate(keeper, reinterpret_cast<const signed char*>("keeper"), 512, nullptr, 1, nullptr);
    xTaskCreate(watcher, reinterpret_cast<const signed char*>("watcher"), 512, nullptr, 1, nullptr);
    vTaskStartScheduler();
    for (;;)
        __NOP();
}

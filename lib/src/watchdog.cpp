#include "watchdog.h"

#include "LPC17xx.h"

namespace {

// Written by the start-up before the scheduler runs and by the tasks with every interrupt held
// off; no handler touches them.
bool started = false;
uint32_t supervised = 0;    // 0 until the tasks are supervised: the waits feed
uint32_t waitingTask = 0;
uint32_t checkedIn = 0;

// With interrupts held off: any access to a watchdog register between the two words would
// time the watchdog out at once.
void feedMasked()
{
    LPC_WDT->WDFEED = 0xAAu;
    LPC_WDT->WDFEED = 0x55u;
}

}  // namespace

void watchdogStart(void)
{
    LPC_WDT->WDCLKSEL = WDT_WDCLKSEL_IRC;
    LPC_WDT->WDTC = WATCHDOG_TIMEOUT_MS * WATCHDOG_COUNTS_PER_MS;
    LPC_WDT->WDMOD = WDT_WDMOD_WDEN_Msk | WDT_WDMOD_WDRESET_Msk;
    __disable_irq();
    feedMasked();
    started = true;
    __enable_irq();
}

void watchdogSupervise(uint32_t tasks, uint32_t waiter)
{
    __disable_irq();
    supervised = tasks;
    waitingTask = waiter;
    checkedIn = 0;
    __enable_irq();
}

void watchdogCheckIn(uint32_t task)
{
    __disable_irq();
    const uint32_t in = checkedIn | task;
    if ((in & supervised) == supervised) {
        feedMasked();
        checkedIn = 0;
    } else {
        checkedIn = in;
    }
    __enable_irq();
}

void watchdogWaitStep(void)
{
    if (!started)
        return;
    if (supervised == 0u) {
        __disable_irq();
        feedMasked();
        __enable_irq();
    } else {
        watchdogCheckIn(waitingTask);
    }
}

// The vector table in SRAM for the length of an IAP call (ram_vectors.h).
#include "ram_vectors.h"

#include <stdint.h>

#include <algorithm>
#include <iterator>

#include "ram_code.h"

// Bound by name, as the start-up's table binds them. The references are weak: a program
// that leaves a handler out (a test of one module on the host) leaves its entry null, and
// taking that exception is then a fault of the run. The core's faults go to the start-up's
// endless loops, where a debugger finds them by name (the host build has none).
extern "C" {
[[gnu::weak]] void UART1_IRQHandler(void);
[[gnu::weak]] void UART3_IRQHandler(void);
[[gnu::weak]] void EINT0_IRQHandler(void);
[[gnu::weak]] void EINT1_IRQHandler(void);
[[gnu::weak]] void EINT2_IRQHandler(void);
[[gnu::weak, noreturn]] void NMI_Handler(void);
[[gnu::weak, noreturn]] void HardFault_Handler(void);
[[gnu::weak, noreturn]] void MemManage_Handler(void);
[[gnu::weak, noreturn]] void BusFault_Handler(void);
[[gnu::weak, noreturn]] void UsageFault_Handler(void);
[[gnu::weak, noreturn]] void DebugMon_Handler(void);
[[gnu::weak, noreturn]] void IntDefaultHandler(void);
}

namespace {

struct Binding {
    int exception;
    Vector handler;
};

constexpr int kPendSV = 16 + PendSV_IRQn;
constexpr int kSysTick = 16 + SysTick_IRQn;
constexpr int kFirstDevice = 16;

// The core's faults, and the device interrupts whose handlers lie in SRAM; every other
// entry is the start-up's default loop.
const Binding kBindings[] = {
    {16 + NonMaskableInt_IRQn, NMI_Handler},
    {16 + HardFault_IRQn, HardFault_Handler},
    {16 + MemoryManagement_IRQn, MemManage_Handler},
    {16 + BusFault_IRQn, BusFault_Handler},
    {16 + UsageFault_IRQn, UsageFault_Handler},
    {16 + DebugMonitor_IRQn, DebugMon_Handler},
    {16 + UART1_IRQn, UART1_IRQHandler},
    {16 + UART3_IRQn, UART3_IRQHandler},
    {16 + EINT0_IRQn, EINT0_IRQHandler},
    {16 + EINT1_IRQn, EINT1_IRQHandler},
    {16 + EINT2_IRQn, EINT2_IRQHandler},
};

// At the start of local SRAM (the linker script), on the 1 KiB boundary a table may take.
alignas(1024) Vector table[kVectorTableWords] __attribute__((section(".bss.ram_vectors")));

// The table VTOR pointed at before the call, and the device interrupts held off for it, by
// NVIC word: written and read by the calling task alone.
uint32_t tableBefore = 0;
uint32_t heldOff[2] = {};

// Set by PendSV during the call, cleared by the caller after it.
volatile uint32_t switchRequested = 0;

// PendSV while the table is in SRAM: the switch waits for the end of the call.
CORVANE_RAM_CODE void pendSvDuringCall(void) { switchRequested = 1u; }

}  // namespace

void ramVectorsEnter(Vector tick)
{
    uint32_t inSram[2] = {};
    std::fill(std::begin(table), std::end(table), &IntDefaultHandler);
    for (const Binding& b : kBindings) {
        table[b.exception] = b.handler;
        if (b.exception >= kFirstDevice) {
            const auto irq = static_cast<uint32_t>(b.exception - kFirstDevice);
            inSram[irq >> 5] |= 1u << (irq & 0x1Fu);
        }
    }
    table[kPendSV] = pendSvDuringCall;
    table[kSysTick] = tick;
    switchRequested = 0u;

    // Held off before the table moves: none of them may find it in SRAM.
    for (uint32_t word = 0; word < 2u; ++word) {
        heldOff[word] = NVIC->ISER[word] & ~inSram[word];
        NVIC->ICER[word] = heldOff[word];
    }
    tableBefore = SCB->VTOR;
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
}

void ramVectorsLeave(void)
{
    SCB->VTOR = tableBefore;
    for (uint32_t word = 0; word < 2u; ++word)
        NVIC->ISER[word] = heldOff[word];
    if (switchRequested != 0u) {
        switchRequested = 0u;
        SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    }
}

// Reset handler and vector table of the board build.
//
// The boot ROM runs this image only when the 32-bit sum of vector words 0..7 is 0;
// word 7 is 0 here and the post-link step writes the checksum into the .bin.
#include <stddef.h>
#include <stdint.h>

#include "LPC17xx.h"
#include "system_LPC17xx.h"

extern "C" {

// Bounds laid down by the linker script. The top of the stack is declared as a
// function so that its address has the vector table's element type without a cast.
void _vStackTop(void);
extern uint32_t _ramfunc_load[];  // load address of .ramfunc in flash
extern uint32_t _ramfunc[];
extern uint32_t _eramfunc[];
extern uint32_t _etext[];  // load address of .data in flash
extern uint32_t _data[];
extern uint32_t _edata[];
extern uint32_t _bss[];
extern uint32_t _ebss[];

void __libc_init_array(void);
// The application's main, called by its symbol: C++ does not let code call main.
int application_main(void) __asm__("main");

[[noreturn]] void ResetISR(void);
[[noreturn]] void NMI_Handler(void);
[[noreturn]] void HardFault_Handler(void);
[[noreturn]] void MemManage_Handler(void);
[[noreturn]] void BusFault_Handler(void);
[[noreturn]] void UsageFault_Handler(void);
[[noreturn]] void DebugMon_Handler(void);
[[noreturn]] void IntDefaultHandler(void);

// Kernel port.
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

// UART driver.
void UART0_IRQHandler(void);
void UART1_IRQHandler(void);
void UART2_IRQHandler(void);
void UART3_IRQHandler(void);

// Card reader data lines and the arm/disarm button.
void EINT0_IRQHandler(void);
void EINT1_IRQHandler(void);
void EINT2_IRQHandler(void);

}  // extern "C"

using Vector = void (*)(void);

namespace {

// The linker's bounds are separate symbols: their distance is taken on addresses.
inline uintptr_t address_of(const uint32_t* symbol) { return reinterpret_cast<uintptr_t>(symbol); }

// Copies a section's image from flash into SRAM, [begin, end) word by word.
inline void copy_image(const uint32_t* image, uint32_t* begin, const uint32_t* end)
{
    const size_t words = (address_of(end) - address_of(begin)) / sizeof(uint32_t);
    for (size_t i = 0; i < words; ++i)
        begin[i] = image[i];
}

}  // namespace

// The start-up code sits between the vector table and the code-protection word.
#define CORVANE_AFTER_VECTORS __attribute__((section(".after_vectors")))

extern "C" __attribute__((section(".isr_vector"), used)) constinit const Vector g_pfnVectors[] = {
    &_vStackTop,           //  0 initial main stack pointer
    &ResetISR,             //  1
    &NMI_Handler,          //  2
    &HardFault_Handler,    //  3
    &MemManage_Handler,    //  4
    &BusFault_Handler,     //  5
    &UsageFault_Handler,   //  6
    nullptr,               //  7 boot-ROM checksum, written into the .bin
    nullptr,               //  8
    nullptr,               //  9
    nullptr,               // 10
    &vPortSVCHandler,      // 11 SVCall
    &DebugMon_Handler,     // 12
    nullptr,               // 13
    &xPortPendSVHandler,   // 14 PendSV
    &xPortSysTickHandler,  // 15 SysTick
    // Device interrupts, IRQ 0 first.
    &IntDefaultHandler,    // WDT
    &IntDefaultHandler,    // TIMER0
    &IntDefaultHandler,    // TIMER1
    &IntDefaultHandler,    // TIMER2
    &IntDefaultHandler,    // TIMER3
    &UART0_IRQHandler,     // UART0
    &UART1_IRQHandler,     // UART1
    &UART2_IRQHandler,     // UART2
    &UART3_IRQHandler,     // UART3
    &IntDefaultHandler,    // PWM1
    &IntDefaultHandler,    // I2C0
    &IntDefaultHandler,    // I2C1
    &IntDefaultHandler,    // I2C2
    &IntDefaultHandler,    // SPI
    &IntDefaultHandler,    // SSP0
    &IntDefaultHandler,    // SSP1
    &IntDefaultHandler,    // PLL0 lock
    &IntDefaultHandler,    // RTC
    &EINT0_IRQHandler,     // EINT0
    &EINT1_IRQHandler,     // EINT1
    &EINT2_IRQHandler,     // EINT2
    &IntDefaultHandler,    // EINT3 and GPIO
    &IntDefaultHandler,    // ADC
    &IntDefaultHandler,    // BOD
    &IntDefaultHandler,    // USB
    &IntDefaultHandler,    // CAN
    &IntDefaultHandler,    // GPDMA
    &IntDefaultHandler,    // I2S
    &IntDefaultHandler,    // Ethernet
    &IntDefaultHandler,    // RIT
    &IntDefaultHandler,    // MCPWM
    &IntDefaultHandler,    // QEI
    &IntDefaultHandler,    // PLL1 lock
    &IntDefaultHandler,    // USB activity
    &IntDefaultHandler,    // CAN activity
};

static_assert(sizeof(g_pfnVectors) / sizeof(g_pfnVectors[0]) == kVectorTableWords,
              "the vector table has one word per exception of the LPC17xx");
static_assert(16 + UART0_IRQn == 21 && 16 + EINT0_IRQn == 34 && 16 + CANActivity_IRQn == 50);

extern "C" CORVANE_AFTER_VECTORS void ResetISR(void)
{
    // The code that runs while flash is erased or programmed, then the variables.
    copy_image(_ramfunc_load, _ramfunc, _eramfunc);
    copy_image(_etext, _data, _edata);
    const size_t bss_words = (address_of(_ebss) - address_of(_bss)) / sizeof(uint32_t);
    for (size_t i = 0; i < bss_words; ++i)
        _bss[i] = 0u;

    SystemInit();

    // Static constructors, then the application.
    __libc_init_array();
    application_main();

    for (;;)
        __NOP();
}

// Faults and unexpected interrupts stop here, where a debugger finds them by name.
extern "C" CORVANE_AFTER_VECTORS void NMI_Handler(void)
{
    for (;;)
        __NOP();
}

extern "C" CORVANE_AFTER_VECTORS void HardFault_Handler(void)
{
    for (;;)
        __NOP();
}

extern "C" CORVANE_AFTER_VECTORS void MemManage_Handler(void)
{
    for (;;)
        __NOP();
}

extern "C" CORVANE_AFTER_VECTORS void BusFault_Handler(void)
{
    for (;;)
        __NOP();
}

extern "C" CORVANE_AFTER_VECTORS void UsageFault_Handler(void)
{
    for (;;)
        __NOP();
}

extern "C" CORVANE_AFTER_VECTORS void DebugMon_Handler(void)
{
    for (;;)
        __NOP();
}

extern "C" CORVANE_AFTER_VECTORS void IntDefaultHandler(void)
{
    for (;;)
        __NOP();
}

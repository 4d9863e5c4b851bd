// Device header of the LPC1768: register blocks, IRQ numbers and core helpers.
//
// One text for both builds. The field types come from device_access.h: on the
// board they are volatile integers at the chip's addresses; in the host build they
// are register proxies whose every read and write goes to the simulated board.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "device_access.h"

// ---------------------------------------------------------------- interrupt numbers
enum IRQn_Type : int {
    // Core exceptions carry negative numbers and device interrupts start at 0, so 16 plus the
    // number gives the vector table index: -14 gives 2 for the NMI, -1 gives 15 for SysTick.
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    // From here on the value is also the interrupt's bit position in the NVIC's enable and pending
    // words and its index in IP, so these numbers are fixed by the chip and cannot be reordered.
    WDT_IRQn = 0,
    TIMER0_IRQn = 1,
    TIMER1_IRQn = 2,
    TIMER2_IRQn = 3,
    TIMER3_IRQn = 4,
    UART0_IRQn = 5,
    UART1_IRQn = 6,
    UART2_IRQn = 7,
    UART3_IRQn = 8,
    PWM1_IRQn = 9,
    I2C0_IRQn = 10,
    I2C1_IRQn = 11,
    I2C2_IRQn = 12,
    SPI_IRQn = 13,
    SSP0_IRQn = 14,
    SSP1_IRQn = 15,
    PLL0_IRQn = 16,
    RTC_IRQn = 17,
    EINT0_IRQn = 18,
    EINT1_IRQn = 19,
    EINT2_IRQn = 20,
    EINT3_IRQn = 21,
    ADC_IRQn = 22,
    BOD_IRQn = 23,
    USB_IRQn = 24,
    CAN_IRQn = 25,
    DMA_IRQn = 26,
    I2S_IRQn = 27,
    ENET_IRQn = 28,
    RIT_IRQn = 29,
    MCPWM_IRQn = 30,
    QEI_IRQn = 31,
    // First interrupt beyond bit 31: its enable bit is bit 0 of the second word, ISER[1].
    PLL1_IRQn = 32,
    USBActivity_IRQn = 33,
    CANActivity_IRQn = 34,
};

// One more than the highest number above (CANActivity_IRQn, 34). Nothing ties it to the enum, so
// both have to change together.
constexpr int kDeviceIrqCount = 35;
// The first 16 words hold the initial stack pointer and the core exceptions. Device interrupt n
// follows at index 16 + n, so UART0 (5) is at 21.
constexpr int kVectorTableWords = 16 + kDeviceIrqCount;  // 51
// Implemented priority bits sit at the top of each priority byte, so level 5 is stored as 5 << 3 =
// 40. FreeRTOSConfig.h states the same width separately as configPRIO_BITS, and the two must
// agree.
constexpr uint32_t __NVIC_PRIO_BITS = 5;

// ---------------------------------------------------------------- block addresses
constexpr uint32_t LPC_SC_BASE = 0x400FC000u;
constexpr uint32_t LPC_PINCON_BASE = 0x4002C000u;
constexpr uint32_t LPC_GPIOINT_BASE = 0x40028080u;
// The five ports lie 0x20 bytes apart, exactly the size of LPC_GPIO_TypeDef; the layout checks
// hold the struct to that size.
constexpr uint32_t LPC_GPIO0_BASE = 0x2009C000u;
constexpr uint32_t LPC_GPIO1_BASE = 0x2009C020u;
constexpr uint32_t LPC_GPIO2_BASE = 0x2009C040u;
constexpr uint32_t LPC_GPIO3_BASE = 0x2009C060u;
constexpr uint32_t LPC_GPIO4_BASE = 0x2009C080u;
constexpr uint32_t LPC_UART0_BASE = 0x4000C000u;
constexpr uint32_t LPC_UART1_BASE = 0x40010000u;
constexpr uint32_t LPC_UART2_BASE = 0x40098000u;
constexpr uint32_t LPC_UART3_BASE = 0x4009C000u;
constexpr uint32_t LPC_WDT_BASE = 0x40000000u;
constexpr uint32_t SysTick_BASE = 0xE000E010u;
constexpr uint32_t NVIC_BASE = 0xE000E100u;
constexpr uint32_t SCB_BASE = 0xE000ED00u;

// ---------------------------------------------------------------- system control
struct LPC_SC_TypeDef {
    reg32 FLASHCFG;            // 0x000
    // Reserved words keep the following registers at their addresses. Here 15 words fill 0x004 to
    // 0x03F, which puts MEMMAP at 0x040; removing or resizing one shifts everything after it.
    reg32 RESERVED0[15];
    reg32 MEMMAP;              // 0x040
    reg32 RESERVED1[15];
    reg32 PLL0CON;             // 0x080
    reg32 PLL0CFG;
    reg32_ro PLL0STAT;
    // Changes to PLL0CON and PLL0CFG take effect only after the feed sequence is written here, and
    // PLL0STAT shows what is really in force.
    reg32_wo PLL0FEED;
    reg32 RESERVED2[4];
    reg32 PLL1CON;             // 0x0A0
    reg32 PLL1CFG;
    reg32_ro PLL1STAT;
    reg32_wo PLL1FEED;
    reg32 RESERVED3[4];
    reg32 PCON;                // 0x0C0
    reg32 PCONP;
    reg32 RESERVED4[15];
    reg32 CCLKCFG;             // 0x104
    reg32 USBCLKCFG;
    reg32 CLKSRCSEL;
    reg32 CANSLEEPCLR;
    reg32 CANWAKEFLAGS;
    reg32 RESERVED5[10];
    reg32 EXTINT;              // 0x140
    reg32 RESERVED6;
    reg32 EXTMODE;             // 0x148
    reg32 EXTPOLAR;
    reg32 RESERVED7[12];
    // Since writing 1 clears a cause, a read-modify-write such as |= would clear every cause that
    // is set. Write just the mask of the one to drop.
    reg32 RSID;                // 0x180
    reg32 RESERVED8[7];
    reg32 SCS;                 // 0x1A0
    reg32 RESERVED9;
    reg32 PCLKSEL0;            // 0x1A8
    reg32 PCLKSEL1;
    reg32 RESERVED10[4];
    reg32 USBIntSt;            // 0x1C0
    reg32 DMAREQSEL;
    reg32 CLKOUTCFG;
};

// ---------------------------------------------------------------- pin connect block
struct LPC_PINCON_TypeDef {
    reg32 PINSEL0;             // 0x000
    reg32 PINSEL1;
    reg32 PINSEL2;
    reg32 PINSEL3;
    reg32 PINSEL4;
    reg32 PINSEL5;
    reg32 PINSEL6;
    reg32 PINSEL7;
    reg32 PINSEL8;
    reg32 PINSEL9;
    reg32 PINSEL10;            // 0x028
    reg32 RESERVED0[5];
    reg32 PINMODE0;            // 0x040
    reg32 PINMODE1;
    reg32 PINMODE2;
    reg32 PINMODE3;
    reg32 PINMODE4;
    reg32 PINMODE5;
    reg32 PINMODE6;
    reg32 PINMODE7;
    reg32 PINMODE8;
    reg32 PINMODE9;            // 0x064
    reg32 PINMODE_OD0;         // 0x068
    reg32 PINMODE_OD1;
    reg32 PINMODE_OD2;
    reg32 PINMODE_OD3;
    reg32 PINMODE_OD4;
    reg32 I2CPADCFG;           // 0x07C
};

// ---------------------------------------------------------------- GPIO interrupts
struct LPC_GPIOINT_TypeDef {
    reg32_ro IntStatus;        // 0x00
    reg32_ro IO0IntStatR;
    reg32_ro IO0IntStatF;
    reg32_wo IO0IntClr;
    reg32 IO0IntEnR;
    reg32 IO0IntEnF;
    // Three words cover 0x18 to 0x23, so port 2's registers start at 0x24. Only ports 0 and 2 have
    // registers in this block.
    reg32 RESERVED0[3];
    reg32_ro IO2IntStatR;      // 0x24
    reg32_ro IO2IntStatF;
    reg32_wo IO2IntClr;
    reg32 IO2IntEnR;
    reg32 IO2IntEnF;
};

// ---------------------------------------------------------------- GPIO port
struct LPC_GPIO_TypeDef {
    reg32 FIODIR;              // 0x00
    reg32 RESERVED0[3];
    reg32 FIOMASK;             // 0x10
    reg32 FIOPIN;
    // A 1 written here or to FIOCLR changes that pin and a 0 leaves its pin alone. Tasks and
    // interrupt handlers can thus drive different pins of one port without a read-modify-write on
    // FIOPIN.
    reg32 FIOSET;
    reg32_wo FIOCLR;
};

// ---------------------------------------------------------------- UART0, UART2, UART3
struct LPC_UART_TypeDef {
    union {
        // Three registers share this address: a read takes a received byte, a write sends one, and
        // with DLAB set in LCR both reach the divisor's low byte instead. DLAB has to be cleared
        // again before any data is moved.
        reg32_ro RBR;          // 0x00, DLAB = 0
        reg32_wo THR;          // 0x00, DLAB = 0
        reg32 DLL;             // 0x00, DLAB = 1
    };
    union {
        // The same switch applies here: writing IER while DLAB is still set would change the baud
        // rate divisor and leave the interrupt enables as they were.
        reg32 DLM;             // 0x04, DLAB = 1
        reg32 IER;             // 0x04, DLAB = 0
    };
    union {
        reg32_ro IIR;          // 0x08
        // A write reaches FCR but a read of the address returns IIR, so FIFO settings cannot be
        // read back and each write must carry all the bits wanted.
        reg32_wo FCR;
    };
    reg32 LCR;                 // 0x0C
    reg32 RESERVED0;
    // Reading LSR clears its error bits, so code that needs both the errors and the data-ready
    // state must take them from one read.
    reg32_ro LSR;              // 0x14
    reg32 RESERVED1;
    reg32 SCR;                 // 0x1C
    reg32 ACR;
    reg32 ICR;
    reg32 FDR;                 // 0x28
    reg32 RESERVED2;
    reg32 TER;                 // 0x30
};

// ---------------------------------------------------------------- UART1 (with modem lines)
struct LPC_UART1_TypeDef {
    // The same address sharing and DLAB rule as in LPC_UART_TypeDef. This is a separate type
    // because UART1 has MCR, MSR and the RS-485 registers, and a reserved word where the others
    // have ICR.
    union {
        reg32_ro RBR;
        reg32_wo THR;
        reg32 DLL;
    };
    union {
        reg32 DLM;
        reg32 IER;
    };
    union {
        reg32_ro IIR;
        reg32_wo FCR;
    };
    reg32 LCR;                 // 0x0C
    reg32 MCR;                 // 0x10
    reg32_ro LSR;              // 0x14
    reg32_ro MSR;              // 0x18
    reg32 SCR;                 // 0x1C
    reg32 ACR;
    reg32 RESERVED0;
    reg32 FDR;                 // 0x28
    reg32 RESERVED1;
    reg32 TER;                 // 0x30
    // Six words, 0x34 to 0x4B, bring RS485CTRL to 0x4C.
    reg32 RESERVED2[6];
    reg32 RS485CTRL;           // 0x4C
    reg32 RS485ADRMATCH;
    reg32 RS485DLY;
};

// ---------------------------------------------------------------- watchdog
struct LPC_WDT_TypeDef {
    reg32 WDMOD;               // 0x00: WDEN, WDRESET (set only), WDTOF, WDINT
    reg32 WDTC;                // 0x04: time-out constant, at least 0xFF
    // The two writes form one sequence. An access to another watchdog register between them breaks
    // it and can reset the chip, so interrupt handlers that touch this block must be held off
    // meanwhile.
    reg32_wo WDFEED;           // 0x08: 0xAA then 0x55
    reg32_ro WDTV;             // 0x0C: the counter
    reg32 WDCLKSEL;            // 0x10: WDSEL [1:0], WDLOCK bit 31
};

// ---------------------------------------------------------------- core peripherals
struct SysTick_Type {
    reg32 CTRL;                // 0xE000E010
    // Holds the period minus one, because the counter also spends a clock at 0. At the kernel's
    // configured 99 MHz and 1000 ticks a second that is 98999, well within the counter's 24 bits.
    reg32 LOAD;
    // Writing any value sets the counter to 0, so the next period starts from LOAD.
    reg32 VAL;
    reg32_ro CALIB;
};

// One bit per interrupt, 32 to a word, with separate registers to set and to clear. Each group of
// 8 words plus 24 reserved ones spans 0x80 bytes, which gives the step from ISER to ICER, ISPR,
// ICPR and IABR.
struct NVIC_Type {
    reg32 ISER[8];             // 0xE000E100
    reg32 RESERVED0[24];
    reg32 ICER[8];             // 0xE000E180
    reg32 RESERVED1[24];
    reg32 ISPR[8];             // 0xE000E200
    reg32 RESERVED2[24];
    reg32 ICPR[8];             // 0xE000E280
    reg32 RESERVED3[24];
    reg32_ro IABR[8];          // 0xE000E300
    reg32 RESERVED4[56];
    // Byte-wide, so the interrupt number is the index directly and one priority can be written
    // without touching its neighbours.
    reg8 IP[240];              // 0xE000E400
    reg32 RESERVED5[644];
    reg32_wo STIR;             // 0xE000EF00
};

struct SCB_Type {
    reg32_ro CPUID;            // 0xE000ED00
    reg32 ICSR;
    reg32 VTOR;
    reg32 AIRCR;
    reg32 SCR;
    reg32 CCR;
    // Exception e is at index e - 4. In IRQn_Type terms that is 12 + irq: PendSV (-2) uses SHP[10]
    // and SysTick (-1) uses SHP[11].
    reg8 SHP[12];              // 0xE000ED18: priorities of exceptions 4..15
    reg32 SHCSR;               // 0xE000ED24
    reg32 CFSR;
    reg32 HFSR;
    reg32 DFSR;
    reg32 MMFAR;
    reg32 BFAR;
    reg32 AFSR;
};

// Setting and clearing a pending state use different bits, and writing 0 to them does nothing. A
// plain write of one mask to ICSR is enough and needs no read first.
constexpr uint32_t SCB_ICSR_PENDSVSET_Msk = 1u << 28;
constexpr uint32_t SCB_ICSR_PENDSVCLR_Msk = 1u << 27;
constexpr uint32_t SCB_ICSR_PENDSTSET_Msk = 1u << 26;
constexpr uint32_t SCB_ICSR_PENDSTCLR_Msk = 1u << 25;
constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;
// Reading CTRL clears this flag, so a second read no longer shows that the counter had reached 0.
constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;

// RSID: the causes of the last resets, each cleared by writing it with 1.
constexpr uint32_t SC_RSID_POR_Msk = 1u << 0;
constexpr uint32_t SC_RSID_EXTR_Msk = 1u << 1;
constexpr uint32_t SC_RSID_WDTR_Msk = 1u << 2;
constexpr uint32_t SC_RSID_BODR_Msk = 1u << 3;
constexpr uint32_t SC_RSID_SYSRESET_Msk = 1u << 4;
constexpr uint32_t SC_RSID_LOCKUP_Msk = 1u << 5;
// WDMOD's set-only enable and reset-on-time-out; WDCLKSEL's choice of the RC oscillator.
constexpr uint32_t WDT_WDMOD_WDEN_Msk = 1u << 0;
// Being set-only, this and WDEN cannot be undone by software: once the watchdog runs, it must be
// fed until the next reset.
constexpr uint32_t WDT_WDMOD_WDRESET_Msk = 1u << 1;
constexpr uint32_t WDT_WDCLKSEL_IRC = 0u;

// ---------------------------------------------------------------- layout checks
#define CORVANE_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
// These checks run at compile time in both builds, so the host's register proxies must have the
// same size as the chip's registers. A failure names the type and field, such as
// LPC_SC_TypeDef.MEMMAP.
CORVANE_AT(LPC_SC_TypeDef, FLASHCFG, 0x000);
CORVANE_AT(LPC_SC_TypeDef, MEMMAP, 0x040);
CORVANE_AT(LPC_SC_TypeDef, PLL0CON, 0x080);
CORVANE_AT(LPC_SC_TypeDef, PLL0CFG, 0x084);
CORVANE_AT(LPC_SC_TypeDef, PLL0STAT, 0x088);
CORVANE_AT(LPC_SC_TypeDef, PLL0FEED, 0x08C);
CORVANE_AT(LPC_SC_TypeDef, PLL1CON, 0x0A0);
CORVANE_AT(LPC_SC_TypeDef, PLL1FEED, 0x0AC);
CORVANE_AT(LPC_SC_TypeDef, PCON, 0x0C0);
CORVANE_AT(LPC_SC_TypeDef, PCONP, 0x0C4);
CORVANE_AT(LPC_SC_TypeDef, CCLKCFG, 0x104);
CORVANE_AT(LPC_SC_TypeDef, USBCLKCFG, 0x108);
CORVANE_AT(LPC_SC_TypeDef, CLKSRCSEL, 0x10C);
CORVANE_AT(LPC_SC_TypeDef, CANWAKEFLAGS, 0x114);
CORVANE_AT(LPC_SC_TypeDef, EXTINT, 0x140);
CORVANE_AT(LPC_SC_TypeDef, EXTMODE, 0x148);
CORVANE_AT(LPC_SC_TypeDef, EXTPOLAR, 0x14C);
CORVANE_AT(LPC_SC_TypeDef, RSID, 0x180);
CORVANE_AT(LPC_SC_TypeDef, SCS, 0x1A0);
CORVANE_AT(LPC_SC_TypeDef, PCLKSEL0, 0x1A8);
CORVANE_AT(LPC_SC_TypeDef, PCLKSEL1, 0x1AC);
CORVANE_AT(LPC_SC_TypeDef, USBIntSt, 0x1C0);
CORVANE_AT(LPC_SC_TypeDef, DMAREQSEL, 0x1C4);
CORVANE_AT(LPC_SC_TypeDef, CLKOUTCFG, 0x1C8);
// CLKOUTCFG at 0x1C8 plus its 4 bytes. The size check also catches a field added at the end, which
// the offset checks would miss.
static_assert(sizeof(LPC_SC_TypeDef) == 0x1CC);
CORVANE_AT(LPC_PINCON_TypeDef, PINSEL4, 0x010);
CORVANE_AT(LPC_PINCON_TypeDef, PINSEL10, 0x028);
CORVANE_AT(LPC_PINCON_TypeDef, PINMODE0, 0x040);
CORVANE_AT(LPC_PINCON_TypeDef, PINMODE9, 0x064);
CORVANE_AT(LPC_PINCON_TypeDef, PINMODE_OD0, 0x068);
CORVANE_AT(LPC_PINCON_TypeDef, PINMODE_OD4, 0x078);
CORVANE_AT(LPC_PINCON_TypeDef, I2CPADCFG, 0x07C);
CORVANE_AT(LPC_GPIOINT_TypeDef, IO0IntEnF, 0x14);
CORVANE_AT(LPC_GPIOINT_TypeDef, IO2IntStatR, 0x24);
CORVANE_AT(LPC_GPIOINT_TypeDef, IO2IntStatF, 0x28);
CORVANE_AT(LPC_GPIOINT_TypeDef, IO2IntClr, 0x2C);
CORVANE_AT(LPC_GPIOINT_TypeDef, IO2IntEnF, 0x34);
CORVANE_AT(LPC_GPIO_TypeDef, FIOMASK, 0x10);
CORVANE_AT(LPC_GPIO_TypeDef, FIOPIN, 0x14);
CORVANE_AT(LPC_GPIO_TypeDef, FIOSET, 0x18);
CORVANE_AT(LPC_GPIO_TypeDef, FIOCLR, 0x1C);
static_assert(sizeof(LPC_GPIO_TypeDef) == 0x20);
CORVANE_AT(LPC_UART_TypeDef, DLL, 0x00);
CORVANE_AT(LPC_UART_TypeDef, IER, 0x04);
CORVANE_AT(LPC_UART_TypeDef, FCR, 0x08);
CORVANE_AT(LPC_UART_TypeDef, LCR, 0x0C);
CORVANE_AT(LPC_UART_TypeDef, LSR, 0x14);
CORVANE_AT(LPC_UART_TypeDef, SCR, 0x1C);
CORVANE_AT(LPC_UART_TypeDef, ICR, 0x24);
CORVANE_AT(LPC_UART_TypeDef, FDR, 0x28);
CORVANE_AT(LPC_UART_TypeDef, TER, 0x30);
CORVANE_AT(LPC_UART1_TypeDef, MCR, 0x10);
CORVANE_AT(LPC_UART1_TypeDef, LSR, 0x14);
CORVANE_AT(LPC_UART1_TypeDef, MSR, 0x18);
CORVANE_AT(LPC_UART1_TypeDef, FDR, 0x28);
CORVANE_AT(LPC_UART1_TypeDef, TER, 0x30);
CORVANE_AT(LPC_UART1_TypeDef, RS485CTRL, 0x4C);
CORVANE_AT(LPC_UART1_TypeDef, RS485DLY, 0x54);
CORVANE_AT(LPC_WDT_TypeDef, WDFEED, 0x08);
CORVANE_AT(LPC_WDT_TypeDef, WDCLKSEL, 0x10);
CORVANE_AT(SysTick_Type, CALIB, 0x0C);
CORVANE_AT(NVIC_Type, ICER, 0x080);
CORVANE_AT(NVIC_Type, ISPR, 0x100);
CORVANE_AT(NVIC_Type, ICPR, 0x180);
CORVANE_AT(NVIC_Type, IABR, 0x200);
CORVANE_AT(NVIC_Type, IP, 0x300);
CORVANE_AT(NVIC_Type, STIR, 0xE00);
CORVANE_AT(SCB_Type, ICSR, 0x04);
CORVANE_AT(SCB_Type, VTOR, 0x08);
CORVANE_AT(SCB_Type, AIRCR, 0x0C);
CORVANE_AT(SCB_Type, CCR, 0x14);
CORVANE_AT(SCB_Type, SHP, 0x18);
CORVANE_AT(SCB_Type, SHCSR, 0x24);
CORVANE_AT(SCB_Type, AFSR, 0x3C);
#undef CORVANE_AT

// ---------------------------------------------------------------- the blocks
#define LPC_SC CORVANE_BLOCK(LPC_SC_TypeDef, LPC_SC_BASE)
#define LPC_PINCON CORVANE_BLOCK(LPC_PINCON_TypeDef, LPC_PINCON_BASE)
#define LPC_GPIOINT CORVANE_BLOCK(LPC_GPIOINT_TypeDef, LPC_GPIOINT_BASE)
#define LPC_GPIO0 CORVANE_BLOCK(LPC_GPIO_TypeDef, LPC_GPIO0_BASE)
#define LPC_GPIO1 CORVANE_BLOCK(LPC_GPIO_TypeDef, LPC_GPIO1_BASE)
#define LPC_GPIO2 CORVANE_BLOCK(LPC_GPIO_TypeDef, LPC_GPIO2_BASE)
#define LPC_GPIO3 CORVANE_BLOCK(LPC_GPIO_TypeDef, LPC_GPIO3_BASE)
#define LPC_GPIO4 CORVANE_BLOCK(LPC_GPIO_TypeDef, LPC_GPIO4_BASE)
#define LPC_UART0 CORVANE_BLOCK(LPC_UART_TypeDef, LPC_UART0_BASE)
// UART1 has its own type, so a function taking the other UARTs' block type does not accept it
// without a template or an overload.
#define LPC_UART1 CORVANE_BLOCK(LPC_UART1_TypeDef, LPC_UART1_BASE)
#define LPC_UART2 CORVANE_BLOCK(LPC_UART_TypeDef, LPC_UART2_BASE)
#define LPC_UART3 CORVANE_BLOCK(LPC_UART_TypeDef, LPC_UART3_BASE)
#define LPC_WDT CORVANE_BLOCK(LPC_WDT_TypeDef, LPC_WDT_BASE)
#define SysTick CORVANE_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC CORVANE_BLOCK(NVIC_Type, NVIC_BASE)
#define SCB CORVANE_BLOCK(SCB_Type, SCB_BASE)

// ---------------------------------------------------------------- NVIC helpers
inline void NVIC_EnableIRQ(IRQn_Type irq)
{
    // Only device interrupts, 0 and up, may be passed. A core exception's negative number would
    // turn into a huge unsigned value and index far outside ISER.
    const auto n = static_cast<uint32_t>(irq);
    // The upper bits of the number choose the word, the low five the bit: UART3 (8) writes 0x100
    // to ISER[0]. Zeros have no effect in ISER, so a plain assignment leaves the other interrupts
    // enabled.
    NVIC->ISER[n >> 5] = 1u << (n & 0x1Fu);
}

// Stops the interrupt from being taken but keeps its pending state, so a request that arrives
// meanwhile runs the handler once NVIC_EnableIRQ is called, unless it is cleared through ICPR
// first.
inline void NVIC_DisableIRQ(IRQn_Type irq)
{
    const auto n = static_cast<uint32_t>(irq);
    // Disabling needs a 1 in ICER, since writing 0 to the ISER bit would change nothing.
    NVIC->ICER[n >> 5] = 1u << (n & 0x1Fu);
}

// The boot ROM's IAP calls on the native engine, through the firmware's platform/iap module
// with a test's own entry: the command runs on the board's flash model and the call lasts
// as long as the ROM's; RAM addresses come as 32-bit words, as on the chip; interrupts come
// during the call through a vector table out of flash.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "LPC17xx.h"
#include "iap.h"
#include "ram_vectors.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/periph/flash.h"

namespace {

constexpr uint32_t kCclkKhz = 100'000;

uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct Call {
    uint32_t status;
    uint32_t first;  // result 1
    uint64_t cycles;
};

Call iap(uint32_t code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0)
{
    uint32_t command[5] = {code, a, b, c, d};
    uint32_t result[5] = {};
    const uint64_t start = sim::now();
    IAP_Call(command, result);
    return {result[0], result[1], sim::now() - start};
}

void (*g_work)();
bool g_done;

void entry()
{
    g_work();
    g_done = true;
    for (;;)
        __NOP();
}

void run(void (*work)())
{
    g_work = work;
    sim::power_up();
    sim::boot(entry);
    sim::run_until(sim::cycles_from_s(1));
}

Call g_erase, g_copy, g_compare, g_unmapped;

// SysTick every millisecond, interrupting.
void start_ticks()
{
    SysTick->LOAD = 100'000 - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = 7;
}

TEST(NativeIap, AnEraseAndAProgrammeFromTheCallersStackTakeTheirTime)
{
    run([] {
        alignas(4) uint8_t data[512];
        for (uint32_t i = 0; i < sizeof data; ++i)
            data[i] = static_cast<uint8_t>(i ^ 0x5A);
        __disable_irq();
        iap(IAP_PREPARE_SECTORS, 29, 29);
        g_erase = iap(IAP_ERASE_SECTORS, 29, 29, kCclkKhz);
        iap(IAP_PREPARE_SECTORS, 29, 29);
        g_copy = iap(IAP_COPY_RAM_TO_FLASH, 0x78000, address_of(data), sizeof data, kCclkKhz);
        __enable_irq();
        g_compare = iap(IAP_COMPARE, 0x78000, address_of(data), sizeof data);
    });
    ASSERT_TRUE(g_done);
    EXPECT_EQ(g_erase.status, IAP_CMD_SUCCESS);
    EXPECT_GE(g_erase.cycles, sim::cycles_from_ms(100));
    EXPECT_LT(g_erase.cycles, sim::cycles_from_ms(100) + 100);
    EXPECT_EQ(g_copy.status, IAP_CMD_SUCCESS);
    EXPECT_GE(g_copy.cycles, sim::cycles_from_ms(2));
    EXPECT_LT(g_copy.cycles, sim::cycles_from_ms(2) + 100);
    EXPECT_EQ(g_compare.status, IAP_CMD_SUCCESS);
    EXPECT_EQ(sim::flash::bytes()[0x78000 + 3], 3 ^ 0x5A);
}

TEST(NativeIap, ASourceOutsideTheFirmwaresMemoryIsNotMapped)
{
    run([] {
        const auto outside = std::make_unique<uint32_t[]>(64);  // the host's heap
        iap(IAP_PREPARE_SECTORS, 29, 29);
        g_unmapped = iap(IAP_COPY_RAM_TO_FLASH, 0x78000, address_of(outside.get()), 256, kCclkKhz);
    });
    ASSERT_TRUE(g_done);
    EXPECT_EQ(g_unmapped.status, IAP_SRC_ADDR_NOT_MAPPED);
}

TEST(NativeIap, AnInterruptDuringAnEraseFaultsWhileTheVectorTableLiesInFlash)
{
    run([] {
        start_ticks();
        iap(IAP_PREPARE_SECTORS, 29, 29);
        iap(IAP_ERASE_SECTORS, 29, 29, kCclkKhz);
    });
    const sim::Fault* fault = sim::current_fault();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->cause, "SysTick (exception 15) taken while flash is being erased: the vector table lies in flash");
    EXPECT_FALSE(g_done);
}

volatile uint32_t g_ticks_in_erase;

void count_tick() { g_ticks_in_erase = g_ticks_in_erase + 1u; }

// The firmware's table in SRAM (platform/ram_vectors) binds SysTick to a handler of the
// caller's: the call runs to its end, with the tick's handler taken from that table.
TEST(NativeIap, AnEraseWithInterruptsOnTakesTheTicksThroughTheTableInSram)
{
    run([] {
        start_ticks();
        iap(IAP_PREPARE_SECTORS, 29, 29);
        ramVectorsEnter(count_tick);
        g_erase = iap(IAP_ERASE_SECTORS, 29, 29, kCclkKhz);
        ramVectorsLeave();
    });
    const sim::Fault* fault = sim::current_fault();
    ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
    ASSERT_TRUE(g_done);
    EXPECT_EQ(g_erase.status, IAP_CMD_SUCCESS);
    EXPECT_GE(g_erase.cycles, sim::cycles_from_ms(100));
    EXPECT_LT(g_erase.cycles, sim::cycles_from_ms(101));
    EXPECT_NEAR(g_ticks_in_erase, 100, 1) << "a tick a millisecond";
    EXPECT_EQ(sim::cpu::vector_table(), 0u) << "the table in flash again";
}

}  // namespace

// The handler the tick would run: it never may.
extern "C" void xPortSysTickHandler(void) {}

// A board image that erases and programmes its flash through the boot ROM's IAP entry
// (platform/iap), one way per build (CORVANE_FLASH_WAY names its function):
//   commands         the identity, an erase and a programme of sector 29 with interrupts held
//                    off, a compare and a blank check; the statuses and what flash holds after
//                    are left in SRAM for the test, and P0.7 is high during each erase or
//                    programme, so its length shows in the trace
//   ram_ticks        SysTick runs during an erase from a vector table and a handler in SRAM
//   programme_twice  the same 256 bytes programmed twice between erases (a fault)
//   tick_in_flash    SysTick during an erase with the vector table in flash (a fault)
//   ram_tick_reads_flash  a handler in SRAM that reads flash during an erase (a fault)
//   persist          programmes the first blank unit of sector 29 with the number of units
//                    before it and says so on the console: each run on a flash kept in a file
//                    counts one more
// Each runs on a stack of its own: the ROM uses the top 32 bytes of local SRAM, where the
// main stack begins.
#include <stdint.h>

#include "LPC17xx.h"
#include "iap.h"
#include "ram_pieces.h"
#include "uart.h"

extern "C" {
volatile uint32_t g_flash_status[8];
volatile uint32_t g_flash_part_id;
volatile uint32_t g_flash_word;         // a word of sector 29 read after the programme
volatile uint32_t g_flash_blank_offset;
volatile uint32_t g_ticks_during_erase;
volatile uint32_t g_flash_done;
alignas(4) uint8_t g_flash_data[512];
alignas(8) uint32_t g_way_stack[512];

// Calls `work` with the stack pointer at `top`, then idles there: the caller's frames lie
// where the ROM's working words go.
[[noreturn]] void run_on_stack(void (*work)(), uint32_t* top);
}

asm(R"(
    .syntax unified
    .thumb
    .section .text.run_on_stack, "ax", %progbits
    .global run_on_stack
    .thumb_func
run_on_stack:
    mov sp, r1
    blx r0
1:  nop
    b 1b
)");

namespace {

constexpr uint32_t kSector = 29;
constexpr uint32_t kSectorBase = 0x78000;
constexpr uint32_t kCclkKhz = 100'000;
constexpr uint32_t kBusyPin = 1u << 7;

uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t iap(uint32_t code, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0, uint32_t* first = nullptr)
{
    uint32_t command[5] = {code, a, b, c, d};
    uint32_t result[5] = {};
    IAP_Call(command, result);
    if (first)
        *first = result[1];
    return result[0];
}

// An erase or a programme, with P0.7 high while it lasts.
uint32_t busy_call(uint32_t code, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    LPC_GPIO0->FIOSET = kBusyPin;
    const uint32_t status = iap(code, a, b, c, d);
    LPC_GPIO0->FIOCLR = kBusyPin;
    return status;
}

void start_ticks()
{
    SysTick->LOAD = 100'000 - 1;  // 1 ms
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
}

void erase_sector()
{
    iap(IAP_PREPARE_SECTORS, kSector, kSector);
    busy_call(IAP_ERASE_SECTORS, kSector, kSector, kCclkKhz, 0);
}

[[gnu::noinline, maybe_unused]] void commands()
{
    LPC_GPIO0->FIODIR = kBusyPin;
    uint32_t part_id = 0;
    g_flash_status[0] = iap(IAP_READ_PART_ID, 0, 0, 0, 0, &part_id);
    g_flash_part_id = part_id;
    g_flash_status[1] = iap(IAP_PREPARE_SECTORS, kSector, kSector);
    __disable_irq();
    g_flash_status[2] = busy_call(IAP_ERASE_SECTORS, kSector, kSector, kCclkKhz, 0);
    __enable_irq();
    for (uint32_t i = 0; i < sizeof g_flash_data; ++i)
        g_flash_data[i] = static_cast<uint8_t>(i);
    g_flash_status[3] = iap(IAP_PREPARE_SECTORS, kSector, kSector);
    __disable_irq();
    g_flash_status[4] =
        busy_call(IAP_COPY_RAM_TO_FLASH, kSectorBase, address_of(g_flash_data), sizeof g_flash_data, kCclkKhz);
    __enable_irq();
    g_flash_status[5] = iap(IAP_COMPARE, kSectorBase, address_of(g_flash_data), sizeof g_flash_data);
    g_flash_word = *reinterpret_cast<volatile const uint32_t*>(kSectorBase + 4);
    uint32_t offset = 0;
    g_flash_status[6] = iap(IAP_BLANK_CHECK_SECTORS, kSector, kSector, 0, 0, &offset);
    g_flash_blank_offset = offset;
    g_flash_done = 1;
}

[[gnu::noinline, maybe_unused]] void ram_ticks()
{
    copy_ram_code();
    use_ram_vectors(ram_tick_handler);
    start_ticks();
    const uint32_t before = g_ram_ticks;
    erase_sector();
    g_ticks_during_erase = g_ram_ticks - before;
    g_flash_done = 1;
}

[[gnu::noinline, maybe_unused]] void programme_twice()
{
    for (int i = 0; i < 2; ++i) {
        iap(IAP_PREPARE_SECTORS, kSector, kSector);
        busy_call(IAP_COPY_RAM_TO_FLASH, kSectorBase, address_of(g_flash_data), 256, kCclkKhz);
    }
}

[[gnu::noinline, maybe_unused]] void tick_in_flash()
{
    start_ticks();
    erase_sector();
}

[[gnu::noinline, maybe_unused]] void ram_tick_reads_flash()
{
    copy_ram_code();
    use_ram_vectors(ram_tick_reading_flash);
    start_ticks();
    erase_sector();
}

[[gnu::noinline, maybe_unused]] void persist()
{
    UART_init(UART_PORT1, 115200);
    uint32_t units = 0;
    while (units < 128 && *reinterpret_cast<volatile const uint32_t*>(kSectorBase + units * 256) != 0xFFFFFFFFu)
        ++units;
    alignas(4) static uint32_t unit[64];
    for (uint32_t& word : unit)
        word = units;
    __disable_irq();
    iap(IAP_PREPARE_SECTORS, kSector, kSector);
    iap(IAP_COPY_RAM_TO_FLASH, kSectorBase + units * 256, address_of(unit), sizeof unit, kCclkKhz);
    __enable_irq();
    uint8_t line[] = "\npersisted 000\r";
    line[11] = static_cast<uint8_t>('0' + units / 100);
    line[12] = static_cast<uint8_t>('0' + units / 10 % 10);
    line[13] = static_cast<uint8_t>('0' + units % 10);
    UART_Send(UART_PORT1, line, sizeof line - 1);
}

}  // namespace

int main(void) { run_on_stack(CORVANE_FLASH_WAY, g_way_stack + 512); }

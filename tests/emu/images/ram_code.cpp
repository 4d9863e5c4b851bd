// A board image that runs code from SRAM, as this part allows. It copies a SysTick handler
// and a function from flash into SRAM, builds an aligned vector table in SRAM whose SysTick
// entry is that handler, moves VTOR there, calls the function and lets SysTick run every
// millisecond. The test reads back what they did.
#include <stdint.h>

#include "LPC17xx.h"
#include "ram_pieces.h"

extern "C" volatile uint32_t g_ram_result;
volatile uint32_t g_ram_result;

int main(void)
{
    copy_ram_code();
    use_ram_vectors(ram_tick_handler);

    g_ram_result = reinterpret_cast<uint32_t (*)(uint32_t)>(in_ram(ram_sum_of_squares))(100);

    SysTick->LOAD = 100'000 - 1;  // 1 ms at 100 MHz
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    for (;;)
        __NOP();
}

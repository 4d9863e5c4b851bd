// The host build's vector table: the same handlers the board's table binds, found
// by name. A handler that is not linked into this program stays null; taking its
// exception is a fatal error of the simulation.
#include "sim/core/cpu.h"

using Handler = void (*)();

extern "C" {
__attribute__((weak)) void vPortSVCHandler(void);
__attribute__((weak)) void xPortPendSVHandler(void);
__attribute__((weak)) void xPortSysTickHandler(void);
__attribute__((weak)) void UART0_IRQHandler(void);
__attribute__((weak)) void UART1_IRQHandler(void);
__attribute__((weak)) void UART2_IRQHandler(void);
__attribute__((weak)) void UART3_IRQHandler(void);
__attribute__((weak)) void EINT0_IRQHandler(void);
__attribute__((weak)) void EINT1_IRQHandler(void);
__attribute__((weak)) void EINT2_IRQHandler(void);
}

namespace sim::cpu {

Handler host_vector(int exception)
{
    switch (exception) {
    case 11: return vPortSVCHandler;
    case 14: return xPortPendSVHandler;
    case 15: return xPortSysTickHandler;
    case 16 + 5: return UART0_IRQHandler;
    case 16 + 6: return UART1_IRQHandler;
    case 16 + 7: return UART2_IRQHandler;
    case 16 + 8: return UART3_IRQHandler;
    case 16 + 18: return EINT0_IRQHandler;
    case 16 + 19: return EINT1_IRQHandler;
    case 16 + 20: return EINT2_IRQHandler;
    default: return nullptr;
    }
}

}  // namespace sim::cpu

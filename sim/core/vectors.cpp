// The host build's vector table: the same handlers the board's table binds, found
// by name. A handler that is not linked into this program stays null; taking its
// exception is a fatal error of the simulation.
#include "sim/core/cpu.h"

#include <stddef.h>

#include <array>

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
namespace {

struct Vector {
    int exception;
    Handler handler;
    const char* name;
};

const Vector kVectors[] = {
    {kSVCall, vPortSVCHandler, "vPortSVCHandler"},
    {kPendSV, xPortPendSVHandler, "xPortPendSVHandler"},
    {kSysTick, xPortSysTickHandler, "xPortSysTickHandler"},
    {kFirstDeviceIrq + 5, UART0_IRQHandler, "UART0_IRQHandler"},
    {kFirstDeviceIrq + 6, UART1_IRQHandler, "UART1_IRQHandler"},
    {kFirstDeviceIrq + 7, UART2_IRQHandler, "UART2_IRQHandler"},
    {kFirstDeviceIrq + 8, UART3_IRQHandler, "UART3_IRQHandler"},
    {kFirstDeviceIrq + 18, EINT0_IRQHandler, "EINT0_IRQHandler"},
    {kFirstDeviceIrq + 19, EINT1_IRQHandler, "EINT1_IRQHandler"},
    {kFirstDeviceIrq + 20, EINT2_IRQHandler, "EINT2_IRQHandler"},
};

// By exception number: every exception taken looks its handler up here.
const std::array<const Vector*, kExceptionCount> g_by_exception = [] {
    std::array<const Vector*, kExceptionCount> table{};
    for (const Vector& v : kVectors)
        table[static_cast<size_t>(v.exception)] = &v;
    return table;
}();

const Vector* vector_of(int exception)
{
    return exception > 0 && exception < kExceptionCount ? g_by_exception[static_cast<size_t>(exception)] : nullptr;
}

}  // namespace

Handler host_vector(int exception)
{
    const Vector* v = vector_of(exception);
    return v ? v->handler : nullptr;
}

const char* handler_name(int exception)
{
    const Vector* v = vector_of(exception);
    return v ? v->name : exception_name(exception);
}

}  // namespace sim::cpu

// Counting wraps of the external-interrupt entries (linked with --wrap=EINTn_IRQHandler).
#include "tests/panel/wrapped_handlers.h"

#include <stdio.h>
#include <stdlib.h>

namespace panel {

int handler_entries[3] = {0, 0, 0};

namespace {

// A handler taken this often within one test is re-entering for ever.
constexpr int kStorm = 100'000;

void entered(int line)
{
    if (++handler_entries[line] == kStorm) {
        fprintf(stderr, "EINT%d handler re-entered %d times: its flag is never cleared\n", line, kStorm);
        abort();
    }
}

}  // namespace
}  // namespace panel

extern "C" {
void __real_EINT0_IRQHandler(void);
void __real_EINT1_IRQHandler(void);
void __real_EINT2_IRQHandler(void);

void __wrap_EINT0_IRQHandler(void)
{
    panel::entered(0);
    __real_EINT0_IRQHandler();
}
void __wrap_EINT1_IRQHandler(void)
{
    panel::entered(1);
    __real_EINT1_IRQHandler();
}
void __wrap_EINT2_IRQHandler(void)
{
    panel::entered(2);
    __real_EINT2_IRQHandler();
}
}

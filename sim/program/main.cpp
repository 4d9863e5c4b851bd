// corvane-sim: boots the firmware on the simulated board and runs it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"

int main(int argc, char** argv)
{
    uint64_t seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = strtoull(argv[++i], nullptr, 10);
    }
    sim::boot();
    sim::run_for(sim::cycles_from_s(seconds));
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Console)
            fwrite(r.text.data(), 1, r.text.size(), stdout);
    printf("\n");
    return 0;
}

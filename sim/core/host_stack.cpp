#include "sim/core/host_stack.h"

#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>

// Present in sanitizer builds: symbolises with file and line.
extern "C" __attribute__((weak)) void __sanitizer_symbolize_pc(void* pc, const char* format, char* out,
                                                                size_t out_size);

namespace sim {

std::string host_stack()
{
    constexpr int kFrames = 24;
    constexpr int kSkipped = 3;  // host_stack, the engine's stop, raise_fault
    void* frames[kFrames];
    const int count = backtrace(frames, kFrames);
    char** symbols = __sanitizer_symbolize_pc ? nullptr : backtrace_symbols(frames, count);
    std::string out;
    for (int i = kSkipped; i < count; ++i) {
        char line[512];
        if (__sanitizer_symbolize_pc) {
            __sanitizer_symbolize_pc(frames[i], "%F %L", line, sizeof line);
        } else if (symbols) {
            snprintf(line, sizeof line, "%s", symbols[i]);
        } else {
            snprintf(line, sizeof line, "%p", frames[i]);
        }
        out += "    ";
        out += line;
        out += "\n";
    }
    free(symbols);
    return out;
}

}  // namespace sim

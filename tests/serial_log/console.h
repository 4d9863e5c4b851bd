// What the console on UART1 showed, from the board's trace.
#pragma once

#include <string>

#include "sim/board/trace.h"

inline std::string console_text()
{
    std::string text;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Console)
            text += r.text;
    return text;
}

#include "sim/core/firmware_data.h"

#include <stddef.h>

#include <vector>

// Bounds laid down by firmware_data.ld; null in a program linked without it.
extern "C" {
extern char __corvane_firmware_data_start[] __attribute__((weak));
extern char __corvane_firmware_data_end[] __attribute__((weak));
extern char __corvane_firmware_bss_start[] __attribute__((weak));
extern char __corvane_firmware_bss_end[] __attribute__((weak));
}

namespace sim::firmware_data {
namespace {

struct Range {
    char* start;
    char* end;
    std::vector<char> saved;
};

Range g_ranges[] = {
    {__corvane_firmware_data_start, __corvane_firmware_data_end, {}},
    {__corvane_firmware_bss_start, __corvane_firmware_bss_end, {}},
};

// The ranges hold the sanitizer's red zones between variables: they are copied byte by
// byte, past its checks, and come back as they were.
__attribute__((no_sanitize("address"))) void copy(volatile char* to, const volatile char* from, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        to[i] = from[i];
}

}  // namespace

void save()
{
    for (Range& r : g_ranges) {
        if (!r.start || r.end <= r.start)
            continue;
        r.saved.resize(static_cast<size_t>(r.end - r.start));
        copy(r.saved.data(), r.start, r.saved.size());
    }
}

bool restore()
{
    if (!__corvane_firmware_data_start && !__corvane_firmware_bss_start)
        return false;
    for (Range& r : g_ranges)
        if (!r.saved.empty())
            copy(r.start, r.saved.data(), r.saved.size());
    return true;
}

std::vector<Span> spans()
{
    std::vector<Span> out;
    for (const Range& r : g_ranges)
        if (r.start && r.end > r.start)
            out.push_back({r.start, r.end});
    return out;
}

}  // namespace sim::firmware_data

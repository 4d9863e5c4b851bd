#include "sim/board/devices.h"

#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/periph/pins.h"

namespace sim::devices {
namespace {

struct Pad {
    int port;
    int pin;
};

constexpr Pad kDoor{0, 1};
constexpr Pad kMotion{0, 2};
constexpr Pad kButton{2, 12};
constexpr Pad kData0{2, 10};
constexpr Pad kData1{2, 11};


WiegandTiming g_timing;

void drive(Pad pad, int level) { pins::drive(pad.port, pad.pin, level); }

// A low pulse of `width` starting now; the line returns high afterwards.
void low_pulse(Pad pad, uint64_t width)
{
    drive(pad, 0);
    schedule_in(width, [pad] { drive(pad, 1); });
}

}  // namespace

void door(bool open) { drive(kDoor, open ? 0 : 1); }

void motion(bool detected) { drive(kMotion, detected ? 0 : 1); }

void button_press(int bounce_edges)
{
    drive(kButton, 0);
    // A bouncing contact: the line springs back half-way between the extra falling edges.
    for (int i = 1; i <= bounce_edges; ++i) {
        const uint64_t edge = static_cast<uint64_t>(i) * kBounceSpacingCycles;
        schedule_in(edge - kBounceSpacingCycles / 2, [] { drive(kButton, 1); });
        schedule_in(edge, [] { drive(kButton, 0); });
    }
    // Released once the contact has settled, after its last edge.
    schedule_in(button_press_cycles(static_cast<uint32_t>(bounce_edges)), [] { drive(kButton, 1); });
}

void set_wiegand_timing(const WiegandTiming& timing) { g_timing = timing; }

WiegandTiming wiegand_timing() { return g_timing; }

void wiegand_pulse(int bit) { low_pulse(bit == 0 ? kData0 : kData1, g_timing.width_cycles); }

void wiegand_card(uint32_t frame)
{
    const WiegandTiming timing = g_timing;
    for (int i = 0; i < 26; ++i) {
        const int bit = static_cast<int>((frame >> (25 - i)) & 1u);
        const Pad line = bit == 0 ? kData0 : kData1;
        if (i == 0) {
            low_pulse(line, timing.width_cycles);
            continue;
        }
        schedule_in(static_cast<uint64_t>(i) * timing.interval_cycles,
                    [line, width = timing.width_cycles] { low_pulse(line, width); });
    }
}

void install()
{
    g_timing = WiegandTiming{};
    drive(kDoor, 1);
    drive(kMotion, 1);
    drive(kButton, 1);
    drive(kData0, 1);
    drive(kData1, 1);
}

}  // namespace sim::devices

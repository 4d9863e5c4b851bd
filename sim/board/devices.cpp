#include "sim/board/devices.h"

#include <string>

#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/periph/pins.h"
#include "sim/periph/serial_peer.h"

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
constexpr int kConsoleUart = 1;


WiegandTiming g_timing;

void drive(Pad pad, int level) { pins::drive(pad.port, pad.pin, level); }

// A low pulse of `width` starting now; the line returns high afterwards.
void low_pulse(Pad pad, uint64_t width)
{
    drive(pad, 0);
    schedule_in(width, [pad] { drive(pad, 1); });
}

// A contact that bounces from `from` on: `edges` times, 1 ms apart, the line leaves
// `settled` half a millisecond before it comes back.
void bounce(Pad pad, uint64_t from, int edges, int settled)
{
    for (int i = 1; i <= edges; ++i) {
        const uint64_t back = from + static_cast<uint64_t>(i) * kBounceSpacingCycles;
        schedule_in(back - kBounceSpacingCycles / 2, [pad, settled] { drive(pad, 1 - settled); });
        schedule_in(back, [pad, settled] { drive(pad, settled); });
    }
}

}  // namespace

void door(bool open) { drive(kDoor, open ? 0 : 1); }

void motion(bool detected) { drive(kMotion, detected ? 0 : 1); }

void button_press(int bounce_edges, int release_edges)
{
    drive(kButton, 0);
    bounce(kButton, 0, bounce_edges, 0);
    // Released once the contact has settled, after its last edge; the release may chatter.
    const uint64_t release = button_hold_cycles(static_cast<uint32_t>(bounce_edges));
    schedule_in(release, [] { drive(kButton, 1); });
    bounce(kButton, release, release_edges, 1);
}

void set_wiegand_timing(const WiegandTiming& timing) { g_timing = timing; }

WiegandTiming wiegand_timing() { return g_timing; }

void wiegand_pulse(int bit) { low_pulse(bit == 0 ? kData0 : kData1, g_timing.width_cycles); }

void wiegand_card(uint32_t frame) { wiegand_card(frame, g_timing); }

void wiegand_card(uint32_t frame, const WiegandTiming& timing)
{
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

void terminal_type(std::string_view text) { serial_line(kConsoleUart).send_to_chip(std::string(text) + '\r'); }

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

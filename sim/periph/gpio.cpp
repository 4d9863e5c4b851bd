/*
 * Holds direction, mask and output latch for five GPIO ports and serves them as one bus device. An
 * access splits its offset into port and register; a write that changes direction or latch then
 * has the pad model re-resolve those pins. Pad levels are not kept here: a pin read fetches them
 * from the pad model, while is_output and latch expose the stored state.
 */
#include "sim/periph/gpio.h"

#include <stdint.h>

#include "sim/core/bus.h"
#include "sim/core/reset.h"
#include "sim/periph/access.h"
#include "sim/periph/pads.h"
#include "sim/periph/pins.h"

namespace sim::gpio {
namespace {

constexpr uint32_t kBase = 0x2009C000u;
constexpr int kPorts = 5;
constexpr uint32_t kStride = 0x20;

constexpr uint32_t kDir = 0x00;
constexpr uint32_t kMask = 0x10;
constexpr uint32_t kPin = 0x14;
constexpr uint32_t kSet = 0x18;
constexpr uint32_t kClr = 0x1C;

struct Port {
    uint32_t dir = 0;
    uint32_t mask = 0;  // 1 = masked: reads 0, writes leave the latch alone
    uint32_t latch = 0;
};

class GpioPorts final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned width) override
    {
        const int n = static_cast<int>(offset / kStride);
        const Port& p = ports_[n];
        uint32_t value = 0;
        // Offset 0x54 gives port 2 (0x54 / 0x20) and register 0x14, kPin. kClr falls to the
        // default and reads 0.
        switch (offset % kStride & ~3u) {
        case kDir: value = p.dir; break;
        case kMask: value = p.mask; break;
        case kPin: value = pins::port_levels(n) & ~p.mask; break;
        case kSet: value = p.latch; break;
        default: break;
        }
        return periph::read_lanes(value, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        const int n = static_cast<int>(offset / kStride);
        Port& p = ports_[n];
        const Port before = p;
        const uint32_t bits = periph::lanes_of(value, offset, width);
        const uint32_t lanes = periph::lane_mask(offset, width) & ~p.mask;
        switch (offset % kStride & ~3u) {
        case kDir: p.dir = periph::merge_lanes(p.dir, value, offset, width); break;
        case kMask: p.mask = periph::merge_lanes(p.mask, value, offset, width); break;
        // Bits outside the accessed lanes or under the mask keep their latch value, so a byte
        // write leaves the other 24 pins alone.
        case kPin: p.latch = (p.latch & ~lanes) | (bits & lanes); break;
        case kSet: p.latch |= bits & ~p.mask; break;
        case kClr: p.latch &= ~(bits & ~p.mask); break;
        default: return;
        }
        // Only pins whose direction or latch changed can change level.
        if (const uint32_t changed = (before.dir ^ p.dir) | (before.latch ^ p.latch))
            pins::update_pins(n, changed);
    }

    const Port& port(int n) const { return ports_[n]; }

    // Every pin an input, nothing masked, the latches 0.
    void reset()
    {
        for (int n = 0; n < kPorts; ++n) {
            // Against the cleared state the changed bits are simply those now set: dir 0x5 and
            // latch 0x1 give 0x5. They are taken before the port is cleared, and the pads are
            // re-resolved after it, so that is_output and latch already answer with reset values.
            const uint32_t changed = ports_[n].dir | ports_[n].latch;
            ports_[n] = Port{};
            pins::update_pins(n, changed);
        }
    }

private:
    Port ports_[kPorts];
};

GpioPorts g_gpio;

// Guards the array index and the shift by pin, which is undefined from 32 up.
bool valid(int port, int pin) { return port >= 0 && port < kPorts && pin >= 0 && pin < 32; }

}  // namespace

bool is_output(int port, int pin) { return valid(port, pin) && ((g_gpio.port(port).dir >> pin) & 1u); }
int latch(int port, int pin) { return valid(port, pin) ? static_cast<int>((g_gpio.port(port).latch >> pin) & 1u) : 0; }

void install()
{
    attach(kBase, kPorts * kStride, &g_gpio);
    reset::on_reset([](reset::Cause) { g_gpio.reset(); });
}

}  // namespace sim::gpio

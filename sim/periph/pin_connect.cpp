/*
 * Stores the pin function, pull mode and open-drain registers as plain words and answers per-pin
 * queries from them. A write is stored first and then announced to the pad model, and for PINSEL4
 * to the system control block as well, so a query made during those calls sees the new value.
 */
#include "sim/periph/pin_connect.h"

#include <stdint.h>

#include "sim/core/bus.h"
#include "sim/core/reset.h"
#include "sim/periph/access.h"
#include "sim/periph/pads.h"
#include "sim/periph/system_control.h"

namespace sim::pincon {
namespace {

constexpr uint32_t kBase = 0x4002C000u;
constexpr uint32_t kPinsel = 0x00;     // PINSEL0..10
constexpr uint32_t kPinmode = 0x40;    // PINMODE0..9
constexpr uint32_t kOpenDrain = 0x68;  // PINMODE_OD0..4
constexpr uint32_t kI2cPadCfg = 0x7C;

// Whether a word offset is a register of the block, and which port it configures.
int port_of(uint32_t word)
{
    // PINSEL and PINMODE use two words a port, open drain one. 0x28 (PINSEL10) yields port 5,
    // which is stored but has no pads to update. Gaps such as 0x2C yield -1: they read 0 and
    // ignore writes.
    if (word <= 0x28)
        return static_cast<int>((word - kPinsel) / 8);
    if (word >= kPinmode && word <= 0x64)
        return static_cast<int>((word - kPinmode) / 8);
    if (word >= kOpenDrain && word <= 0x78)
        return static_cast<int>((word - kOpenDrain) / 4);
    return -1;
}

class PinConnect final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned width) override
    {
        const uint32_t word = offset & ~3u;
        if (port_of(word) < 0 && word != kI2cPadCfg)
            return 0;
        return periph::read_lanes(regs_[word / 4], offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        const uint32_t word = offset & ~3u;
        // Handled before port_of, which would reject it. Its low four bits are kept and no pad is
        // re-evaluated.
        if (word == kI2cPadCfg) {
            regs_[word / 4] = periph::merge_lanes(regs_[word / 4], value, offset, width) & 0xFu;
            return;
        }
        const int port = port_of(word);
        if (port < 0)
            return;
        regs_[word / 4] = periph::merge_lanes(regs_[word / 4], value, offset, width);
        if (port <= 4)
            pins::update_port(port);
        if (word == kPinsel + 4 * 4)  // PINSEL4: P2.10..P2.13 may have entered or left EINT
            sc::eint_functions_changed();
    }

    uint32_t field(uint32_t base, int port, int pin) const
    {
        // Two bits a pin, 16 pins a word. The function of P2.10 is in word 4, bits 21:20; the mode
        // of P0.17 is in word 16 + 1, bits 3:2.
        const uint32_t index = base / 4 + static_cast<uint32_t>(2 * port + (pin >= 16));
        return (regs_[index] >> (2 * (pin % 16))) & 0x3u;
    }
    bool od(int port, int pin) const { return (regs_[kOpenDrain / 4 + static_cast<uint32_t>(port)] >> pin) & 1u; }

    // Every pin back to GPIO with its pull-up, as after any reset.
    void reset()
    {
        // All registers are cleared before the first port is evaluated, so no pad is resolved from
        // a mix of old and reset settings.
        for (uint32_t& r : regs_)
            r = 0;
        for (int port = 0; port <= 4; ++port)
            pins::update_port(port);
        sc::eint_functions_changed();
    }

private:
    uint32_t regs_[0x80 / 4] = {};
};

PinConnect g_pincon;

// Keeps queries inside the registers of ports 0 to 4; for any other pin they answer 0 or false.
bool valid(int port, int pin) { return port >= 0 && port <= 4 && pin >= 0 && pin < 32; }

}  // namespace

int function(int port, int pin) { return valid(port, pin) ? static_cast<int>(g_pincon.field(kPinsel, port, pin)) : 0; }
int mode(int port, int pin) { return valid(port, pin) ? static_cast<int>(g_pincon.field(kPinmode, port, pin)) : 0; }
bool open_drain(int port, int pin) { return valid(port, pin) && g_pincon.od(port, pin); }

void install()
{
    attach(kBase, 0x80, &g_pincon);
    reset::on_reset([](reset::Cause) { g_pincon.reset(); });
}

}  // namespace sim::pincon

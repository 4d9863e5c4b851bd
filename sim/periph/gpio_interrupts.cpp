/*
 * Turns pad level changes into sticky rising and falling status for ports 0 and 2 and drives the
 * interrupt line they share with the EINT3 flag. An edge is latched if its enable is set at that
 * moment and stays until the firmware writes the clear register or a reset comes. Whatever can
 * change a status bit or the flag ends in update_line, which keeps the stored level and the CPU's
 * line equal.
 */
#include "sim/periph/gpio_interrupts.h"

#include <stdint.h>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/reset.h"
#include "sim/periph/access.h"

namespace sim::gpioint {
namespace {

constexpr uint32_t kBase = 0x40028080u;
constexpr int kIrq = 21;

// Port 0 has pins 0-11 and 15-30, port 2 pins 0-13.
constexpr uint32_t kPins[2] = {0x7FFF8FFFu, 0x00003FFFu};

struct Port {
    uint32_t en_r = 0;
    uint32_t en_f = 0;
    uint32_t stat_r = 0;
    uint32_t stat_f = 0;
    bool pending() const { return (stat_r | stat_f) != 0; }
};

class GpioInterrupts final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned width) override
    {
        uint32_t value = 0;
        switch (offset & ~3u) {
        // Bit 0 stands for port 0 and bit 2 for port 2, so both pending read as 5.
        case 0x00: value = (p_[0].pending() ? 1u : 0u) | (p_[1].pending() ? 4u : 0u); break;
        case 0x04: value = p_[0].stat_r; break;
        case 0x08: value = p_[0].stat_f; break;
        case 0x10: value = p_[0].en_r; break;
        case 0x14: value = p_[0].en_f; break;
        case 0x24: value = p_[1].stat_r; break;
        case 0x28: value = p_[1].stat_f; break;
        case 0x30: value = p_[1].en_r; break;
        case 0x34: value = p_[1].en_f; break;
        default: break;
        }
        return periph::read_lanes(value, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        const uint32_t bits = periph::lanes_of(value, offset, width);
        switch (offset & ~3u) {
        case 0x0C: clear(p_[0], bits); break;
        // Enables do not enter pending(), so the line needs no update: disabling an edge leaves a
        // status already latched, and enabling one raises nothing for past edges. Masking with
        // kPins keeps pins without an interrupt from ever latching.
        case 0x10: p_[0].en_r = periph::merge_lanes(p_[0].en_r, value, offset, width) & kPins[0]; break;
        case 0x14: p_[0].en_f = periph::merge_lanes(p_[0].en_f, value, offset, width) & kPins[0]; break;
        case 0x2C: clear(p_[1], bits); break;
        case 0x30: p_[1].en_r = periph::merge_lanes(p_[1].en_r, value, offset, width) & kPins[1]; break;
        case 0x34: p_[1].en_f = periph::merge_lanes(p_[1].en_f, value, offset, width) & kPins[1]; break;
        default: break;
        }
    }

    void edge(int index, int pin, int level)
    {
        Port& p = p_[index];
        const uint32_t b = 1u << pin;
        // The level is the one after the change: nonzero means a rising edge.
        if (level)
            p.stat_r |= p.en_r & b;
        else
            p.stat_f |= p.en_f & b;
        update_line();
    }

    // No edge enabled, no status; the EINT3 flag is the system control block's.
    void reset()
    {
        p_[0] = Port{};
        p_[1] = Port{};
        update_line();
    }

    void set_eint3(bool set)
    {
        eint3_ = set;
        update_line();
    }

private:
    void clear(Port& p, uint32_t bits)
    {
        // One written bit drops both the rising and the falling status of its pin.
        p.stat_r &= ~bits;
        p.stat_f &= ~bits;
        update_line();
    }

public:
    bool line() const { return line_; }

private:
    void update_line()
    {
        // An OR of three sources: clearing port 0 leaves the line high while port 2 or EINT3 still
        // holds it.
        line_ = eint3_ || p_[0].pending() || p_[1].pending();
        cpu::set_irq_line(kIrq, line_);
    }

    Port p_[2];  // ports 0 and 2
    bool eint3_ = false;
    bool line_ = false;
};

GpioInterrupts g_gpioint;

}  // namespace

void pad_changed(int port, int pin, int level)
{
    // Halving maps port 0 to index 0 and port 2 to index 1; other ports have no state here.
    if (port == 0 || port == 2)
        g_gpioint.edge(port / 2, pin, level);
}

void set_eint3_flag(bool set) { g_gpioint.set_eint3(set); }

bool irq_line() { return g_gpioint.line(); }

void install()
{
    attach(kBase, 0x40, &g_gpioint);
    reset::on_reset([](reset::Cause) { g_gpioint.reset(); });
}

}  // namespace sim::gpioint

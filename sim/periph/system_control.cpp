/*
 * Models the clock, reset-cause and external-interrupt registers as one bus device, g_sc, which
 * the free functions at the bottom query. A firmware write is stored, feeds a PLL or starts the
 * main oscillator; the lock and ready bits follow later through scheduled events. Clock rates are
 * not cached: cclk_hz and the PCLK functions work them out from the registers at each call. Pad
 * changes and writes to the EINT registers both end in evaluate_levels, which sets level flags and
 * drives the interrupt lines. install must run before the bus can reach the block or a chip reset
 * can restore it.
 */
#include "sim/periph/system_control.h"

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/reset.h"
#include "sim/periph/access.h"
#include "sim/periph/gpio_interrupts.h"
#include "sim/periph/pin_connect.h"
#include "sim/periph/pins.h"

namespace sim::sc {
namespace {

constexpr uint32_t kBase = 0x400FC000u;
// Sizes plain_: 0x1CC / 4 = 115 words, the last one being CLKOUTCFG at 0x1C8.
constexpr uint32_t kSize = 0x1CC;

constexpr double kIrcHz = 4'000'000.0;
constexpr double kMainOscHz = 12'000'000.0;  // the board's crystal
constexpr double kRtcOscHz = 32'768.0;

constexpr uint64_t kOscStartCycles = cycles_from_us(500);
constexpr uint64_t kPllLockCycles = cycles_from_us(50);

constexpr uint32_t kPll0StatEnabled = 1u << 24;
constexpr uint32_t kPll0StatConnected = 1u << 25;
constexpr uint32_t kPll0StatLocked = 1u << 26;
constexpr uint32_t kPll1StatEnabled = 1u << 8;
constexpr uint32_t kPll1StatConnected = 1u << 9;
constexpr uint32_t kPll1StatLocked = 1u << 10;
constexpr uint32_t kScsOscEnable = 1u << 5;
constexpr uint32_t kScsOscReady = 1u << 6;

constexpr int kEintFirstPin = 10;  // EINTn is P2.(10 + n)
constexpr int kEintFunction = 1;   // PINSEL4 field 01
constexpr int kEint0Irq = 18;

// RSID: what caused the last resets, each bit kept until written with 1.
constexpr uint32_t kRsidPor = 1u << 0;
constexpr uint32_t kRsidExtr = 1u << 1;
constexpr uint32_t kRsidWdtr = 1u << 2;

// Registers that only hold what is written: offset, writable bits, reset value.
struct Plain {
    uint32_t offset;
    uint32_t mask;
    uint32_t reset;
};
// A new hold-only register needs just a row here, with a word-aligned offset below kSize. An
// offset that read() or write() handles in its switch never gets as far as this table.
constexpr Plain kPlain[] = {
    {0x000, 0x0000F03Fu, 0x303Au},      // FLASHCFG
    {0x040, 0x1u, 0},                   // MEMMAP
    {0x0C0, 0x1Fu, 0},                  // PCON (its flags read 0: no sleep here)
    {0x0C4, 0xFFFFFFFFu, 0x042887DEu},  // PCONP
    {0x104, 0xFFu, 0},                  // CCLKCFG
    {0x108, 0xFu, 0},                   // USBCLKCFG
    {0x10C, 0x3u, 0},                   // CLKSRCSEL
    {0x110, 0x6u, 0},                   // CANSLEEPCLR
    {0x114, 0x6u, 0},                   // CANWAKEFLAGS
    {0x1A8, 0xFFFFFFFFu, 0},            // PCLKSEL0
    {0x1AC, 0xFFFFFFFFu, 0},            // PCLKSEL1
    {0x1C0, 0xFFFFFFFFu, 0x80000000u},  // USBIntSt
    {0x1C4, 0xFFu, 0},                  // DMAREQSEL
    {0x1C8, 0x3FFu, 0},                 // CLKOUTCFG
};

// One PLL's register quartet. Writes to CON and CFG wait for a feed.
struct Pll {
    // What CON and CFG read back; the PLL itself runs on con and cfg, which STAT shows.
    uint32_t con_written = 0;
    uint32_t cfg_written = 0;
    uint32_t con = 0;  // applied by the last correct feed
    uint32_t cfg = 0;
    bool locked = false;
    bool fed_aa = false;
    EventId lock_event = 0;
};

class SystemControl final : public BusDevice {
public:
    SystemControl()
    {
        for (const Plain& p : kPlain)
            plain_[p.offset / 4] = p.reset;
    }

    // Every register back to its reset value; RSID records the cause: a power-up sets POR
    // and clears the rest, the RESET pin adds EXTR, the watchdog WDTR.
    void reset(reset::Cause cause)
    {
        // The callbacks point into this same object, which stays in place through the assignment
        // below. An event left pending would set a lock or ready bit on freshly reset registers,
        // and its id would be lost.
        cancel(pll0_.lock_event);
        cancel(pll1_.lock_event);
        cancel(osc_event_);
        uint32_t rsid = rsid_;
        // If firmware clears nothing, RSID goes 0x1 at power-up, 0x3 after a pin reset, then 0x7
        // after a watchdog reset. PowerOff leaves it alone although the other registers are still
        // reset.
        switch (cause) {
        case reset::Cause::PowerOn: rsid = kRsidPor; break;
        case reset::Cause::Pin: rsid |= kRsidExtr; break;
        case reset::Cause::Watchdog: rsid |= kRsidWdtr; break;
        case reset::Cause::PowerOff: break;
        }
        *this = SystemControl();
        rsid_ = rsid;
    }

    uint32_t read(uint32_t offset, unsigned width) override
    {
        const uint32_t word = offset & ~3u;
        pll0_.fed_aa = pll1_.fed_aa = false;  // any other access breaks a feed
        uint32_t value = 0;
        switch (word) {
        case 0x080: value = pll0_.con_written; break;
        case 0x084: value = pll0_.cfg_written; break;
        case 0x088: value = pll0_stat(); break;
        case 0x0A0: value = pll1_.con_written; break;
        case 0x0A4: value = pll1_.cfg_written; break;
        case 0x0A8: value = pll1_stat(); break;
        case 0x140: value = extint_; break;
        case 0x148: value = extmode_; break;
        case 0x14C: value = extpolar_; break;
        case 0x180: value = rsid_; break;
        // The ready bit is not stored in scs_, so firmware cannot write it.
        case 0x1A0: value = scs_ | (osc_ready_ ? kScsOscReady : 0u); break;
        default:
            if (is_plain(word))
                value = plain_[word / 4];
            break;
        }
        return periph::read_lanes(value, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        const uint32_t word = offset & ~3u;
        // merge_lanes is given offset and width itself, so the plain registers need the value as
        // the bus passed it.
        const uint32_t raw = value;
        value = periph::lanes_of(value, offset, width);
        if (word == 0x08C) {
            // A write to one PLL's feed register counts as an access in between for the other, so
            // the two sequences cannot be interleaved.
            pll1_.fed_aa = false;
            feed(pll0_, value);
            return;
        }
        if (word == 0x0AC) {
            pll0_.fed_aa = false;
            feed(pll1_, value);
            return;
        }
        pll0_.fed_aa = pll1_.fed_aa = false;
        switch (word) {
        case 0x080: pll0_.con_written = value & 0x3u; break;
        case 0x084: pll0_.cfg_written = value & 0x00FF7FFFu; break;
        case 0x0A0: pll1_.con_written = value & 0x3u; break;
        case 0x0A4: pll1_.cfg_written = value & 0x7Fu; break;
        case 0x140:
            // The flag is cleared first and the levels are looked at afterwards: a level-sensitive
            // line whose pad is still active gets its flag back within the same write.
            extint_ &= ~(value & 0xFu);
            evaluate_levels();
            break;
        case 0x148:
            extmode_ = value & 0xFu;
            evaluate_levels();
            break;
        case 0x14C:
            extpolar_ = value & 0xFu;
            evaluate_levels();
            break;
        case 0x180: rsid_ &= ~(value & 0x3Fu); break;  // write 1 to clear
        case 0x1A0: write_scs(value); break;
        default:
            if (is_plain(word))
                plain_[word / 4] = periph::merge_lanes(plain_[word / 4], raw, offset, width) & plain_mask(word);
            break;
        }
    }

    // No range check: callers pass the offset of a row in kPlain.
    uint32_t plain(uint32_t offset) const { return plain_[offset / 4]; }

    // Needs both the enable and the connect bit as applied by a feed; the lock bit is not
    // consulted.
    bool pll0_connected() const
    {
        return (pll0_stat() & (kPll0StatEnabled | kPll0StatConnected)) ==
               (kPll0StatEnabled | kPll0StatConnected);
    }
    uint32_t pll0_cfg() const { return pll0_.cfg; }

    // EINT flags -------------------------------------------------------------
    void pad_changed(int line, int level)
    {
        // Called on changes of level, so arriving at the active level is itself the edge: with
        // polarity 1 a change to 1 sets the flag, with polarity 0 a change to 0 does.
        const uint32_t b = 1u << line;
        const int active = (extpolar_ & b) ? 1 : 0;  // rising / high when set
        if ((extmode_ & b) && level == active && in_eint_function(line))
            extint_ |= b;
        evaluate_levels();
    }

    // Level-sensitive lines: the flag is set, and stays set, while the pad is active.
    void evaluate_levels()
    {
        // Edge-sensitive lines are skipped here; pad_changed sets their flags. This loop never
        // clears a flag, so a pad that goes inactive leaves its flag for firmware to clear through
        // EXTINT.
        for (int line = 0; line < 4; ++line) {
            const uint32_t b = 1u << line;
            if (extmode_ & b)
                continue;
            const int active = (extpolar_ & b) ? 1 : 0;
            // pins::update stores the new level before it reports the change, so this already sees
            // it.
            if (in_eint_function(line) && pins::level(2, kEintFirstPin + line) == active)
                extint_ |= b;
        }
        for (int line = 0; line < 3; ++line)
            cpu::set_irq_line(kEint0Irq + line, extint_ & (1u << line));
        // EINT3 shares its interrupt with the GPIO interrupts, so its flag goes to that block
        // instead of straight to the CPU.
        gpioint::set_eint3_flag(extint_ & 0x8u);
    }

private:
    // Also guards the index into plain_, which is much shorter than the 0x4000 bytes attached to
    // the bus.
    static bool is_plain(uint32_t word)
    {
        for (const Plain& p : kPlain)
            if (p.offset == word)
                return true;
        return false;
    }
    static uint32_t plain_mask(uint32_t word)
    {
        for (const Plain& p : kPlain)
            if (p.offset == word)
                return p.mask;
        return 0;
    }

    static bool in_eint_function(int line) { return pincon::function(2, kEintFirstPin + line) == kEintFunction; }

    // The configuration stays below bit 24 (write mask 0x00FF7FFF), so it cannot collide with the
    // status flags. Connect without enable shows neither flag.
    uint32_t pll0_stat() const
    {
        const bool enabled = pll0_.con & 1u;
        const bool connected = enabled && (pll0_.con & 2u);
        return pll0_.cfg | (enabled ? kPll0StatEnabled : 0u) | (connected ? kPll0StatConnected : 0u) |
               (pll0_.locked ? kPll0StatLocked : 0u);
    }

    uint32_t pll1_stat() const
    {
        const bool enabled = pll1_.con & 1u;
        const bool connected = enabled && (pll1_.con & 2u);
        return pll1_.cfg | (enabled ? kPll1StatEnabled : 0u) | (connected ? kPll1StatConnected : 0u) |
               (pll1_.locked ? kPll1StatLocked : 0u);
    }

    // 0xAA then 0x55 with nothing in between applies the written CON and CFG. The
    // multiplier and divider change only while the PLL is off.
    static void feed(Pll& pll, uint32_t value)
    {
        if (value == 0xAAu) {
            pll.fed_aa = true;
            return;
        }
        if (value != 0x55u || !pll.fed_aa) {
            pll.fed_aa = false;
            return;
        }
        pll.fed_aa = false;
        const bool was_enabled = pll.con & 1u;
        // Tests the state before this feed. Feeding CON = 0 with a new CFG into a running PLL just
        // stops it; the new CFG is taken by the next correct feed. A feed that turns the PLL on
        // takes CFG along with it.
        if (!was_enabled)
            pll.cfg = pll.cfg_written;
        pll.con = pll.con_written;
        const bool enabled = pll.con & 1u;
        // Starts the lock delay on the off-to-on step alone, so a later feed that adds the connect
        // bit (CON 1, then 3) does not restart it or drop the lock.
        if (enabled && !was_enabled) {
            cancel(pll.lock_event);
            pll.lock_event = schedule_in(kPllLockCycles, [&pll] { pll.locked = true; });
        } else if (!enabled) {
            cancel(pll.lock_event);
            pll.locked = false;
        }
    }

    void write_scs(uint32_t value)
    {
        const uint32_t old = scs_;
        scs_ = value & 0x30u;
        // Writing SCS again with the enable bit still set leaves a running start-up delay alone.
        // Clearing the bit drops ready at once, and the next enable waits the full delay again.
        if ((scs_ & kScsOscEnable) && !(old & kScsOscEnable)) {
            cancel(osc_event_);
            osc_event_ = schedule_in(kOscStartCycles, [this] { osc_ready_ = true; });
        } else if (!(scs_ & kScsOscEnable)) {
            cancel(osc_event_);
            osc_ready_ = false;
        }
    }

    uint32_t plain_[kSize / 4] = {};
    Pll pll0_;
    Pll pll1_;
    uint32_t scs_ = 0;
    bool osc_ready_ = false;
    EventId osc_event_ = 0;
    uint32_t extint_ = 0;
    uint32_t extmode_ = 0;
    uint32_t extpolar_ = 0;
    uint32_t rsid_ = kRsidPor;
};

// Scheduled events and the bus keep pointers to this object, so it must stay at one address for
// the whole run.
SystemControl g_sc;

}  // namespace

double cclk_hz()
{
    double in = kIrcHz;
    // Source 3 falls back to the internal oscillator, as 0 does.
    switch (g_sc.plain(0x10C) & 0x3u) {
    case 1: in = kMainOscHz; break;
    case 2: in = kRtcOscHz; break;
    default: break;
    }
    double pllclk = in;
    if (g_sc.pll0_connected()) {
        const uint32_t cfg = g_sc.pll0_cfg();
        const double m = static_cast<double>((cfg & 0x7FFFu) + 1);
        const double n = static_cast<double>(((cfg >> 16) & 0xFFu) + 1);
        // With the 12 MHz crystal and an applied CFG of 0x00050063, m = 100 and n = 6, which gives
        // 400 MHz; CCLKCFG = 3 then divides by 4 to 100 MHz.
        pllclk = 2.0 * m * in / n;
    }
    return pllclk / static_cast<double>((g_sc.plain(0x104) & 0xFFu) + 1);
}

namespace {

// A peripheral clock from its two-bit PCLKSEL field: CCLK / 4, / 1, / 2 or / 8.
double pclk_hz(uint32_t reg, unsigned shift)
{
    // Indexed by the raw field value, so the order matters: the reset value 0 means CCLK / 4.
    static constexpr double kDivide[4] = {4, 1, 2, 8};
    return cclk_hz() / kDivide[(g_sc.plain(reg) >> shift) & 0x3u];
}

}  // namespace

double uart_pclk_hz(int uart)
{
    // PCLKSEL0 bits 7:6 (UART0), 9:8 (UART1); PCLKSEL1 bits 17:16 (UART2), 19:18 (UART3).
    static constexpr struct {
        uint32_t reg;
        unsigned shift;
    } kField[4] = {{0x1A8, 6}, {0x1A8, 8}, {0x1AC, 16}, {0x1AC, 18}};
    if (uart < 0 || uart > 3)
        return 0;
    return pclk_hz(kField[uart].reg, kField[uart].shift);
}

double wdt_pclk_hz() { return pclk_hz(0x1A8, 0); }  // PCLKSEL0 bits 1:0

bool powered(int bit) { return (g_sc.plain(0x0C4) >> bit) & 1u; }

void eint_pad_changed(int line, int level) { g_sc.pad_changed(line, level); }
// Needed because a pin switched to EINT may already sit at its active level, in which case no pad
// change would follow to set the flag. Edge-sensitive lines gain no flag from the switch.
void eint_functions_changed() { g_sc.evaluate_levels(); }

void install()
{
    attach(kBase, 0x4000, &g_sc);
    reset::on_reset([](reset::Cause cause) { g_sc.reset(cause); });
}

}  // namespace sim::sc

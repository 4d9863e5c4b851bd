/*
 * A memory-mapped device that stores its counter as a start time and a start value, so nothing has
 * to run per cycle. Reads work out the count from g_clock, and one scheduled event stands for the
 * moment it reaches 0. Register writes change the settings, a complete feed restarts the countdown
 * through count_from(), and both the event and a broken feed end in time_out(). install() connects
 * the single instance to the bus, to chip resets and to the stall guard.
 */
#include "sim/periph/watchdog.h"

#include <math.h>

#include <algorithm>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/reset.h"
#include "sim/core/stall.h"
#include "sim/periph/access.h"
#include "sim/periph/system_control.h"

namespace sim::wdt {
namespace {

constexpr uint32_t kWdmod = 0x00;
constexpr uint32_t kWdtc = 0x04;
constexpr uint32_t kWdfeed = 0x08;
constexpr uint32_t kWdtv = 0x0C;
constexpr uint32_t kWdclksel = 0x10;

constexpr uint32_t kModEnable = 1u << 0;
constexpr uint32_t kModReset = 1u << 1;
constexpr uint32_t kModTimedOut = 1u << 2;
constexpr uint32_t kModInterrupt = 1u << 3;
constexpr uint32_t kClkselLock = 1u << 31;
constexpr uint32_t kClkselSource = 0x3u;

constexpr uint32_t kLeastConstant = 0xFF;
constexpr double kIrcHz = 4'000'000.0;
constexpr double kRtcHz = 32'768.0;
constexpr double kPrescale = 4.0;  // the counter moves once every four WDCLK cycles

class Watchdog final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned width) override
    {
        const uint32_t word = offset & ~3u;
        // Comes before the value is picked, so a read that itself causes the time-out already sees
        // the result: with WDRESET clear, WDTV then reads 0.
        break_feed();
        uint32_t value = 0;
        switch (word) {
        case kWdmod: value = mod_; break;
        case kWdtc: value = constant_; break;
        case kWdtv: value = counter(); break;
        case kWdclksel: value = clksel_; break;
        default: break;  // WDFEED is write-only
        }
        return periph::read_lanes(value, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        const uint32_t word = offset & ~3u;
        // Handled ahead of break_feed(), because otherwise the 0x55 would break the very sequence
        // it completes.
        if (word == kWdfeed) {
            feed(periph::lanes_of(value, offset, width) & 0xFFu);
            return;
        }
        break_feed();
        switch (word) {
        case kWdmod: {
            const uint32_t bits = periph::merge_lanes(mod_, value, offset, width);
            // WDINT keeps its state whatever is written here; reset() is what clears it.
            mod_ |= bits & (kModEnable | kModReset);  // set only
            if (!(bits & kModTimedOut))
                mod_ &= ~kModTimedOut;  // cleared by writing 0
            break;
        }
        // A countdown under way keeps its length; the new constant is loaded by the next complete
        // feed.
        case kWdtc: constant_ = std::max(periph::merge_lanes(constant_, value, offset, width), kLeastConstant); break;
        case kWdclksel: {
            const uint32_t bits = periph::merge_lanes(clksel_, value, offset, width);
            const uint32_t source = (clksel_ & kClkselLock) ? clksel_ & kClkselSource : bits & kClkselSource;
            // Taken before clksel_ changes, since counter() converts the time elapsed at the
            // selected clock's rate and would apply the new rate to the old stretch.
            const uint32_t before = counter();
            clksel_ = (clksel_ & kClkselLock) | (bits & kClkselLock) | source;
            if (running_)
                count_from(before);  // on at the new clock's rate
            break;
        }
        default: break;
        }
    }

    // A time-out under way will reset the chip.
    bool restarts() const { return timeout_ != 0 && (mod_ & kModReset); }

    void reset(reset::Cause cause)
    {
        cancel(timeout_);
        timeout_ = 0;
        mod_ = cause == reset::Cause::Watchdog ? mod_ & kModTimedOut : 0;
        constant_ = kLeastConstant;
        loaded_ = kLeastConstant;
        clksel_ = 0;
        fed_aa_ = false;
        running_ = false;
        cpu::set_irq_line(kIrq, false);
    }

private:
    // Core cycles per count of the counter at the selected clock; 0 for the reserved choice.
    double cycles_per_count() const
    {
        double hz = 0;
        switch (clksel_ & kClkselSource) {
        case 0: hz = kIrcHz; break;
        case 1: hz = sc::wdt_pclk_hz(); break;
        case 2: hz = kRtcHz; break;
        default: break;
        }
        // With a 100 MHz core, for example, the 4 MHz source gives 4 * 100 / 4 = 100 core cycles
        // per count.
        return hz > 0 ? kPrescale * static_cast<double>(kCoreHz) / hz : 0;
    }

    uint32_t counter() const
    {
        const double per_count = cycles_per_count();
        if (!running_ || per_count == 0)
            return loaded_;
        const auto counted = static_cast<uint64_t>(floor(static_cast<double>(g_clock.now - started_) / per_count));
        // The clamp keeps the unsigned subtraction from wrapping once the time for all counts has
        // passed.
        return counted >= loaded_ ? 0 : static_cast<uint32_t>(loaded_ - counted);
    }

    // The counter runs down from `value`, starting now.
    void count_from(uint32_t value)
    {
        cancel(timeout_);
        timeout_ = 0;
        loaded_ = value;
        started_ = g_clock.now;
        running_ = true;
        const double per_count = cycles_per_count();
        // With the reserved clock choice the watchdog counts as running but has no event, and
        // counter() stays at loaded_. Selecting a real clock later goes on from there.
        if (per_count == 0)
            return;
        // Rounded up so that the counter already reads 0 when the event fires. With 100 MHz and
        // the RTC clock, 255 counts take 3112792.97 cycles; at 3112792 the counter would still
        // read 1.
        const auto cycles = static_cast<uint64_t>(ceil(static_cast<double>(value) * per_count));
        timeout_ = schedule_in(cycles, [this] {
            // The event has fired, so its id is dropped before time_out() cancels whatever
            // timeout_ holds.
            timeout_ = 0;
            time_out();
        });
    }

    void feed(uint32_t value)
    {
        if (fed_aa_) {
            // The sequence ends here whatever the second value is. A second 0xAA does not begin a
            // new one, so 0xAA, 0xAA, 0x55 loads nothing.
            fed_aa_ = false;
            if (value != 0x55u) {
                interrupted();
                return;
            }
            if (mod_ & kModEnable)
                count_from(constant_);
            else
                loaded_ = constant_;
            return;
        }
        fed_aa_ = value == 0xAAu;
    }

    // An access between a feed's two writes.
    void break_feed()
    {
        if (!fed_aa_)
            return;
        fed_aa_ = false;
        interrupted();
    }

    void interrupted()
    {
        // While the counter is stopped, a broken feed is just forgotten.
        if (running_)
            time_out();
    }

    void time_out()
    {
        // A broken feed gets here with the event still pending; left in place, it would time the
        // watchdog out a second time.
        cancel(timeout_);
        timeout_ = 0;
        running_ = false;
        loaded_ = 0;
        mod_ |= kModTimedOut;
        if (mod_ & kModReset) {
            reset::request(reset::Cause::Watchdog);
            return;
        }
        mod_ |= kModInterrupt;
        cpu::set_irq_line(kIrq, true);
    }

    uint32_t mod_ = 0;
    uint32_t constant_ = kLeastConstant;  // WDTC
    uint32_t loaded_ = kLeastConstant;    // the counter when it last started, or where it stopped
    uint32_t clksel_ = 0;
    bool fed_aa_ = false;
    bool running_ = false;
    uint64_t started_ = 0;
    EventId timeout_ = 0;
};

Watchdog g_wdt;

}  // namespace

void install()
{
    attach(kBase, 0x4000, &g_wdt);
    reset::on_reset([](reset::Cause cause) { g_wdt.reset(cause); });
    stall::set_guard([] { return g_wdt.restarts(); });
}

}  // namespace sim::wdt

/*
 * Models the core's exception handling: which exceptions are pending, active, enabled or masked,
 * and which one runs next. Firmware reaches it through bus devices for the NVIC, SCB and SysTick
 * registers and through the mask and pend functions; these change the shared g_core and call
 * request_service() when a waiting exception may have become runnable. take_one() then asks
 * next_exception() for one that beats execution_threshold(), activates it, runs its host handler
 * and deactivates the innermost entry. A reset rebuilds g_core but keeps the running counts and
 * the recent list.
 */
#include "sim/core/cpu.h"

#include <stdio.h>

#include <algorithm>
#include <iterator>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/registers.h"
#include "sim/core/reset.h"

namespace sim::cpu {

using Handler = void (*)();
Handler host_vector(int exception);  // sim/core/vectors.cpp
namespace {

// Exception states as bit masks (bit = exception number, all below 64), so that the
// slow path finds the pending exceptions without scanning every number.
struct Core {
    uint64_t pending = 0;
    uint64_t active = 0;
    // Request level of each device interrupt, kept apart from `pending` so that deactivate() can
    // tell whether a request is still held when its handler ends.
    uint64_t line = 0;
    uint64_t enabled = 0;  // device interrupts; core exceptions are always enabled
    // A lower number is more urgent; register writes pass through implemented(), so the low three
    // bits stay zero.
    uint8_t priority[kExceptionCount] = {};
    // Exception numbers in order of entry, innermost last; only the first `depth` entries are
    // valid.
    int active_stack[kExceptionCount] = {};
    int depth = 0;
    // Zero means no mask, not a mask at priority 0.
    uint8_t basepri = 0;
    bool primask = false;
    MaskUp primask_up, basepri_up;
    uint64_t last_taken[kExceptionCount] = {};
    // A ring: `taken` modulo 8 is the slot written next.
    TakenException recent[8] = {};
    unsigned taken = 0;
    uint64_t taken_by_exception[kExceptionCount] = {};
};

// The masks hold one bit per exception, and bit() would shift out of range from 64 up.
static_assert(kExceptionCount <= 64);
constexpr uint64_t kCoreExceptions = (uint64_t{1} << kFirstDeviceIrq) - 1;

Core g_core;

constexpr uint64_t bit(int exception) { return uint64_t{1} << exception; }
// Keeps the top five bits of a priority byte: 0x57 becomes 0x50, and anything below 8 becomes 0.
constexpr uint8_t implemented(uint32_t p) { return static_cast<uint8_t>(p & 0xF8u); }

bool is_device(int exception) { return exception >= kFirstDeviceIrq; }

uint32_t g_vtor = 0;
constexpr uint32_t kCcrReset = 0x200;  // STKALIGN
uint32_t g_ccr = kCcrReset;
constexpr uint32_t kShcsrEnables = 0x70000u;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
uint32_t g_shcsr = 0;

}  // namespace

// Priority that a pending exception must beat to be taken now.
int execution_threshold()
{
    // Priorities are unsigned and must be strictly below the threshold, so 0 holds everything
    // back.
    if (g_core.primask)
        return 0;
    // One above the largest byte, so with nothing active and no mask any priority gets in.
    int threshold = 256;
    // The whole stack is scanned, not just its top: firmware can rewrite the priority of an active
    // exception, so the innermost need not be the most urgent.
    for (int i = 0; i < g_core.depth; ++i)
        if (g_core.priority[g_core.active_stack[i]] < threshold)
            threshold = g_core.priority[g_core.active_stack[i]];
    // BASEPRI can only tighten the threshold: with an active priority of 0x40, a BASEPRI of 0x50
    // changes nothing and 0x20 lowers it to 0x20.
    if (g_core.basepri != 0 && g_core.basepri < threshold)
        threshold = g_core.basepri;
    return threshold;
}

namespace {

// Device-interrupt bits (irq 0..34) of a mask, as NVIC register word `word` shows them.
uint32_t irq_word(uint64_t mask, uint32_t word)
{
    if (word > 1)
        return 0;
    const uint64_t irqs = mask >> kFirstDeviceIrq;
    // Word 1 has only three interrupts, 32 to 34, hence the mask 0x7; irq 33 shows up there as bit
    // 1.
    return static_cast<uint32_t>(irqs >> (32 * word)) & (word == 0 ? 0xFFFFFFFFu : 0x7u);
}

// ------------------------------------------------------------------ NVIC registers
class NvicDevice final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned width) override
    {
        if (offset >= 0x300 && offset < 0x300 + 240) {  // IP bytes
            uint32_t value = 0;
            // The lowest address goes into the lowest byte; irq_priority() gives 0 for bytes past
            // irq 34.
            for (unsigned b = 0; b < width; ++b)
                value |= uint32_t{irq_priority(offset - 0x300 + b)} << (8 * b);
            return value;
        }
        // The upper offset bits choose the register bank and the low seven the word in it: 0x104
        // is bank 0x100, word 1. The set and clear banks read back the same mask.
        const uint32_t word = (offset & 0x7Fu) / 4;
        switch (offset & ~0x7Fu) {
        case 0x000:
        case 0x080: return irq_word(g_core.enabled, word);
        case 0x100:
        case 0x180: return irq_word(g_core.pending, word);
        case 0x200: return irq_word(g_core.active, word);
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        if (offset >= 0x300 && offset < 0x300 + 240) {
            for (unsigned b = 0; b < width; ++b) {
                const uint32_t irq = offset - 0x300 + b;
                // A word written at irq 32 sets 32, 33 and 34, and its fourth byte is dropped.
                if (irq < 35)
                    g_core.priority[kFirstDeviceIrq + irq] = implemented(value >> (8 * b));
            }
            // A new priority can let a pending exception past the threshold without anything else
            // changing.
            request_service();
            return;
        }
        if (offset == 0xE00) {  // STIR
            if (value < 35)
                pend(kFirstDeviceIrq + static_cast<int>(value));
            return;
        }
        const uint32_t word = (offset & 0x7Fu) / 4;
        for (uint32_t n = 0; n < 32; ++n) {
            // Zero bits leave their interrupt alone, so firmware can set or clear one without
            // reading the others first.
            if (!(value & (1u << n)))
                continue;
            const uint32_t irq = word * 32 + n;
            // Offsets in a bank reach word 31, far past the 64-bit masks, so this check also keeps
            // bit() in range.
            if (irq >= 35)
                continue;
            const int e = kFirstDeviceIrq + static_cast<int>(irq);
            switch (offset & ~0x7Fu) {
            case 0x000: g_core.enabled |= bit(e); break;
            case 0x080: g_core.enabled &= ~bit(e); break;
            case 0x100: g_core.pending |= bit(e); break;
            case 0x180: g_core.pending &= ~bit(e); break;
            default: break;
            }
        }
        request_service();
    }

private:
    static uint8_t irq_priority(uint32_t irq) { return irq < 35 ? g_core.priority[kFirstDeviceIrq + irq] : 0; }
};

// ------------------------------------------------------------------ SCB registers
class ScbDevice final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned width) override
    {
        // One priority byte per exception from number 4: offset 0x18 is exception 4 and 0x23 is
        // exception 15, SysTick.
        if (offset >= 0x18 && offset < 0x24) {
            uint32_t value = 0;
            for (unsigned b = 0; b < width; ++b)
                value |= uint32_t{g_core.priority[4 + offset - 0x18 + b]} << (8 * b);
            return value;
        }
        switch (offset) {
        case 0x00: return 0x412FC230u;
        case 0x04: {
            uint32_t icsr = static_cast<uint32_t>(current_exception());
            if (g_core.pending & bit(kPendSV))
                icsr |= 1u << 28;
            if (g_core.pending & bit(kSysTick))
                icsr |= 1u << 26;
            return icsr;
        }
        case 0x08: return g_vtor;
        case 0x0C: return 0xFA050000u | aircr_prigroup_;
        case 0x10: return scr_;
        case 0x14: return g_ccr;
        case 0x24: return g_shcsr;
        default: return 0;
        }
    }

    // Leaves g_vtor alone; reset_core() clears it.
    void reset()
    {
        aircr_prigroup_ = 0;
        scr_ = 0;
        g_ccr = kCcrReset;
        g_shcsr = 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        if (offset >= 0x18 && offset < 0x24) {
            for (unsigned b = 0; b < width; ++b)
                g_core.priority[4 + offset - 0x18 + b] = implemented(value >> (8 * b));
            request_service();
            return;
        }
        switch (offset) {
        // The clear bits are tested after the set bits, so a write with both leaves the exception
        // not pending.
        case 0x04:
            if (value & (1u << 28))
                pend(kPendSV);
            if (value & (1u << 27))
                unpend(kPendSV);
            if (value & (1u << 26))
                pend(kSysTick);
            if (value & (1u << 25))
                unpend(kSysTick);
            break;
        case 0x08: g_vtor = value & 0x3FFFFF80u; break;
        case 0x0C:
            // Without this key in the upper half the write is ignored and the old grouping stays.
            if ((value >> 16) == 0x05FA)
                aircr_prigroup_ = value & 0x700u;
            break;
        case 0x10: scr_ = value & 0x16u; break;
        // NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN.
        case 0x14: g_ccr = value & 0x31Bu; break;
        // The fault handlers' enables; the active and pended bits are not modelled.
        case 0x24: g_shcsr = value & kShcsrEnables; break;
        default: break;
        }
    }

private:
    uint32_t aircr_prigroup_ = 0;
    uint32_t scr_ = 0;
};

// ------------------------------------------------------------------ SysTick
class SysTickDevice final : public BusDevice {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x0: {
            uint32_t ctrl = ctrl_;
            if (countflag_)
                ctrl |= 1u << 16;
            // Reading CTRL has a side effect: the flag is reported once, then stays clear until
            // the next wrap.
            countflag_ = false;
            return ctrl;
        }
        case 0x4: return load_;
        case 0x8: return current_value();
        case 0xC: return 0x000F423Fu;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x0:
            ctrl_ = value & 0x7u;
            restart();
            break;
        case 0x4: load_ = value & 0xFFFFFFu; break;
        case 0x8:
            countflag_ = false;
            restart();
            break;
        default: break;
        }
    }

    // Empty unless the counter runs with its interrupt enabled; otherwise the cycle at which that
    // state began.
    std::optional<uint64_t> interrupting_since() const
    {
        return interrupting_ ? std::optional<uint64_t>(interrupting_since_) : std::nullopt;
    }

    void reset()
    {
        // A wrap scheduled before the reset would otherwise still fire and count on the cleared
        // registers.
        cancel(wrap_);
        wrap_ = 0;
        interrupting_ = false;
        ctrl_ = 0x4;
        load_ = 0;
        countflag_ = false;
        loaded_at_ = 0;
    }

private:
    // A LOAD of zero counts as stopped, even with the enable bit set.
    bool running() const { return (ctrl_ & 1u) && load_ != 0; }

    uint32_t current_value() const
    {
        if (!running())
            return 0;
        // The modulo covers a wrap whose event has not fired yet. With LOAD 99 loaded at cycle
        // 1000, cycle 1150 gives 150 % 100 = 50 elapsed and a value of 49.
        const uint64_t elapsed = (g_clock.now - loaded_at_) % (uint64_t{load_} + 1);
        return static_cast<uint32_t>(load_ - elapsed);
    }

    // Writing VAL or CTRL reloads the counter; it wraps every LOAD + 1 cycles.
    void restart()
    {
        // Each wrap schedules the next, so without the cancel a restart would leave two chains
        // running.
        cancel(wrap_);
        wrap_ = 0;
        const bool interrupting = running() && (ctrl_ & 2u);
        // Only the change into this state is stamped; restarting a counter that already interrupts
        // keeps the earlier cycle.
        if (interrupting && !interrupting_)
            interrupting_since_ = g_clock.now;
        interrupting_ = interrupting;
        if (!running())
            return;
        loaded_at_ = g_clock.now;
        schedule_wrap();
    }

    void schedule_wrap()
    {
        wrap_ = schedule_at(loaded_at_ + load_ + 1, [this] {
            // Advances by a full period instead of taking the current time, so a late event causes
            // no drift: with LOAD 99 from cycle 1000, wraps fall at 1100, 1200 and so on.
            loaded_at_ += uint64_t{load_} + 1;
            countflag_ = true;
            if (ctrl_ & 2u)
                pend(kSysTick);
            schedule_wrap();
        });
    }

    uint32_t ctrl_ = 0x4;
    uint32_t load_ = 0;
    bool countflag_ = false;
    uint64_t loaded_at_ = 0;
    EventId wrap_ = 0;
    bool interrupting_ = false;  // counting with TICKINT
    uint64_t interrupting_since_ = 0;
};

NvicDevice g_nvic;
ScbDevice g_scb;
SysTickDevice g_systick;

// Every exception inactive and not pending, every priority 0, the table at 0, no mask; what
// the core counts since power-up stays.
void reset_core(reset::Cause)
{
    // Starting from defaults means a field added to Core is cleared by a reset unless it is copied
    // here.
    Core fresh;
    std::copy(std::begin(g_core.recent), std::end(g_core.recent), std::begin(fresh.recent));
    // Must travel with `recent`, since it gives both the next slot and the number of valid
    // entries.
    fresh.taken = g_core.taken;
    std::copy(std::begin(g_core.taken_by_exception), std::end(g_core.taken_by_exception),
              std::begin(fresh.taken_by_exception));
    g_core = fresh;
    g_vtor = 0;
    g_scb.reset();
    g_systick.reset();
}

}  // namespace

// The line is a level, `pending` a latch: dropping the line does not withdraw a request already
// pending. While the handler is active a raised line is only noted, and deactivate() pends it
// again if it is still held.
void set_irq_line(int irq, bool asserted)
{
    const uint64_t b = bit(kFirstDeviceIrq + irq);
    if (!asserted) {
        g_core.line &= ~b;
        return;
    }
    g_core.line |= b;
    if (!(g_core.active & b) && !(g_core.pending & b)) {
        g_core.pending |= b;
        request_service();
    }
}

// Latches even a disabled or active exception; next_exception() passes over it until it is enabled
// and no longer active.
void pend(int exception)
{
    g_core.pending |= bit(exception);
    request_service();
}

void unpend(int exception) { g_core.pending &= ~bit(exception); }
bool is_pending(int exception) { return g_core.pending & bit(exception); }
bool is_enabled_irq(int irq) { return g_core.enabled & bit(kFirstDeviceIrq + irq); }
bool is_active(int exception) { return g_core.active & bit(exception); }

uint8_t basepri() { return g_core.basepri; }

namespace {

// Remembers when and where a mask first went up. Raised at cycle 100 and again at 150, it keeps
// 100; lowering it clears only the flag.
void note_mask(MaskUp& mask, bool up, uint64_t site)
{
    if (up && !mask.up)
        mask = {true, g_clock.now, site};
    else if (!up)
        mask.up = false;
}

uint64_t caller_site(const void* return_address) { return reinterpret_cast<uintptr_t>(return_address); }

}  // namespace

// Must not be inlined: the return address would then be that of an outer function, not of the code
// that set the mask.
[[gnu::noinline]] void set_basepri(uint8_t value) { set_basepri(value, caller_site(__builtin_return_address(0))); }

void set_basepri(uint8_t value, uint64_t site)
{
    // Values 1 to 7 lose all their bits here and so lift the mask.
    const uint8_t masked = implemented(value);
    note_mask(g_core.basepri_up, masked != 0, site);
    // A larger number holds back less, so going from 0x40 to 0x50 is a drop, while going from 0 to
    // 0x50 is a raise.
    const bool dropped = masked == 0 || (g_core.basepri != 0 && masked > g_core.basepri);
    g_core.basepri = masked;
    // The mask dropped and something waits: a held-back exception may run now.
    if (dropped && (g_core.pending & ~g_core.active & (g_core.enabled | kCoreExceptions)))
        request_service();
}

bool primask() { return g_core.primask; }

[[gnu::noinline]] void set_primask(bool masked) { set_primask(masked, caller_site(__builtin_return_address(0))); }

void set_primask(bool masked, uint64_t site)
{
    note_mask(g_core.primask_up, masked, site);
    const bool dropped = g_core.primask && !masked;
    g_core.primask = masked;
    if (dropped)
        request_service();
}

MaskUp primask_up() { return g_core.primask_up; }
MaskUp basepri_up() { return g_core.basepri_up; }

std::optional<uint64_t> systick_interrupting_since() { return g_systick.interrupting_since(); }

// Gives 0 for a number out of range and for an exception not taken since the last reset.
uint64_t last_taken(int exception)
{
    return exception > 0 && exception < kExceptionCount ? g_core.last_taken[exception] : 0;
}

uint8_t priority(int exception) { return exception > 0 && exception < kExceptionCount ? g_core.priority[exception] : 0; }

uint32_t vector_table() { return g_vtor; }

uint32_t ccr() { return g_ccr; }

uint32_t shcsr() { return g_shcsr; }

int current_exception() { return g_core.depth ? g_core.active_stack[g_core.depth - 1] : 0; }

// Ignores priorities and masks, so it can be true while next_exception() returns 0.
bool any_pending() { return (g_core.pending & ~g_core.active & (g_core.enabled | kCoreExceptions)) != 0; }

int next_exception()
{
    // An active exception is left out, so it cannot preempt itself; pended again, it waits for its
    // own return.
    uint64_t candidates = g_core.pending & ~g_core.active & (g_core.enabled | kCoreExceptions);
    if (!candidates)
        return 0;
    int best = execution_threshold();
    int chosen = 0;
    while (candidates) {  // ascending numbers: among equal priorities the lowest wins
        const int e = __builtin_ctzll(candidates);
        candidates &= candidates - 1;
        // Strictly below, so equal priority does not preempt: while 0x40 is active, a pending 0x40
        // waits and 0x38 is chosen.
        if (g_core.priority[e] < best) {
            best = g_core.priority[e];
            chosen = e;
        }
    }
    return chosen;
}

void activate(int exception)
{
    // Cleared on entry, so that a request arriving while the handler runs is kept for another run.
    g_core.pending &= ~bit(exception);
    g_core.active |= bit(exception);
    // Fits because next_exception() does not offer an active exception, so a number taken through
    // it is on the stack at most once.
    g_core.active_stack[g_core.depth++] = exception;
    g_core.recent[g_core.taken++ % std::size(g_core.recent)] = {g_clock.now, exception};
    ++g_core.taken_by_exception[exception];
    g_core.last_taken[exception] = g_clock.now;
}

void deactivate(int exception)
{
    // Handlers can end out of order across contexts, so the entry may be in the middle. Removing
    // 14 from 15, 14, 21 leaves 15, 21, with the order of the rest kept.
    for (int i = g_core.depth - 1; i >= 0; --i) {
        if (g_core.active_stack[i] != exception)
            continue;
        for (int j = i; j + 1 < g_core.depth; ++j)
            g_core.active_stack[j] = g_core.active_stack[j + 1];
        --g_core.depth;
        break;
    }
    g_core.active &= ~bit(exception);
    if (is_device(exception) && (g_core.line & bit(exception)))
        g_core.pending |= bit(exception);  // a request still held enters again
    if (g_core.pending & ~g_core.active & (g_core.enabled | kCoreExceptions))
        request_service();  // what the returning exception held back may run now
}

std::vector<TakenException> recent_exceptions()
{
    std::vector<TakenException> out;
    // Returned oldest first. After ten exceptions, 8 are kept and i runs from 2 to 9, reading
    // slots 2 to 7 and then 0 and 1.
    const unsigned kept = std::min<unsigned>(g_core.taken, std::size(g_core.recent));
    for (unsigned i = g_core.taken - kept; i < g_core.taken; ++i)
        out.push_back(g_core.recent[i % std::size(g_core.recent)]);
    return out;
}

uint64_t times_taken(int exception)
{
    return exception > 0 && exception < kExceptionCount ? g_core.taken_by_exception[exception] : 0;
}

const char* exception_name(int exception)
{
    static const char* const kCore[16] = {"thread", "Reset", "NMI", "HardFault", "MemManage", "BusFault",
                                          "UsageFault", "reserved", "reserved", "reserved", "reserved",
                                          "SVCall", "DebugMon", "reserved", "PendSV", "SysTick"};
    static const char* const kDevices[35] = {
        "WDT", "TIMER0", "TIMER1", "TIMER2", "TIMER3", "UART0", "UART1", "UART2", "UART3",
        "PWM1", "I2C0", "I2C1", "I2C2", "SPI", "SSP0", "SSP1", "PLL0", "RTC", "EINT0", "EINT1",
        "EINT2", "EINT3", "ADC", "BOD", "USB", "CAN", "GPDMA", "I2S", "ENET", "RIT", "MCPWM",
        "QEI", "PLL1", "USBACT", "CANACT"};
    if (exception >= 0 && exception < kFirstDeviceIrq)
        return kCore[exception];
    if (exception < kExceptionCount)
        return kDevices[exception - kFirstDeviceIrq];
    return "unknown";
}

// Returns false when nothing may run now. Handlers run on the caller's stack and can nest, because
// a sim point inside one may take a more urgent exception.
bool take_one()
{
    const int chosen = next_exception();
    if (!chosen)
        return false;
    const Handler handler = host_vector(chosen);
    if (!handler)
        fatal("no handler for exception", static_cast<uint32_t>(chosen));
    // Must come before point(), which may call service(): the threshold then already includes this
    // exception, so only a more urgent one gets in ahead of its handler.
    activate(chosen);
    point(cost::kExceptionEntryExit);
    handler();
    // The handler may have been left by a context switch and finished in another
    // context; what returns here is the innermost exception of this context.
    if (g_core.depth > 0)
        deactivate(g_core.active_stack[g_core.depth - 1]);
    return true;
}

// Ends every active exception at once. A context starting on a fresh stack has no take_one() frame
// to deactivate them, and left active they would keep holding back exceptions of equal or lower
// urgency.
void return_to_new_context()
{
    while (g_core.depth > 0) {
        const int done = g_core.active_stack[--g_core.depth];
        g_core.active &= ~bit(done);
    }
}

// attach() appends without checking for duplicates, so call this once. The order of the attaches
// does not matter, because the bus picks the smallest region that holds an address.
void install_core_devices()
{
    attach(0xE000E100u, 0xE04, &g_nvic);
    attach(0xE000ED00u, 0x40, &g_scb);
    attach(0xE000E010u, 0x10, &g_systick);
    reset::on_reset(reset_core);
}

}  // namespace sim::cpu

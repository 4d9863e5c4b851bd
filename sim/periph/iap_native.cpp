#include "sim/periph/iap_native.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/context.h"
#include "sim/core/cpu.h"
#include "sim/core/fault.h"
#include "sim/core/firmware_data.h"
#include "sim/periph/flash.h"

namespace sim::iap {
namespace {

// The cost of entering the ROM and returning, as a call and a return of a few instructions.
constexpr uint32_t kCallCycles = 40;

// The host address in `spans` whose low bits are `address`, with room for `size` bytes; the
// bits above `kept` bits are the span's own. Null when none has it.
const char* widened(const std::vector<firmware_data::Span>& spans, uint32_t address, int kept, size_t size)
{
    const uintptr_t lost = uintptr_t{1} << (32 - kept);
    for (const firmware_data::Span& s : spans)
        for (const char* edge : {s.begin, s.end - 1})
            for (uintptr_t high = 0; high < lost; ++high) {
                const uintptr_t upper = reinterpret_cast<uintptr_t>(edge) & ~uintptr_t{0xFFFFFFFFu};
                const char* p = reinterpret_cast<const char*>(upper | high << kept | address);
                // Past the span's end is not in it (the difference would wrap to a size).
                if (p >= s.begin && p < s.end && size <= static_cast<size_t>(s.end - p))
                    return p;
            }
    return nullptr;
}

class HostRam final : public flash::Ram {
public:
    bool read(uint32_t address, uint8_t* out, uint32_t size) override
    {
        std::vector<firmware_data::Span> spans = firmware_data::spans();
        if (const Context* c = context_current(); context_stack_bottom(c)) {
            const char* bottom = static_cast<const char*>(context_stack_bottom(c));
            spans.push_back({bottom, bottom + context_stack_size(c)});
        }
        const char* p = widened(spans, address, 32, size);
        if (p)
            memcpy(out, p, size);
        return p != nullptr;
    }
};

using Handler = void (*)();

// VTOR keeps bits 29:7 of the table's address.
constexpr int kVtorBits = 30;

// The firmware's table in RAM at VTOR, or nullptr for the image's own at the start of flash
// (VTOR 0, its value from reset and the one the firmware restores). Natively VTOR holds bits
// 29:7 of a host address, which fall below the flash's size in one run of some two thousand:
// a table the firmware moved is told by where it lies, not by that value.
const char* firmware_table()
{
    const uint32_t vtor = cpu::vector_table();
    if (vtor == 0u)
        return nullptr;
    return widened(firmware_data::spans(), vtor, kVtorBits, sizeof(Handler) * cpu::kExceptionCount);
}

// Enters `exception` through the firmware's table at VTOR, out of flash, and runs its
// handler to the end (the handlers bound for a call never switch tasks).
void take_from_table(int exception)
{
    const uint32_t vtor = cpu::vector_table();
    const char* table = firmware_table();
    if (!table) {
        raise_fault(std::string(cpu::exception_name(exception)) + " (exception " + std::to_string(exception) +
                        ") taken while flash is busy: VTOR points at no table of the firmware",
                    vtor);
        return;
    }
    Handler handler = nullptr;
    memcpy(&handler, table + sizeof(Handler) * static_cast<size_t>(exception), sizeof handler);
    if (!handler) {
        raise_fault(std::string(cpu::exception_name(exception)) + " (exception " + std::to_string(exception) +
                        ") taken while flash is busy: its entry in the firmware's table is empty",
                    vtor + 4u * static_cast<uint32_t>(exception));
        return;
    }
    cpu::activate(exception);
    point(cost::kExceptionEntryExit);
    handler();
    cpu::deactivate(exception);
}

}  // namespace

void native_call(const uint32_t command[5], uint32_t result[5])
{
    point(kCallCycles);
    HostRam ram;
    const uint64_t until = g_clock.now + flash::call(command, result, ram);
    // While the ROM works the wait holds exceptions back, so that each is looked at before
    // it is entered: one whose vector cannot be read now is the fault.
    const bool held_by_caller = cpu::primask();
    cpu::set_primask(true);
    while (g_clock.now < until) {
        const uint64_t next = std::min(until, g_clock.due);
        if (next > g_clock.now)
            g_clock.now = next;
        service();
        if (held_by_caller)
            continue;
        cpu::set_primask(false);
        while (const int exception = cpu::next_exception()) {
            if (!flash::busy()) {
                service();  // flash is done: the handlers are found as always
                break;
            }
            // Moved: a fault leaves this stack for good, with nothing of its own on it.
            if (firmware_table() == nullptr)
                if (std::string fault = flash::entry_fault(exception); !fault.empty())
                    raise_fault(std::move(fault), cpu::vector_table() + 4u * static_cast<uint32_t>(exception));
            take_from_table(exception);
        }
        cpu::set_primask(true);
        service();  // the mask's drop asked for the slow path at once: the due time again
    }
    cpu::set_primask(held_by_caller);
}

}  // namespace sim::iap

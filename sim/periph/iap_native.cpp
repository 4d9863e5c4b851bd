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

class HostRam final : public flash::Ram {
public:
    bool read(uint32_t address, uint8_t* out, uint32_t size) override
    {
        std::vector<firmware_data::Span> spans = firmware_data::spans();
        if (const Context* c = context_current(); context_stack_bottom(c)) {
            const char* bottom = static_cast<const char*>(context_stack_bottom(c));
            spans.push_back({bottom, bottom + context_stack_size(c)});
        }
        for (const firmware_data::Span& s : spans)
            for (const char* edge : {s.begin, s.end - 1}) {
                const uintptr_t upper = reinterpret_cast<uintptr_t>(edge) & ~uintptr_t{0xFFFFFFFFu};
                const char* p = reinterpret_cast<const char*>(upper | address);
                if (p >= s.begin && size <= static_cast<size_t>(s.end - p)) {
                    memcpy(out, p, size);
                    return true;
                }
            }
        return false;
    }
};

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
        if (const int exception = cpu::next_exception()) {
            // Moved: a fault leaves this stack for good, with nothing of its own on it.
            if (std::string fault = flash::entry_fault(exception); !fault.empty())
                raise_fault(std::move(fault), cpu::vector_table() + 4u * static_cast<uint32_t>(exception));
            service();  // the vector table lies elsewhere, or flash is done
        }
        cpu::set_primask(true);
    }
    cpu::set_primask(held_by_caller);
}

}  // namespace sim::iap

/*
 * Keeps one process-wide record of the first fault, the engine's stop hook and its account
 * functions, and formats faults as text. Raising a fault stores it, then passes the stored copy to
 * the hook, which can add to it before a report is built. Nothing here clears the fault once set.
 */
#include "sim/core/fault.h"

#include <stdio.h>

#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/host_stack.h"

namespace sim {
namespace {

struct Faults {
    std::optional<Fault> first;
    FaultStop stop = nullptr;
    // Captureless lambdas, since the account holds plain function pointers.
    EngineAccount account{[] { return "  native engine, host call stack:\n" + host_stack(); },
                          [](uint64_t address) { return host_symbol(reinterpret_cast<const void*>(address)); }};
};

Faults g_faults;

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string seconds(uint64_t cycle)
{
    // A cycle count equal to kCoreHz prints as "1.000000 s".
    char text[32];
    snprintf(text, sizeof text, "%.6f s", static_cast<double>(cycle) / static_cast<double>(kCoreHz));
    return text;
}

}  // namespace

void raise_fault(std::string cause, std::optional<uint32_t> address)
{
    if (!g_faults.first)
        g_faults.first = Fault{std::move(cause), address, g_clock.now, {}};
    // A later fault hands the hook the first one again; with no hook set, the call just returns to
    // its caller.
    if (g_faults.stop)
        g_faults.stop(*g_faults.first);
}

const Fault* current_fault() { return g_faults.first ? &*g_faults.first : nullptr; }

void set_fault_stop(FaultStop stop) { g_faults.stop = stop; }

void set_engine_account(EngineAccount account) { g_faults.account = account; }

const EngineAccount& engine_account() { return g_faults.account; }

std::string fault_report(const Fault& fault)
{
    std::string out = "fault at " + seconds(fault.cycle) + ": " + fault.cause + "\n";
    if (fault.address)
        out += "  address " + hex(*fault.address) + "\n";
    // Appended as it stands, so a non-empty account must end its own last line.
    out += fault.where;
    out += "  last exceptions taken:";
    const auto recent = cpu::recent_exceptions();
    if (recent.empty())
        out += " none";
    for (const auto& taken : recent)
        out += std::string(" ") + cpu::exception_name(taken.exception) + " (" + std::to_string(taken.exception) +
               ") at " + seconds(taken.cycle) + ";";
    out += "\n";
    return out;
}

}  // namespace sim

// Faults of a run: the firmware did what the board cannot serve (an access to an address
// no model serves, an undefined instruction, a fault handler reached, a bad exception
// return). Whatever executes the firmware stops at once and hands back to the harness,
// which ends the run with the report (corvane-sim: exit status 3). A fault is never
// passed over: the firmware is not resumed after it.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace sim {

struct Fault {
    std::string cause;
    std::optional<uint32_t> address;  // the address accessed, when an access faulted
    uint64_t cycle = 0;
    std::string where;  // the engine's account: registers as symbols, or the host stack
};

// Records the fault and stops the engine that runs the firmware. The first fault of a
// run is the one reported.
void raise_fault(std::string cause, std::optional<uint32_t> address = std::nullopt);
const Fault* current_fault();

// What an engine does when a fault is raised: fill in `where`, then stop. The native
// engine's default leaves the firmware's context for good.
using FaultStop = void (*)(Fault& fault);
void set_fault_stop(FaultStop stop);

// What the engine that runs the firmware tells reports other than a fault's own: where the
// core is now (registers as symbols, or the host's call stack), and the name of a code
// address it gave the core model (where a mask went up, cpu.h). The native engine's by default.
struct EngineAccount {
    std::string (*where)();
    std::string (*code)(uint64_t address);
};
void set_engine_account(EngineAccount account);
const EngineAccount& engine_account();

// The report: cause, time, address, the engine's account, the last exceptions taken.
std::string fault_report(const Fault& fault);

}  // namespace sim

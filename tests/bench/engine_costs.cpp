// The same work on both engines, in simulated cycles: the native build's cost model
// against the board image's instruction counts (the better estimate of the board).
//
//   engine_costs                   the native build
//   engine_costs --image FILE.elf  the board image on the emulated engine
//
// Figures: cycles per yield of the idle panel, per turn of both tasks (one yield each),
// the door contact to the alarm output, and the alarm e-mail from "Alarma Activada" to
// its result line.
#include <stdio.h>
#include <string.h>

#include <string>

#include "sim/board/devices.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/emu/engine.h"

namespace {

constexpr uint64_t kIdleFrom = sim::cycles_from_ms(11'000);
constexpr uint64_t kIdleTo = sim::cycles_from_ms(12'000);
constexpr uint64_t kDoorOpens = sim::cycles_from_ms(12'000);
constexpr uint64_t kEnd = sim::cycles_from_ms(16'000);

uint64_t console_time(const char* text)
{
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Console && r.text.find(text) != std::string::npos)
            return r.cycle;
    return 0;
}

uint64_t pad_high_after(const char* pad, uint64_t after)
{
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && r.name == pad && r.level == 1 && r.cycle >= after)
            return r.cycle;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::power_up();
    const bool emulated = argc > 2 && strcmp(argv[1], "--image") == 0;
    if (emulated) {
        std::string error;
        if (!sim::emu::boot_image(argv[2], {}, error)) {
            fprintf(stderr, "engine_costs: %s\n", error.c_str());
            return 2;
        }
    } else {
        sim::boot();
    }
    sim::schedule_at(kDoorOpens, [] { sim::devices::door(true); });
    sim::run_until(kIdleFrom);
    const uint64_t switches_before = sim::cpu::times_taken(sim::cpu::kPendSV);
    sim::run_until(kIdleTo);
    const uint64_t switches = sim::cpu::times_taken(sim::cpu::kPendSV) - switches_before;
    sim::run_until(kEnd);
    if (const sim::Fault* fault = sim::current_fault()) {
        fprintf(stderr, "engine_costs: %s", sim::fault_report(*fault).c_str());
        return 3;
    }
    const double per_yield = static_cast<double>(kIdleTo - kIdleFrom) / static_cast<double>(switches);
    const uint64_t alarm = console_time("Alarma Activada");
    const uint64_t sent = console_time("E-mail de alarma");
    const uint64_t output = pad_high_after("P0.7", kDoorOpens);
    printf("%s engine: %.0f cycles per yield, %.0f cycles per turn of both tasks, door to alarm output "
           "%.0f us, alarm e-mail %.1f ms\n",
           emulated ? "emulated" : "native", per_yield, 2 * per_yield,
           output ? sim::us_from_cycles(output - kDoorOpens) : 0.0,
           alarm && sent ? sim::us_from_cycles(sent - alarm) / 1000.0 : 0.0);
    return 0;
}

// corvane-sim's scenario parser on any text, and the expectations' checker on what it
// accepts. A refusal names a line of the text in a short message without a control byte;
// an accepted scenario is one the board can play: times in order and within reach,
// Wiegand pulses shorter than their interval, no press during a held one, windows that
// close by the end.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/devices.h"
#include "sim/board/trace.h"
#include "sim/program/expectations.h"
#include "sim/program/scenario.h"
#include "sim/program/vcd.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace sim::program;

// The longest message: the expect usage with three cut words.
constexpr size_t kLongestMessage = 600;

void check_refusal(std::string_view text, const ParseError& error)
{
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(error.line >= 1 && static_cast<size_t>(error.line) <= lines);
    FUZZ_CHECK(!error.message.empty() && error.message.size() <= kLongestMessage);
    for (const char c : error.message) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    }
}

// A run of the board that the checker judges: a few console lines, pads and an e-mail.
const std::vector<sim::trace::Record>& sample_run()
{
    using sim::trace::Kind;
    static const std::vector<sim::trace::Record> records = {
        {1'000'000'000, Kind::Console, "", 0, "\nLOG_INFO: Reposo\r", {}, {}, {}},
        {1'500'000'000, Kind::Pin, "P0.7", 1, {}, {}, {}, {}},
        {1'500'000'100, Kind::Console, "", 0, "\nLOG_INFO: Alarma Activada\r\nsecond line\r", {}, {}, {}},
        {1'600'000'000, Kind::Email, "", 0, "body\r\n", "a@b", "c@d", "ALARMA"},
    };
    return records;
}

void check_scenario(const Scenario& s)
{
    uint64_t last = 0;
    for (const Action& a : s.actions) {
        FUZZ_CHECK(a.cycle >= last && a.cycle <= kLastCycle);
        FUZZ_CHECK(parse_time(format_time(a.cycle)) == a.cycle);
        last = a.cycle;
    }
    for (size_t i = 0; i + 1 < s.actions.size(); ++i)
        FUZZ_CHECK(s.actions[i].verb != Verb::End);
    const bool ended = !s.actions.empty() && s.actions.back().verb == Verb::End;
    const uint64_t stop = s.stop_cycle();
    FUZZ_CHECK(s.actions.empty() || stop >= s.actions.back().cycle);

    uint64_t released = 0;
    for (const Action& a : s.actions) {
        if (a.verb != Verb::Button)
            continue;
        FUZZ_CHECK(a.cycle >= released);
        released = a.cycle + sim::devices::button_press_cycles(a.value, a.release_bounce);
    }

    const sim::devices::WiegandTiming defaults;
    FUZZ_CHECK(s.wiegand_width_cycles.value_or(defaults.width_cycles) <
               s.wiegand_interval_cycles.value_or(defaults.interval_cycles));

    uint64_t previous = 0;
    for (const Expectation& e : s.expectations) {
        FUZZ_CHECK(e.cycle >= previous && e.cycle <= kLastCycle);
        previous = e.cycle;
        if (e.within_cycles) {
            FUZZ_CHECK(*e.within_cycles <= kLastCycle - e.cycle);
            FUZZ_CHECK(!ended || e.cycle + *e.within_cycles <= stop);
        }
        FUZZ_CHECK(ended ? e.cycle <= stop : e.cycle < stop);
    }

    const std::vector<int> levels(observed_pads().size(), 1);
    for (const uint64_t end : {uint64_t{0}, uint64_t{1'550'000'000}, stop}) {
        const ExpectationReport report = check_expectations(s.expectations, levels, sample_run(), end);
        FUZZ_CHECK(report.failures.size() + report.unchecked <= s.expectations.size());
        for (const FailedExpectation& f : report.failures) {
            FUZZ_CHECK(f.line >= 1);
            for (const char c : f.message)
                FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ParseResult r = parse_scenario(text);
    if (r.error)
        check_refusal(text, *r.error);
    else
        check_scenario(r.scenario);
    return 0;
}

/*
 * Turns the simulator's trace into answers for the tests, and starts and advances the firmware
 * that fills it. The console queries all go through one function that rebuilds the messages from
 * the trace on each call, so a result is a snapshot and must be fetched again after time has
 * passed. Waiting alternates such a query with a slice of simulated time. A scenario or start-up
 * that fails aborts the whole test program.
 */
#include "tests/panel/panel_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/program/runner.h"
#include "sim/program/scenario.h"

namespace panel {
namespace {

const std::string kPrefix = "\nLOG_INFO: ";
const std::string kModuleReport = "LOG WiFly:";

}  // namespace

std::vector<Line> console_lines()
{
    // The trace starts a record at every LF; a message whose text holds LFs (a module
    // reply) spans several records, so lines are cut at the log prefix instead.
    std::vector<Line> lines;
    for (const auto& r : sim::trace::records()) {
        if (r.kind != sim::trace::Kind::Console)
            continue;
        // rfind at position 0 is a starts-with test. "\nLOG_INFO: Reposo\r" opens the line
        // "Reposo\r"; a following "\nabc" is joined to it, LF included. Output before the first
        // prefix forms a line of its own, uncut.
        if (r.text.rfind(kPrefix, 0) == 0)
            lines.push_back({r.cycle, r.text.substr(kPrefix.size())});
        else if (lines.empty())
            lines.push_back({r.cycle, r.text});
        else
            lines.back().text += r.text;
    }
    return lines;
}

std::vector<std::string> app_lines(size_t from)
{
    std::vector<std::string> out;
    const auto lines = console_lines();
    // `from` counts unfiltered console lines, so a value from line_count() fits here, but a
    // position in this result does not.
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].text.rfind(kModuleReport, 0) != 0)
            out.push_back(lines[i].text);
    return out;
}

size_t line_count() { return console_lines().size(); }

size_t index_of(const std::string& text)
{
    const auto lines = console_lines();
    size_t i = 0;
    while (i < lines.size() && lines[i].text != text)
        ++i;
    return i;
}

size_t count_line(const std::string& text, size_t from)
{
    size_t n = 0;
    const auto lines = console_lines();
    for (size_t i = from; i < lines.size(); ++i)
        n += lines[i].text == text;
    return n;
}

bool run_until(const std::function<bool()>& done, uint64_t limit, uint64_t step)
{
    const uint64_t end = sim::now() + limit;
    while (!done()) {
        // Tested after `done`, so a condition met on the last step still counts. Time moves in
        // whole steps: a limit of 250,000 with steps of 100,000 gives up at 300,000.
        if (sim::now() >= end)
            return false;
        sim::run_for(step);
    }
    return true;
}

bool wait_line(const std::string& text, uint64_t limit, size_t from)
{
    return run_until([&] { return count_line(text, from) > 0; }, limit);
}

void start()
{
    sim::boot();
    if (!wait_line("Reposo\r", sim::cycles_from_s(20))) {
        fprintf(stderr, "the panel did not reach its first supervision turn\n");
        abort();
    }
}

uint64_t play(const std::string& scenario)
{
    const sim::program::ParseResult parsed = sim::program::parse_scenario(scenario);
    if (parsed.error) {
        fprintf(stderr, "scenario line %d: %s\n", parsed.error->line, parsed.error->message.c_str());
        abort();
    }
    // The scenario's events are queued between power-up and boot, before the firmware runs. The
    // caller still has to run to the returned cycle.
    sim::power_up();
    sim::program::schedule_scenario(parsed.scenario);
    sim::boot();
    return parsed.scenario.stop_cycle();
}

std::vector<sim::trace::Record> pin_changes(const std::string& name, uint64_t from)
{
    std::vector<sim::trace::Record> out;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && r.name == name && r.cycle >= from)
            out.push_back(r);
    return out;
}

uint64_t first_uart3_tx(uint64_t from)
{
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == "tx" && r.cycle >= from)
            return r.cycle;
    return UINT64_MAX;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

}  // namespace panel

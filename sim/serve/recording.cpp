/*
 * Turns a live run into a scenario file that can be replayed. The constructor keeps the starting
 * scenario's set lines and timed inputs, add() checks and keeps lines from the page, and
 * scenario_file() merges both and derives expect lines from the trace records. The helpers append
 * timed lines to one shared list, starting from the first page input, and the list is sorted once
 * at the end.
 */
#include "sim/serve/recording.h"

#include <algorithm>

#include "sim/board/observation.h"
#include "sim/board/trace_redaction.h"
#include "sim/core/clock.h"
#include "sim/program/expectations.h"

namespace sim::serve {
namespace {

using sim::program::format_time;
using sim::trace::Kind;
using sim::trace::Record;

// How far the expectations reach around what the live run showed: a replay on the other
// engine runs the same firmware, its instructions timed, so its lines and e-mails come at
// times a few milliseconds off, never seconds.
constexpr uint64_t kConsoleSlack = sim::cycles_from_ms(1000);
constexpr uint64_t kEmailSlack = sim::cycles_from_s(3);
// A pad's level is expected where it held for this long, a quarter of it after the change.
constexpr uint64_t kPadSteady = sim::cycles_from_ms(500);
// The count of e-mails is expected this long after the last one.
constexpr uint64_t kEmailCountAfter = sim::cycles_from_s(2);
constexpr uint64_t kEndStep = sim::cycles_from_ms(100);
// The expect lines' times are whole milliseconds: the live run's own are not worth reading.
constexpr uint64_t kTimeStep = sim::cycles_from_ms(1);

// With a step of 1 ms, 12.3456 s goes down to 12.345 s here and up to 12.346 s in up_to_step(); a
// time already on a step stays as it is in both.
uint64_t down_to_step(uint64_t cycle) { return cycle / kTimeStep * kTimeStep; }
uint64_t up_to_step(uint64_t cycle) { return (cycle + kTimeStep - 1) / kTimeStep * kTimeStep; }

// `text` as a quoted text of an expect line that matches it. A known secret (hidden as
// "***") becomes a wildcard: the file never holds it, and the replay's text still matches.
std::string pattern_of(std::string_view text)
{
    const std::string hidden = sim::trace::known_secrets().hide(text);
    std::string out = "\"";
    bool in_break = false;
    for (size_t i = 0; i < hidden.size(); ++i) {
        const char c = hidden[i];
        if (c == '\r' || c == '\n') {  // a line break of an e-mail's body: any text
            // A run of line break characters gives one wildcard: "a\r\n\r\nb" becomes "a*b".
            if (!in_break)
                out += '*';
            in_break = true;
            continue;
        }
        in_break = false;
        if (hidden.compare(i, 3, "***") == 0) {
            out += '*';
            i += 2;
        } else if (c == '"' || c == '\\' || c == '*') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string body_of(const Record& email)
{
    std::string body = email.text;
    // Just one closing line break is cut; left in, it would put a wildcard at the end of the
    // pattern.
    if (body.ends_with("\r\n"))
        body.resize(body.size() - 2);
    return body;
}

struct TimedLine {
    uint64_t cycle;
    std::string text;
};

void add_console_expectations(const std::vector<Record>& records, uint64_t first, std::vector<TimedLine>& lines)
{
    // The latest log message may still be coming: its lines are not expected, whole or not.
    const auto latest = std::find_if(records.rbegin(), records.rend(), [](const Record& r) {
        return r.kind == Kind::Console;
    });
    const uint64_t still_open = latest == records.rend() ? UINT64_MAX : latest->cycle;
    for (const auto& line : sim::program::console_lines(records)) {
        if (line.cycle < first || line.cycle >= still_open)
            continue;
        // The test keeps the unsigned subtraction from wrapping near power-up. A line at 12.3456 s
        // is expected from 11.345 s within 2 s; one at 0.4 s is expected from 0 s.
        const uint64_t from = down_to_step(line.cycle > kConsoleSlack ? line.cycle - kConsoleSlack : 0);
        lines.push_back({from, format_time(from) + " expect console " +
                                   pattern_of(sim::program::without_log_prefix(line.text)) + " within " +
                                   format_time(2 * kConsoleSlack)});
    }
}

void add_pad_expectations(const std::vector<Record>& records, const std::vector<int>& initial_levels, uint64_t first,
                          uint64_t now, std::vector<TimedLine>& lines)
{
    const auto& pads = sim::board::observed_pads();
    for (size_t p = 0; p < pads.size(); ++p) {
        std::vector<const Record*> changes;
        // A pad without a known initial level starts at -1, so its first record counts as a
        // change. Records that repeat the current level are passed over, since they would split
        // one steady stretch into shorter ones.
        int level = p < initial_levels.size() ? initial_levels[p] : -1;
        for (const Record& r : records) {
            if (r.kind == Kind::Pin && r.name == pads[p].name && r.level != level) {
                changes.push_back(&r);
                level = r.level;
            }
        }
        for (size_t i = 0; i < changes.size(); ++i) {
            const uint64_t at = changes[i]->cycle;
            // The last change is taken to hold until `now`. With a change at 12.0003 s and the
            // next at 12.6 s, the level held 599.7 ms, more than the 500 ms asked, and is expected
            // at 12.1253 s rounded up to 12.126 s. A shorter pulse gets no line.
            const uint64_t until = i + 1 < changes.size() ? changes[i + 1]->cycle : now;
            if (at < first || until < at + kPadSteady)
                continue;
            const uint64_t when = up_to_step(at + kPadSteady / 4);
            lines.push_back({when, format_time(when) + " expect pad " + std::string(pads[p].name) +
                                       (changes[i]->level ? " high" : " low")});
        }
    }
}

void add_email_expectations(const std::vector<Record>& records, uint64_t first, uint64_t now,
                            std::vector<TimedLine>& lines)
{
    uint64_t last = 0;
    for (const Record& r : records) {
        if (r.kind != Kind::Email)
            continue;
        last = r.cycle;
        if (r.cycle < first)
            continue;
        const uint64_t from = down_to_step(r.cycle > kEmailSlack ? r.cycle - kEmailSlack : 0);
        lines.push_back({from, format_time(from) + " expect email subject " + pattern_of(r.subject) + " body " +
                                   pattern_of(body_of(r)) + " within " + format_time(2 * kEmailSlack)});
    }
    // An e-mail at 20.0004 s is counted at 22.001 s. No count is written when the last e-mail came
    // before the first page input, or when the run has not got that far yet, as another could
    // still arrive.
    const uint64_t counted_at = up_to_step(last + kEmailCountAfter);
    if (last < first || counted_at > now)
        return;
    const auto count = std::count_if(records.begin(), records.end(), [&](const Record& r) {
        return r.kind == Kind::Email && r.cycle <= counted_at;
    });
    lines.push_back({counted_at, format_time(counted_at) + " expect emails " + std::to_string(count)});
}

}  // namespace

// The result points into `text`, so it is valid no longer than the buffer behind it. Text of
// blanks alone gives an empty view.
std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

Recording::Recording(std::string_view scenario_text, const sim::program::Scenario& scenario)
{
    std::vector<std::string_view> source;
    // Blank lines are kept as well, because an action's line number, counted from 1, is used below
    // as an index into this list. The <= also takes in the text after the last line break, even
    // when empty.
    for (size_t pos = 0; pos <= scenario_text.size();) {
        const size_t eol = std::min(scenario_text.find('\n', pos), scenario_text.size());
        source.push_back(scenario_text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    for (const std::string_view line : source) {
        const std::string_view text = trimmed(line);
        if (text.starts_with("set ") || text.starts_with("set\t"))
            settings_ += std::string(text) + "\n";
    }
    for (const auto& action : scenario.actions) {
        // The scenario's own end is left out because scenario_file() writes one.
        if (action.verb != sim::program::Verb::End && action.line >= 1 && static_cast<size_t>(action.line) <= source.size())
            scenario_inputs_.push_back({action.cycle, std::string(trimmed(source[static_cast<size_t>(action.line) - 1]))});
    }
}

std::vector<Input> Recording::inputs_until(uint64_t now) const
{
    std::vector<Input> all;
    for (const Input& input : scenario_inputs_)
        if (input.cycle <= now)
            all.push_back(input);
    // Page inputs are taken without the time test, as the newest may lie up to 1 ms ahead of
    // `now`. The stable sort keeps a scenario input ahead of a page input at the same time.
    all.insert(all.end(), inputs_.begin(), inputs_.end());
    std::stable_sort(all.begin(), all.end(), [](const Input& a, const Input& b) { return a.cycle < b.cycle; });
    return all;
}

std::string Recording::add(uint64_t cycle, std::string_view line, sim::program::Action& action)
{
    const std::string_view text_line = trimmed(line);
    if (text_line.find_first_of("\r\n") != std::string_view::npos)
        return "one scenario line at a time, without a line break";
    const std::string written = format_time(cycle) + " " + std::string(text_line);
    std::string text = settings_;
    for (const Input& input : inputs_until(cycle))
        text += input.line + "\n";
    text += written + "\n";
    const int line_number = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    const sim::program::ParseResult parsed = sim::program::parse_scenario(text);
    if (parsed.error)
        return parsed.error->message;
    const auto& expectations = parsed.scenario.expectations;
    if (std::any_of(expectations.begin(), expectations.end(), [&](const auto& e) { return e.line == line_number; }))
        return "expect: the page records its own expectations from what the board shows; send an input";
    const auto& actions = parsed.scenario.actions;
    const auto it = std::find_if(actions.begin(), actions.end(), [&](const auto& a) { return a.line == line_number; });
    if (it == actions.end())
        return "the line holds no input";
    if (it->verb == sim::program::Verb::End)
        return "end: a served run ends with Ctrl-C, and a downloaded scenario ends where the download was made";
    // Both are changed just here, after the last check, so a refused line leaves the recording as
    // it was.
    action = *it;
    inputs_.push_back({cycle, written});
    return "";
}

std::string Recording::scenario_file(const std::vector<Record>& records, const std::vector<int>& initial_levels,
                                     uint64_t now) const
{
    std::string out = "# Recorded on corvane-sim's board page: the inputs made there at their times, and\n"
                      "# expect lines for the console lines, pad levels and e-mails that followed them.\n";
    out += settings_;
    std::vector<TimedLine> lines;
    for (const Input& input : inputs_until(now))
        lines.push_back({input.cycle, input.line});
    if (!inputs_.empty()) {
        const uint64_t first = inputs_.front().cycle;
        add_console_expectations(records, first, lines);
        add_pad_expectations(records, initial_levels, first, now, lines);
        add_email_expectations(records, first, now, lines);
    }
    uint64_t end = now;
    // The end lies at least 6 s past the last line, the length of the longest window written
    // above, so that window can run out first. The rounding goes strictly later: 18.346 s becomes
    // 18.4 s, and 18.4 s becomes 18.5 s.
    for (const TimedLine& line : lines)
        end = std::max(end, line.cycle + 2 * kEmailSlack);
    end = (end / kEndStep + 1) * kEndStep;
    std::stable_sort(lines.begin(), lines.end(), [](const TimedLine& a, const TimedLine& b) { return a.cycle < b.cycle; });
    for (const TimedLine& line : lines)
        out += line.text + "\n";
    return out + format_time(end) + " end\n";
}

}  // namespace sim::serve

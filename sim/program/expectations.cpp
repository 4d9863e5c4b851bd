/*
 * Judges a scenario's expectations against the trace of a finished run and words the result.
 * check_expectations() builds one Judge, which renders the console records to lines and collects
 * the e-mails, then asks it about each expectation in turn. Console and e-mail checks search a
 * time window, while pad and e-mail count checks look at the state at one moment. What the run
 * ended too early to show is counted as unchecked instead of failed. expectation_lines() turns the
 * report into messages and a summary.
 */
#include "sim/program/expectations.h"

#include <algorithm>
#include <string_view>

#include "sim/program/console.h"
#include "sim/program/shown_text.h"
#include "sim/program/vcd.h"

namespace sim::program {

// Each console record begins a log message (at its LF); its lines count from that time.
std::vector<ConsoleLine> console_lines(const std::vector<sim::trace::Record>& records)
{
    std::vector<ConsoleLine> lines;
    for (const sim::trace::Record& r : records) {
        if (r.kind != sim::trace::Kind::Console)
            continue;
        // A fresh renderer per record keeps the cursor and any unfinished line of one message out
        // of the next.
        ConsoleRenderer screen;
        screen.feed(r.cycle, r.text);
        const std::string text = screen.finish();
        size_t pos = 0;
        while (pos < text.size()) {
            // finish() ends each line with LF, so the search always finds one and pos moves on.
            const size_t eol = text.find('\n', pos);
            std::string line = text.substr(pos, eol - pos);
            // Blank lines are dropped, such as the one that a message's leading LF produces.
            if (!line.empty())
                lines.push_back({r.cycle, std::move(line)});
            pos = eol + 1;
        }
    }
    return lines;
}

// Used for matching alone, so a pattern need not contain the prefix while reports still show the
// whole line. The result points into the caller's text.
std::string_view without_log_prefix(std::string_view line)
{
    constexpr std::string_view kLogPrefix = "LOG_INFO: ";
    if (line.starts_with(kLogPrefix))
        line.remove_prefix(kLogPrefix.size());
    return line;
}

namespace {

using sim::trace::Kind;
using sim::trace::Record;

constexpr size_t kShownLines = 3;
constexpr size_t kShownLineBytes = 100;

std::string body_of(const Record& email)
{
    // Takes off one final CRLF, so a pattern is compared with the body without its line end.
    // Further blank lines stay.
    std::string body = email.text;
    if (body.ends_with("\r\n"))
        body.resize(body.size() - 2);
    return body;
}

std::string shown(std::string_view text) { return "\"" + shown_text(text, kShownLineBytes) + "\""; }

std::string email_shown(const Record& r) { return "subject " + shown(r.subject) + ", body " + shown(body_of(r)); }

// Keeps references to the levels and records and pointers to single e-mail records. Both vectors
// must outlive it, and the records must not be added to meanwhile.
class Judge {
public:
    Judge(const std::vector<int>& initial, const std::vector<Record>& records, uint64_t end)
        : initial_(initial), records_(records), end_(end), console_(console_lines(records))
    {
        for (const Record& r : records)
            if (r.kind == Kind::Email)
                emails_.push_back(&r);
    }

    enum class Outcome { Held, Failed, Undecided };

    // A negative check of a console line or an e-mail that nothing of the whole run
    // matched, whatever its window: it cannot fail, so it may check a misspelt text.
    bool matches_nothing(const Expectation& e) const
    {
        if (!e.negated)
            return false;
        // Tests for a match just as console() and email() do, without the window; a change to the
        // matching there belongs here too.
        if (e.check == Check::Console)
            return std::none_of(console_.begin(), console_.end(),
                                [&](const ConsoleLine& l) { return e.text.matches(without_log_prefix(l.text)); });
        if (e.check == Check::Email)
            return std::none_of(emails_.begin(), emails_.end(), [&](const Record* r) {
                return e.text.matches(r->subject) && e.body.matches(body_of(*r));
            });
        return false;
    }

    Outcome judge(const Expectation& e, std::string& why) const
    {
        switch (e.check) {
        case Check::Console: return console(e, why);
        case Check::Email: return email(e, why);
        case Check::Pad: return pad(e, why);
        case Check::EmailCount: return email_count(e, why);
        }
        return Outcome::Failed;
    }

private:
    // Without "within" the window ends with the run, so decide() settles such a check as held or
    // failed. The sum cannot wrap for parsed expectations, because parse_window() limits it.
    uint64_t window_end(const Expectation& e) const { return e.within_cycles ? e.cycle + *e.within_cycles : end_; }

    std::string window_text(const Expectation& e) const
    {
        return "from " + format_time(e.cycle) + " to " + format_time(std::min(window_end(e), end_));
    }

    // A search of the window found a match, or not; a window the run did not see to its
    // end decides only what it has already shown.
    Outcome decide(const Expectation& e, bool found) const
    {
        // A match decides even a window cut short. Take "no email within 5s" at 18 s in a run that
        // stops at 20 s: an e-mail at 19 s fails it, but none by 20 s leaves it undecided.
        if (found)
            return e.negated ? Outcome::Failed : Outcome::Held;
        if (window_end(e) > end_)
            return Outcome::Undecided;
        return e.negated ? Outcome::Held : Outcome::Failed;
    }

    // One console line or e-mail of a window, as a report shows it.
    struct Seen {
        uint64_t cycle;
        std::string shown;
        bool matches;
    };

    // How a report names what a window holds.
    struct Source {
        const char* noun;     // "no such <noun>"
        const char* showed;   // "<showed> a, b"
        const char* nothing;  // when the window held nothing
        const char* hit;      // "<hit> at <time>: a" (a negated expectation broken)
    };

    // Shared by console and e-mail checks. `seen` holds everything in the window in trace order,
    // matching or not, so that a failure can tell what came instead. `why` is written just for a
    // failure.
    Outcome judge_window(const Expectation& e, const std::vector<Seen>& seen, const Source& source,
                         std::string& why) const
    {
        const Seen* match = nullptr;
        for (const Seen& s : seen)
            if (s.matches && !match)
                match = &s;
        const Outcome o = decide(e, match != nullptr);
        if (o != Outcome::Failed)
            return o;
        if (e.negated) {
            // match is not null here, since decide() fails a negated check only when something was
            // found.
            why = std::string(source.hit) + " at " + format_time(match->cycle) + ": " + match->shown;
            return o;
        }
        why = std::string("no such ") + source.noun + " " + window_text(e) + "; ";
        if (seen.empty()) {
            why += source.nothing;
            return o;
        }
        why += source.showed;
        // Lists the first three entries and counts the rest: five seen gives three texts and "and
        // 2 more".
        for (size_t i = 0; i < seen.size() && i < kShownLines; ++i)
            why += (i ? "; " : " ") + seen[i].shown + " at " + format_time(seen[i].cycle);
        if (seen.size() > kShownLines)
            why += " and " + std::to_string(seen.size() - kShownLines) + " more";
        return o;
    }

    Outcome console(const Expectation& e, std::string& why) const
    {
        // Both ends of the window are included, so a line at exactly the expectation's time
        // counts.
        std::vector<Seen> seen;
        for (const ConsoleLine& l : console_)
            if (l.cycle >= e.cycle && l.cycle <= window_end(e))
                seen.push_back({l.cycle, shown(l.text), e.text.matches(without_log_prefix(l.text))});
        static constexpr Source kConsole{"line", "the console showed", "the console showed nothing then", "shown"};
        return judge_window(e, seen, kConsole, why);
    }

    Outcome email(const Expectation& e, std::string& why) const
    {
        std::vector<Seen> seen;
        // Subject and body must match in the same e-mail; two e-mails that match one each do not
        // hold the check.
        for (const Record* r : emails_)
            if (r->cycle >= e.cycle && r->cycle <= window_end(e))
                seen.push_back({r->cycle, email_shown(*r), e.text.matches(r->subject) && e.body.matches(body_of(*r))});
        static constexpr Source kRelay{"e-mail", "the relay accepted", "the relay accepted none then", "the relay accepted one"};
        return judge_window(e, seen, kRelay, why);
    }

    Outcome pad(const Expectation& e, std::string& why) const
    {
        if (e.cycle > end_)
            return Outcome::Undecided;
        const auto& pads = observed_pads();
        size_t index = 0;
        while (index < pads.size() && pads[index].name != e.pad)
            ++index;
        // The initial levels must be in the order of observed_pads(), since the pad's index there
        // selects its level. The records then replay the changes on top of it.
        int level = index < initial_.size() ? initial_[index] : -1;
        uint64_t since = 0;
        for (const Record& r : records_) {
            // Stopping here relies on records sorted by cycle. A change at exactly the
            // expectation's time still counts.
            if (r.cycle > e.cycle)
                break;
            if (r.kind == Kind::Pin && r.name == e.pad) {
                level = r.level;
                since = r.cycle;
            }
        }
        if (level == e.level)
            return Outcome::Held;
        why = "it was " + std::string(level == 1 ? "high" : "low") + " (since " + format_time(since) + ")";
        return Outcome::Failed;
    }

    Outcome email_count(const Expectation& e, std::string& why) const
    {
        if (e.cycle > end_)
            return Outcome::Undecided;
        // Counts from the start of the run up to and including the expectation's time, not since
        // an earlier check.
        std::vector<const Record*> by;
        for (const Record* r : emails_)
            if (r->cycle <= e.cycle)
                by.push_back(r);
        // The number has to match exactly; more e-mails than expected fail the check as well.
        if (by.size() == e.count)
            return Outcome::Held;
        why = "the relay had accepted " + std::to_string(by.size());
        for (size_t i = 0; i < by.size() && i < kShownLines; ++i)
            why += (i ? ", " : ": ") + shown(by[i]->subject);
        if (by.size() > kShownLines)
            why += " and " + std::to_string(by.size() - kShownLines) + " more";
        return Outcome::Failed;
    }

    const std::vector<int>& initial_;
    const std::vector<Record>& records_;
    uint64_t end_;
    std::vector<ConsoleLine> console_;
    std::vector<const Record*> emails_;
};

std::string expected_text(const Expectation& e)
{
    std::string text = "at " + format_time(e.cycle) + " expected " + e.written;
    if (!e.within_cycles && (e.check == Check::Console || e.check == Check::Email))
        text += " by the run's end";
    return text;
}

}  // namespace

// Reports failures and warnings in the order of the expectations. Each one adds to exactly one of
// held, failures and unchecked.
ExpectationReport check_expectations(const std::vector<Expectation>& expectations,
                                     const std::vector<int>& initial_levels, const std::vector<Record>& records,
                                     uint64_t end_cycle)
{
    ExpectationReport report;
    const Judge judge(initial_levels, records, end_cycle);
    for (const Expectation& e : expectations) {
        std::string why;
        switch (judge.judge(e, why)) {
        case Judge::Outcome::Held:
            ++report.held;
            // The expectation still counts as held; the warning comes on top and does not make it
            // a failure.
            if (judge.matches_nothing(e))
                report.suspicious.push_back(
                    {e.line, "warning: expect " + e.written + ": " +
                                 (e.check == Check::Console ? "no console line" : "no e-mail") +
                                 " of the whole run matches it, so it cannot fail (a misspelt text?)"});
            break;
        case Judge::Outcome::Undecided: ++report.unchecked; break;
        case Judge::Outcome::Failed: report.failures.push_back({e.line, expected_text(e) + ": " + why}); break;
        }
    }
    return report;
}

// Puts warnings first, then failures, then the undecided count, and the summary last.
// `not_checked` is the caller's count of expectations that the report does not include, and it
// goes into the total.
std::string expectation_lines(const std::string& name, const ExpectationReport& report, size_t not_checked,
                              uint64_t end_cycle)
{
    std::string out;
    for (const FailedExpectation& w : report.suspicious)
        out += "corvane-sim: " + name + ":" + std::to_string(w.line) + ": " + w.message + "\n";
    for (const FailedExpectation& f : report.failures)
        out += "corvane-sim: " + name + ":" + std::to_string(f.line) + ": " + f.message + "\n";
    if (report.unchecked > 0)
        out += "corvane-sim: " + std::to_string(report.unchecked) + " expectation" +
               (report.unchecked == 1 ? "" : "s") + " not decided: the run stopped at " + format_time(end_cycle) + "\n";
    const size_t total = report.held + report.failures.size() + report.unchecked + not_checked;
    // A scenario without expectations gets no summary line.
    if (total == 0)
        return out;
    out += "corvane-sim: " + name + ": " + std::to_string(report.held) + " of " + std::to_string(total) +
           (total == 1 ? " expectation" : " expectations") + " held";
    // Counts of zero are left out, giving for example "3 of 5 expectations held, 1 failed, 1 not
    // decided".
    const std::pair<size_t, const char*> others[] = {
        {report.failures.size(), "failed"}, {report.unchecked, "not decided"}, {not_checked, "not checked"}};
    for (const auto& [count, what] : others)
        if (count > 0)
            out += ", " + std::to_string(count) + " " + what;
    return out + "\n";
}

}  // namespace sim::program

// The expect lines of a scenario (see scenario.h and README): what each checks, its text
// patterns and its window.
#include <algorithm>

#include "sim/program/scenario_words.h"
#include "sim/program/shown_text.h"
#include "sim/program/vcd.h"

namespace sim::program {
namespace {

constexpr size_t kShownExpectationBytes = 160;
constexpr const char* kUsage =
    "<time> expect [no] console \"TEXT\" [within <time>] | expect pad <pin> high|low | "
    "expect [no] email [subject \"TEXT\"] [body \"TEXT\"] [within <time>] | expect emails <n>";

// "within <time>" at w[at], when there; moves `at` past it.
std::string parse_window(const std::vector<Word>& w, size_t& at, Expectation& e)
{
    // A missing window is no error and leaves within_cycles unset. Any other word here stays
    // unread, and parse_expectation() reports it as unexpected.
    if (at >= w.size() || !(w[at] == "within"))
        return "";
    if (at + 1 >= w.size())
        return "expect: 'within' needs a time (like 1s, 500ms)";
    std::string why;
    const auto t = parse_time(w[at + 1].text, &why);
    if (!t)
        return "expect: within " + shown_word(w[at + 1].text) + ": " + why;
    // Compared by subtraction because adding first could overflow; this needs e.cycle to be at
    // most kLastCycle. It also keeps the later sum of cycle and window in range.
    if (*t > kLastCycle - e.cycle)
        return "expect: the window ends beyond the last time a run can reach, " + format_time(kLastCycle);
    e.within_cycles = *t;
    at += 2;
    return "";
}

std::string quoted_at(const std::vector<Word>& w, size_t at, const char* what, Pattern& out)
{
    // The bounds test comes first, so `at` may lie past the last word, as in a line that ends
    // after "console".
    if (at >= w.size() || !w[at].quoted)
        return std::string("expect: ") + what + " needs a quoted text, like \"Alarma Activada\"";
    out = w[at].pattern;
    return "";
}

std::string parse_pad(const std::vector<Word>& w, Expectation& e)
{
    e.check = Check::Pad;
    // Checked before anything else because w[3] and w[4] are read below without a bounds test of
    // their own.
    if (std::string error = count_error(w, 5, "<time> expect pad <pin> high|low"); !error.empty())
        return error;
    const auto& pads = observed_pads();
    // The name has to be in observed_pads(), the list by which the check later finds the pad's
    // initial level.
    if (std::none_of(pads.begin(), pads.end(), [&](const ObservedPad& p) { return w[3] == p.name; })) {
        std::string names;
        for (const auto& p : pads)
            names += (names.empty() ? "" : ", ") + std::string(p.name);
        return "expect pad: unknown pin " + shown_word(w[3].text) + " (" + names + ")";
    }
    if (!(w[4] == "high") && !(w[4] == "low"))
        return "expect pad: the level is high or low, not " + shown_word(w[4].text);
    e.pad = std::string(w[3].text);
    e.level = w[4] == "high" ? 1 : 0;
    return "";
}

// `at` is past "console" or "email"; leaves it past the expectation's last word.
std::string parse_text_check(const std::vector<Word>& w, size_t& at, Expectation& e)
{
    // Relies on the caller having set e.check, and e.negated for the test of the e-mail fields.
    if (e.check == Check::Console) {
        if (std::string error = quoted_at(w, at, "console", e.text); !error.empty())
            return error;
        ++at;
        return parse_window(w, at, e);
    }
    bool any = false;
    // The order is fixed: with the body first, the loop ends before it can take a subject, and
    // that word is then reported as unexpected.
    for (const char* field : {"subject", "body"}) {
        if (at < w.size() && w[at] == field) {
            if (std::string error = quoted_at(w, at + 1, field, field[0] == 's' ? e.text : e.body); !error.empty())
                return error;
            at += 2;
            any = true;
        }
    }
    // "expect no email" may stand without a text, while a positive check has to name at least one
    // field.
    if (!any && !e.negated)
        return "expect email: give its subject \"...\", its body \"...\" or both";
    return parse_window(w, at, e);
}

}  // namespace

// Expects the time in w[0], "expect" in w[1] and the parsed time in e.cycle. Returns an empty
// string on success; after an error, e may be partly filled.
std::string parse_expectation(const std::vector<Word>& w, Expectation& e)
{
    if (w.size() > 2) {
        // The words' texts must be views into one line buffer. The span from the third word to the
        // end of the last then gives the line as written, spacing included.
        const char* first = w[2].text.data();
        const char* last = w.back().text.data() + w.back().text.size();
        e.written = shown_text(std::string_view(first, static_cast<size_t>(last - first)), kShownExpectationBytes);
    }
    size_t at = 2;
    if (at < w.size() && w[at] == "no") {
        e.negated = true;
        ++at;
    }
    if (at >= w.size())
        return std::string("expect: what? (usage: ") + kUsage + ")";
    const Word& what = w[at++];
    std::string error;
    if (what == "console" || what == "email") {
        e.check = what == "console" ? Check::Console : Check::Email;
        error = parse_text_check(w, at, e);
    } else if (!e.negated && what == "pad") {
        error = parse_pad(w, e);
        // parse_pad() has checked the exact word count, so nothing is left over for the test at
        // the end.
        at = w.size();
    } else if (!e.negated && what == "emails") {
        e.check = Check::EmailCount;
        error = count_error(w, 4, "<time> expect emails <n>");
        // w[3] is read only if the word count was right, and the earlier error is kept if it was
        // not.
        const auto n = error.empty() ? parse_count(w[3], UINT32_MAX) : std::nullopt;
        if (error.empty() && !n)
            error = "expect emails: " + shown_word(w[3].text) + " is not a count";
        e.count = n ? static_cast<uint32_t>(*n) : 0;
        at = w.size();
    } else {
        return "expect: unknown check " + shown_word(what.text) + " (usage: " + kUsage + ")";
    }
    if (error.empty() && at < w.size())
        error = "expect: unexpected " + shown_word(w[at].text) + " (usage: " + kUsage + ")";
    return error;
}

}  // namespace sim::program

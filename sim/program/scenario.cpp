/*
 * Parses scenario text into settings, actions and expectations, and converts times between text
 * and clock cycles. Parser goes through the text line by line, keeps state from earlier lines
 * (last time, power, button, settings) and stops at the first error, which it ties to a line
 * number. Settings must precede timed lines, times may not go backwards, and nothing may follow
 * `end`. Scenario::stop_cycle() relies on that order when it takes the last action as the latest.
 */
#include "sim/program/scenario.h"

#include <stdio.h>

#include <algorithm>

#include "sim/board/devices.h"
#include "sim/core/clock.h"
#include "sim/program/scenario_words.h"
#include "sim/program/shown_text.h"

namespace sim::program {
namespace {

// One cycle is 10 ns, which is why format_time() prints eight decimals.
constexpr uint64_t kCyclesPerSecond = 100'000'000;
constexpr uint64_t kQuietAfterLastAction = 10 * kCyclesPerSecond;
// The first value that no longer fits 26 bits: 0x3FFFFFF (67,108,863) is accepted, 0x4000000 is
// refused.
constexpr uint32_t kFrameLimit = 1u << 26;
// A frame's bits at most a second apart: slower than any reader, still one frame.
constexpr uint64_t kLongestCardInterval = sim::cycles_from_s(1);
// The module's clock counts seconds since 1970 in 32 bits.
constexpr uint64_t kLatestNetworkTime = 0xFFFFFFFFu;
constexpr uint64_t kMaxBounce = 1000;

// Devices whose lines are `<time> <device> <state>`, one verb for each state word.
struct StateWord {
    std::string_view device;
    std::string_view state;
    Verb verb;
};
// parse_action() recognises these devices by the table, and parse_state() takes both the verbs and
// the usage text from it. The list in the unknown-device message is written out by hand and has to
// follow when a device is added.
constexpr StateWord kStateWords[] = {
    {"door", "open", Verb::DoorOpen},        {"door", "close", Verb::DoorClose},
    {"motion", "on", Verb::MotionOn},        {"motion", "off", Verb::MotionOff},
    {"network", "down", Verb::NetworkDown},  {"network", "up", Verb::NetworkUp},
    {"power", "off", Verb::PowerOff},        {"power", "on", Verb::PowerOn},
};

// Serves one text and one run() call: the state fields are not reset and the result is moved out
// at the end. The text is held as a view, so it must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    ParseResult run()
    {
        int number = 0;
        size_t pos = 0;
        // The `<=` gives a text ending in a newline one last, empty line. For "1s end\n" (7
        // characters) the second round starts at 7, finds no words and breaks.
        while (pos <= text_.size() && !result_.error) {
            size_t eol = text_.find('\n', pos);
            if (eol == std::string_view::npos)
                eol = text_.size();
            std::string_view line = text_.substr(pos, eol - pos);
            ++number;
            // Lines that end in CR LF would otherwise carry the CR in their last word.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            std::vector<Word> words;
            if (std::string error = split_words(line, words); !error.empty())
                fail(number, std::move(error));
            else if (!words.empty())
                parse_line(number, words);
            if (eol == text_.size())
                break;
            pos = eol + 1;
        }
        // Catches a scenario made of settings alone, where no timed line has set off the check.
        check_settings();
        return std::move(result_);
    }

private:
    void fail(int line, std::string message)
    {
        // The first error stays. Later calls change nothing, so a check may run after a failure
        // without hiding its cause.
        if (!result_.error)
            result_.error = ParseError{line, std::move(message)};
    }

    void parse_line(int line, const std::vector<Word>& w)
    {
        if (ended_) {
            fail(line, "nothing may follow 'end'");
            return;
        }
        if (w[0] == "set") {
            parse_setting(line, w);
            return;
        }
        // The first timed line closes the settings, so a bad width or interval is reported before
        // anything in this line.
        check_settings();
        if (result_.error)
            return;
        std::string why;
        const auto cycle = parse_time(w[0].text, &why);
        if (!cycle) {
            // A word starting with a digit was meant as a time, so it gets the exact reason: "12x"
            // is told it has no unit. A word like "door" gets the general hint on how a line
            // starts.
            if (looks_like_time(w[0].text))
                fail(line, "time " + shown_word(w[0].text) + ": " + why);
            else
                fail(line, "expected a time (like 12s, 1500ms, 250us, 12.5s) or 'set', found " + shown_word(w[0].text));
            return;
        }
        // Equal times are allowed. The order makes the last action the latest one, which
        // stop_cycle() needs.
        if (*cycle < last_cycle_) {
            fail(line, "time " + shown_word(w[0].text) + " is before the previous line's " + format_time(last_cycle_));
            return;
        }
        if (w.size() < 2) {
            fail(line, "a device must follow the time");
            return;
        }
        timed_ = true;
        last_cycle_ = *cycle;
        // Expectations go into their own list and never become events, yet their times take part
        // in the ordering check above.
        if (w[1] == "expect") {
            Expectation e;
            e.cycle = *cycle;
            e.line = line;
            if (std::string error = parse_expectation(w, e); !error.empty())
                fail(line, std::move(error));
            else
                result_.scenario.expectations.push_back(std::move(e));
            return;
        }
        Action a;
        a.cycle = *cycle;
        a.line = line;
        // A false result comes with a recorded error, so a half-filled action is not kept.
        if (parse_action(line, w, a))
            result_.scenario.actions.push_back(std::move(a));
    }

    static bool looks_like_time(std::string_view word) { return !word.empty() && word[0] >= '0' && word[0] <= '9'; }

    // `count` covers the whole line, time and device included: `<time> reset` is 2 words.
    bool expect_count(int line, const std::vector<Word>& w, size_t count, const char* usage)
    {
        std::string error = count_error(w, count, usage);
        const bool fits = error.empty();
        if (!fits)
            fail(line, std::move(error));
        return fits;
    }

    bool parse_action(int line, const std::vector<Word>& w, Action& a)
    {
        const Word& device = w[1];
        // May be empty when the line has no third word; each branch checks the word count before
        // it relies on the argument or reads w[2].
        const std::string_view arg = w.size() > 2 ? w[2].text : std::string_view();
        const auto of_device = [&](const StateWord& entry) { return device == entry.device; };
        if (std::any_of(std::begin(kStateWords), std::end(kStateWords), of_device))
            return parse_state(line, w, a);
        if (device == "button")
            return parse_button(line, w, a);
        if (device == "card") {
            a.verb = Verb::Card;
            // A card line has 3 words, or 5 with an interval. Any other count goes to
            // expect_count(), which fails with the usage.
            if (w.size() != 5 && !expect_count(line, w, 3, "<time> card <value> [interval <time>]"))
                return false;
            // A quoted number is refused: the value must stand as a bare word.
            const auto v = w[2].quoted ? std::nullopt : parse_number(arg);
            if (!v) {
                fail(line, "card: " + shown_word(arg) + " is not a number (decimal or 0x...)");
                return false;
            }
            if (*v >= kFrameLimit) {
                fail(line, "card: " + shown_word(arg) + " does not fit 26 bits");
                return false;
            }
            a.value = static_cast<uint32_t>(*v);
            return w.size() == 3 || parse_card_interval(line, w, a);
        }
        if (device == "wiegand") {
            a.verb = Verb::Wiegand;
            if (!expect_count(line, w, 3, "<time> wiegand 0|1"))
                return false;
            if (!(w[2] == "0") && !(w[2] == "1")) {
                fail(line, "wiegand: the pulse is 0 (DATA0) or 1 (DATA1), not " + shown_word(arg));
                return false;
            }
            a.value = w[2] == "1" ? 1 : 0;
            return true;
        }
        if (device == "relay") {
            a.verb = Verb::Relay;
            // The usage is built from the same list that the word is checked against, so the
            // message always names what is accepted.
            std::string usage = "<time> relay ";
            for (size_t i = 0; i < relay_conditions().size(); ++i) {
                if (i)
                    usage += '|';
                usage.append(relay_conditions()[i]);
            }
            if (!expect_count(line, w, 3, usage.c_str()))
                return false;
            for (const auto c : relay_conditions()) {
                if (w[2] == c) {
                    a.word = std::string(arg);
                    return true;
                }
            }
            fail(line, "relay: unknown condition " + shown_word(arg) + " (usage: " + usage + ")");
            return false;
        }
        if (device == "module")
            return parse_module(line, w, a);
        if (device == "console")
            return parse_console(line, w, a);
        if (device == "reset") {
            a.verb = Verb::Reset;
            if (!expect_count(line, w, 2, "<time> reset"))
                return false;
            // The power state is the one left by the `power` lines above, which is the state at
            // this time because lines are in time order.
            return board_powered(line, "reset");
        }
        if (device == "end") {
            a.verb = Verb::End;
            if (!expect_count(line, w, 2, "<time> end"))
                return false;
            // Set before the windows are checked; from here on parse_line() refuses any further
            // words.
            ended_ = true;
            return windows_within_end(a.cycle);
        }
        fail(line, "unknown device " + shown_word(device.text) +
                       " (door, motion, button, card, wiegand, relay, module, network, power, reset, console, expect,"
                       " end)");
        return false;
    }

    // `<time> <device> <state>`, the states of kStateWords.
    bool parse_state(int line, const std::vector<Word>& w, Action& a)
    {
        const std::string_view device = w[1].text;
        std::string usage = "<time> " + std::string(device) + " ";
        // Empty before the first state and "|" afterwards, so the door gives "<time> door
        // open|close".
        const char* separator = "";
        for (const StateWord& entry : kStateWords) {
            if (entry.device != device)
                continue;
            usage.append(separator).append(entry.state);
            separator = "|";
        }
        if (!expect_count(line, w, 3, usage.c_str()))
            return false;
        for (const StateWord& entry : kStateWords) {
            if (entry.device == device && w[2] == entry.state) {
                a.verb = entry.verb;
                // Power lines have one more rule than the other devices: they must change the
                // state, which switch_power() checks and records.
                if (a.verb == Verb::PowerOff || a.verb == Verb::PowerOn)
                    return switch_power(line, a.verb == Verb::PowerOn);
                return true;
            }
        }
        fail(line, std::string(device) + ": unknown action " + shown_word(w[2].text) + " (usage: " + usage + ")");
        return false;
    }

    bool parse_module(int line, const std::vector<Word>& w, Action& a)
    {
        const char* usage = "<time> module chaos <seed>|calm";
        // The known words come first, each with its own count check, so `module chaos` without a
        // seed gets the usage error. What remains is a missing or an unknown word.
        if (w.size() > 2 && w[2] == "calm") {
            a.verb = Verb::ModuleCalm;
            return expect_count(line, w, 3, usage);
        }
        if (w.size() > 2 && w[2] == "chaos") {
            a.verb = Verb::ModuleChaos;
            if (!expect_count(line, w, 4, usage))
                return false;
            const auto seed = parse_seed(w[3]);
            if (!seed) {
                fail(line, "module chaos: " + shown_word(w[3].text) +
                               " is not a seed (a number from 0 to 2^64-1, decimal or 0x...)");
                return false;
            }
            a.seed = *seed;
            return true;
        }
        if (w.size() < 3) {
            fail(line, std::string("missing argument (usage: ") + usage + ")");
            return false;
        }
        fail(line, "module: unknown action " + shown_word(w[2].text) + " (usage: " + usage + ")");
        return false;
    }

    // `console "TEXT"`: the text typed byte for byte, quoted as an expectation's text is,
    // without its wildcard.
    bool parse_console(int line, const std::vector<Word>& w, Action& a)
    {
        a.verb = Verb::Console;
        if (!expect_count(line, w, 3, "<time> console \"TEXT\""))
            return false;
        if (!w[2].quoted) {
            fail(line, "console: the text typed goes in quotes, not " + shown_word(w[2].text));
            return false;
        }
        // A bare star splits a pattern into pieces, so exactly one piece means that there was none
        // and that the piece is the whole text.
        if (w[2].pattern.pieces.size() != 1) {
            fail(line, "console: a bare '*' stands for any text in an expectation; a star typed is \\*");
            return false;
        }
        a.word = w[2].pattern.pieces[0];
        return true;
    }

    static std::optional<uint64_t> parse_seed(const Word& word)
    {
        // parse_number() reports a value past 64 bits through the flag; it is turned into "no
        // seed", and the caller names the allowed range.
        bool too_big = false;
        const auto n = word.quoted ? std::nullopt : parse_number(word.text, &too_big);
        if (too_big)
            return std::nullopt;
        return n;
    }

    // `card <value> interval <time>`: the reader's bit interval for this frame alone, longer
    // than the pulse width the scenario's settings give.
    bool parse_card_interval(int line, const std::vector<Word>& w, Action& a)
    {
        if (!(w[3] == "interval")) {
            fail(line, "card: unexpected " + shown_word(w[3].text) + " (usage: <time> card <value> [interval <time>])");
            return false;
        }
        std::string why;
        // A quoted word is not given to parse_time(), so `why` stays empty and the message falls
        // back to "not a time".
        const auto interval = w[4].quoted ? std::nullopt : parse_time(w[4].text, &why);
        if (!interval) {
            fail(line, "card: interval " + shown_word(w[4].text) + ": " + (why.empty() ? "not a time" : why));
            return false;
        }
        // The width is final here: a card is a timed line, and no setting may follow one. With
        // `set wiegand-width 50us`, an interval of 50us is refused and 51us is accepted, as the
        // two must differ for the line to rest between pulses.
        const uint64_t width = result_.scenario.wiegand_width_cycles.value_or(sim::devices::WiegandTiming{}.width_cycles);
        if (*interval <= width || *interval > kLongestCardInterval) {
            fail(line, "card: the interval " + format_time(*interval) + " must be longer than the pulse width (" +
                           format_time(width) + ") and at most " + format_time(kLongestCardInterval));
            return false;
        }
        a.interval_cycles = *interval;
        return true;
    }

    // `button`, then `bounce <n>` and `release-bounce <m>`, each optional, in that order.
    bool parse_button(int line, const std::vector<Word>& w, Action& a)
    {
        a.verb = Verb::Button;
        const char* usage = "<time> button [bounce <n>] [release-bounce <m>]";
        struct Edges {
            std::string_view word;
            uint32_t* count;
        };
        // Binds each word to the field it fills. The loop goes through the table once, in order,
        // so `release-bounce 3 bounce 2` leaves `bounce` unread and is refused below.
        const Edges counts[] = {{"bounce", &a.value}, {"release-bounce", &a.release_bounce}};
        size_t next = 2;
        for (const Edges& edges : counts) {
            if (next >= w.size() || !(w[next] == edges.word))
                continue;
            if (next + 1 >= w.size()) {
                fail(line, std::string("missing argument (usage: ") + usage + ")");
                return false;
            }
            const auto n = parse_count(w[next + 1], kMaxBounce);
            if (!n) {
                fail(line, "button " + std::string(edges.word) + ": " + shown_word(w[next + 1].text) +
                               " is not a count of edges from 0 to 1000");
                return false;
            }
            *edges.count = static_cast<uint32_t>(*n);
            next += 2;
        }
        // With `next` still at 2 no known word was found, hence "unknown action"; otherwise
        // something stands after a valid part.
        if (next < w.size()) {
            fail(line, (next == 2 ? "button: unknown action " : "unexpected ") + shown_word(w[next].text) +
                           " (usage: " + usage + ")");
            return false;
        }
        // One button: a press cannot begin while the last one still holds the line.
        if (button_released_ > a.cycle) {
            fail(line, "button: the press of line " + std::to_string(button_line_) + " holds the button until " +
                           format_time(button_released_) + " (100 ms after its last edge, then its release bounce)");
            return false;
        }
        // Holds the cycle at which this press lets go, bounces included. The next press may start
        // on that very cycle, since only a later release is refused.
        button_released_ = a.cycle + sim::devices::button_press_cycles(a.value, a.release_bounce);
        button_line_ = line;
        return true;
    }

    // The board's supply: each `power` line changes it, a `reset` needs it.
    bool switch_power(int line, bool on)
    {
        if (on == powered_) {
            fail(line, std::string("power: the board is ") + (on ? "on" : "off") +
                           (power_line_ ? " since line " + std::to_string(power_line_) : std::string(" from the start")));
            return false;
        }
        powered_ = on;
        power_line_ = line;
        return true;
    }

    bool board_powered(int line, const char* what)
    {
        // Only switch_power() turns the supply off, and it records its line, so the number in this
        // message is a real one.
        if (!powered_)
            fail(line, std::string(what) + ": the board has no power (off since line " + std::to_string(power_line_) + ")");
        return powered_;
    }

    // At `end`: every expectation's window must close by then.
    bool windows_within_end(uint64_t end)
    {
        // All expectations are in the list by now, because nothing may follow `end`. The error
        // names the expectation's line, not the `end` line. One at 5s with a 3s window passes with
        // an end at 8s and fails at 7s.
        for (const Expectation& e : result_.scenario.expectations) {
            if (e.within_cycles && e.cycle + *e.within_cycles > end) {
                fail(e.line, "expect: its window runs to " + format_time(e.cycle + *e.within_cycles) +
                                 ", past the run's end at " + format_time(end));
                return false;
            }
        }
        return true;
    }

    void parse_setting(int line, const std::vector<Word>& w)
    {
        if (timed_) {
            fail(line, "settings ('set') must come before the first timed line");
            return;
        }
        const char* usage = "set wiegand-interval|wiegand-width <time>, set network-time <seconds since 1970>";
        if (w.size() < 2) {
            fail(line, std::string("missing setting (usage: ") + usage + ")");
            return;
        }
        // Handled apart from the other settings because its value is a plain count and not a time
        // with a unit. It leaves last_setting_line_ alone, as it has no part in the width check.
        if (w[1] == "network-time") {
            if (!expect_count(line, w, 3, usage))
                return;
            const auto seconds = w[2].quoted ? std::nullopt : parse_number(w[2].text);
            // parse_number() also reads hexadecimal, which is refused here; the largest count is
            // 4294967295.
            if (!seconds || w[2].text.starts_with("0x") || *seconds > kLatestNetworkTime) {
                fail(line, "network-time: " + shown_word(w[2].text) +
                               " is not a count of seconds since 1970 (like 1766381025)");
                return;
            }
            result_.scenario.network_time = *seconds;
            return;
        }
        // Points at the field to fill, so both Wiegand settings share the checks below. A setting
        // given twice keeps the later value.
        std::optional<uint64_t>* target = nullptr;
        if (w[1] == "wiegand-interval")
            target = &result_.scenario.wiegand_interval_cycles;
        else if (w[1] == "wiegand-width")
            target = &result_.scenario.wiegand_width_cycles;
        else {
            fail(line, "unknown setting " + shown_word(w[1].text) + " (usage: " + usage + ")");
            return;
        }
        if (!expect_count(line, w, 3, usage))
            return;
        std::string why;
        const auto t = parse_time(w[2].text, &why);
        // Zero is a well-formed time, so `why` is then empty and the message ends without a
        // reason.
        if (!t || *t == 0) {
            fail(line, std::string(w[1].text) + ": " + shown_word(w[2].text) + " is not a time above zero (like 2ms, 50us)" +
                           (why.empty() ? "" : ": " + why));
            return;
        }
        *target = *t;
        last_setting_line_ = line;
    }

    // Once the settings are read: the width against the interval, whether each was set
    // or is the reader's default.
    void check_settings()
    {
        if (settings_checked_ || last_setting_line_ == 0)
            return;
        settings_checked_ = true;
        const sim::devices::WiegandTiming defaults;
        const auto& s = result_.scenario;
        const uint64_t width = s.wiegand_width_cycles.value_or(defaults.width_cycles);
        const uint64_t interval = s.wiegand_interval_cycles.value_or(defaults.interval_cycles);
        // Equality is refused too: 1ms for both fails, on the line of whichever was set last.
        if (width >= interval)
            fail(last_setting_line_, "the Wiegand pulse width (" + format_time(width) +
                                         ") must be shorter than the interval (" + format_time(interval) + ")");
    }

    std::string_view text_;
    ParseResult result_;
    bool timed_ = false;
    bool ended_ = false;
    // The time of the latest timed line, expectations included; the next line may not be earlier.
    uint64_t last_cycle_ = 0;
    uint64_t button_released_ = 0;
    int button_line_ = 0;
    bool powered_ = true;
    int power_line_ = 0;  // the last `power` line
    int last_setting_line_ = 0;
    bool settings_checked_ = false;
};

}  // namespace

// The words must match those of relay_condition(). A word present only here would parse, then do
// nothing in the run, because apply_action() drops the result.
const std::vector<std::string_view>& relay_conditions()
{
    static const std::vector<std::string_view> conditions = {
        "accept",         "reject",  "down",    "refuse-login",       "refuse-recipient", "slow",
        "refuse-hello",   "refuse-sender",      "refuse-data",        "refuse-message",   "defer-message",
        "drop",           "silent-after-data",  "no-auth",            "auth-without-login", "no-8bitmime",
    };
    return conditions;
}

uint64_t Scenario::stop_cycle() const
{
    // The parser lets nothing follow `end`, so looking at the last action is enough.
    if (!actions.empty() && actions.back().verb == Verb::End)
        return actions.back().cycle;
    // Without `end`, the run lasts 10 s past the last action or expectation, or until the latest
    // window closes if that is later. An action at 2s and an expectation at 5s within 20s give
    // max(15s, 25s) = 25s. An empty scenario runs for 10 s.
    uint64_t last = actions.empty() ? 0 : actions.back().cycle;
    uint64_t window_end = 0;
    for (const Expectation& e : expectations) {
        last = std::max(last, e.cycle);
        if (e.within_cycles)
            window_end = std::max(window_end, e.cycle + *e.within_cycles);
    }
    return std::max(last + kQuietAfterLastAction, window_end);
}

ParseResult parse_scenario(std::string_view text)
{
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no text.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Left in place, the mark would become part of the first word, and a valid time or `set` would
    // be refused.
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());
    return Parser(text).run();
}

// Works in integers throughout, so each accepted time is an exact number of cycles. On refusal
// `why`, if given, gets the reason; on success it is left untouched.
std::optional<uint64_t> parse_time(std::string_view text, std::string* why)
{
    auto refuse = [why](const char* reason) -> std::optional<uint64_t> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    static constexpr const char* kBeyondReach = "beyond the last time a run can reach, 10000000000s (about 317 years)";
    static constexpr const char* kNotATime = "not a time (like 12s, 1500ms, 250us, 12.5s)";
    uint64_t per_unit = 0;  // cycles per unit
    size_t unit_len = 0;
    // The two-letter units are tried first, since "us" and "ms" also end in "s".
    if (text.ends_with("us")) {
        per_unit = 100;
        unit_len = 2;
    } else if (text.ends_with("ms")) {
        per_unit = 100'000;
        unit_len = 2;
    } else if (text.ends_with("s")) {
        per_unit = kCyclesPerSecond;
        unit_len = 1;
    } else {
        return refuse("no unit (s, ms or us)");
    }
    std::string_view number = text.substr(0, text.size() - unit_len);
    const size_t dot = number.find('.');
    // Without a dot the position is npos, and substr() then takes the whole number.
    std::string_view whole = number.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    // Digits are required on both sides of a dot: ".5s", "5.s" and a lone "s" are refused.
    if (whole.empty() || (dot != std::string_view::npos && fraction.empty()))
        return refuse(kNotATime);
    for (char c : whole)
        if (c < '0' || c > '9')
            return refuse(kNotATime);
    for (char c : fraction)
        if (c < '0' || c > '9')
            return refuse(kNotATime);
    uint64_t cycles = 0;
    for (char c : whole) {
        cycles = cycles * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so a long number is refused before it can wrap 64 bits. It
        // also keeps the multiplication below within kLastCycle.
        if (cycles > kLastCycle / per_unit)
            return refuse(kBeyondReach);
    }
    cycles *= per_unit;
    // The worth of one digit, divided by ten at each place. In "12.5s" the whole part gives
    // 1,200,000,000 cycles and the 5 adds 5 * 10,000,000, together 1,250,000,000.
    uint64_t scale = per_unit;
    for (char c : fraction) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Reached when a digit is worth less than one cycle. Trailing zeros are harmless, so
        // "0.010us" is 1 cycle, while "0.015us" is refused and not rounded.
        if (scale % 10 != 0) {
            if (digit != 0)
                return refuse("finer than the simulated clock's 10 ns");
            continue;
        }
        scale /= 10;
        cycles += digit * scale;
    }
    // The whole part may sit exactly on the limit and pass, and a fraction then carries it over,
    // as in 10000000000.5s.
    if (cycles > kLastCycle)
        return refuse(kBeyondReach);
    return cycles;
}

// Gives the shortest exact text in seconds: 1,250,000,000 cycles become "12.5s" and 1 cycle
// "0.00000001s". The padding to eight digits keeps the zeros after the point.
std::string format_time(uint64_t cycles)
{
    char buf[48];
    snprintf(buf, sizeof buf, "%llu.%08llu", static_cast<unsigned long long>(cycles / kCyclesPerSecond),
             static_cast<unsigned long long>(cycles % kCyclesPerSecond));
    std::string text = buf;
    // The point is always there, so stripping stops at it and a whole part such as 10 keeps its
    // zero. For 2 s "2.00000000" shrinks to "2.", and the next step removes the point.
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text + "s";
}

}  // namespace sim::program

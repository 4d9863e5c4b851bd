#include "sim/program/scenario.h"

#include <stdio.h>

#include <charconv>

namespace sim::program {
namespace {

constexpr uint64_t kCyclesPerSecond = 100'000'000;
constexpr uint64_t kQuietAfterLastAction = 10 * kCyclesPerSecond;
constexpr uint32_t kFrameLimit = 1u << 26;
// The module's clock counts seconds since 1970 in 32 bits.
constexpr uint64_t kLatestNetworkTime = 0xFFFFFFFFu;

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string quoted(std::string_view word)
{
    std::string text(1, '\'');
    text.append(word);
    text += '\'';
    return text;
}

// Decimal or 0x-hexadecimal, no sign, no other characters.
std::optional<uint64_t> parse_number(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    ParseResult run()
    {
        int number = 0;
        size_t pos = 0;
        while (pos <= text_.size() && !result_.error) {
            size_t eol = text_.find('\n', pos);
            if (eol == std::string_view::npos)
                eol = text_.size();
            std::string_view line = text_.substr(pos, eol - pos);
            ++number;
            if (const size_t hash = line.find('#'); hash != std::string_view::npos)
                line = line.substr(0, hash);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            const auto words = split_words(line);
            if (!words.empty())
                parse_line(number, words);
            if (eol == text_.size())
                break;
            pos = eol + 1;
        }
        return std::move(result_);
    }

private:
    void fail(int line, std::string message)
    {
        if (!result_.error)
            result_.error = ParseError{line, std::move(message)};
    }

    void parse_line(int line, const std::vector<std::string_view>& w)
    {
        if (ended_) {
            fail(line, "nothing may follow 'end'");
            return;
        }
        if (w[0] == "set") {
            parse_setting(line, w);
            return;
        }
        const auto cycle = parse_time(w[0]);
        if (!cycle) {
            fail(line, "expected a time (like 12s, 1500ms, 250us, 12.5s) or 'set', found " + quoted(w[0]));
            return;
        }
        if (*cycle < last_cycle_) {
            fail(line, "time " + std::string(w[0]) + " is before the previous line's " + format_time(last_cycle_));
            return;
        }
        if (w.size() < 2) {
            fail(line, "a device must follow the time");
            return;
        }
        timed_ = true;
        last_cycle_ = *cycle;
        Action a;
        a.cycle = *cycle;
        a.line = line;
        if (parse_action(line, w, a))
            result_.scenario.actions.push_back(std::move(a));
    }

    bool expect_count(int line, const std::vector<std::string_view>& w, size_t count, const char* usage)
    {
        if (w.size() == count)
            return true;
        if (w.size() > count)
            fail(line, "unexpected " + quoted(w[count]) + " (usage: " + usage + ")");
        else
            fail(line, std::string("missing argument (usage: ") + usage + ")");
        return false;
    }

    bool parse_action(int line, const std::vector<std::string_view>& w, Action& a)
    {
        const std::string_view device = w[1];
        const std::string_view arg = w.size() > 2 ? w[2] : std::string_view();
        if (device == "door" || device == "motion") {
            const bool door = device == "door";
            const char* usage = door ? "<time> door open|close" : "<time> motion on|off";
            if (!expect_count(line, w, 3, usage))
                return false;
            if (arg == (door ? "open" : "on"))
                a.verb = door ? Verb::DoorOpen : Verb::MotionOn;
            else if (arg == (door ? "close" : "off"))
                a.verb = door ? Verb::DoorClose : Verb::MotionOff;
            else {
                fail(line, std::string(device) + ": unknown action " + quoted(arg) + " (usage: " + usage + ")");
                return false;
            }
            return true;
        }
        if (device == "button") {
            a.verb = Verb::Button;
            if (w.size() == 2)
                return true;
            const char* usage = "<time> button [bounce <n>]";
            if (arg != "bounce") {
                fail(line, "button: unknown action " + quoted(arg) + " (usage: " + usage + ")");
                return false;
            }
            if (!expect_count(line, w, 4, usage))
                return false;
            const auto n = parse_number(w[3]);
            if (!n || *n > 1000) {
                fail(line, "button bounce: " + quoted(w[3]) + " is not a count of edges from 0 to 1000");
                return false;
            }
            a.value = static_cast<uint32_t>(*n);
            return true;
        }
        if (device == "card") {
            a.verb = Verb::Card;
            if (!expect_count(line, w, 3, "<time> card <value>"))
                return false;
            const auto v = parse_number(arg);
            if (!v) {
                fail(line, "card: " + quoted(arg) + " is not a number (decimal or 0x...)");
                return false;
            }
            if (*v >= kFrameLimit) {
                fail(line, "card: " + quoted(arg) + " does not fit 26 bits");
                return false;
            }
            a.value = static_cast<uint32_t>(*v);
            return true;
        }
        if (device == "wiegand") {
            a.verb = Verb::Wiegand;
            if (!expect_count(line, w, 3, "<time> wiegand 0|1"))
                return false;
            if (arg != "0" && arg != "1") {
                fail(line, "wiegand: the pulse is 0 (DATA0) or 1 (DATA1), not " + quoted(arg));
                return false;
            }
            a.value = arg == "1" ? 1 : 0;
            return true;
        }
        if (device == "relay") {
            a.verb = Verb::Relay;
            std::string usage = "<time> relay ";
            for (size_t i = 0; i < relay_conditions().size(); ++i) {
                if (i)
                    usage += '|';
                usage.append(relay_conditions()[i]);
            }
            if (!expect_count(line, w, 3, usage.c_str()))
                return false;
            for (const auto c : relay_conditions()) {
                if (c == arg) {
                    a.word = std::string(arg);
                    return true;
                }
            }
            fail(line, "relay: unknown condition " + quoted(arg) + " (usage: " + usage + ")");
            return false;
        }
        if (device == "end") {
            a.verb = Verb::End;
            if (!expect_count(line, w, 2, "<time> end"))
                return false;
            ended_ = true;
            return true;
        }
        fail(line, "unknown device " + quoted(device) + " (door, motion, button, card, wiegand, relay, end)");
        return false;
    }

    void parse_setting(int line, const std::vector<std::string_view>& w)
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
        if (w[1] == "network-time") {
            if (!expect_count(line, w, 3, usage))
                return;
            const auto seconds = parse_number(w[2]);
            if (!seconds || w[2].starts_with("0x") || *seconds > kLatestNetworkTime) {
                fail(line, "network-time: " + quoted(w[2]) + " is not a count of seconds since 1970 (like 1766381025)");
                return;
            }
            result_.scenario.network_time = *seconds;
            return;
        }
        std::optional<uint64_t>* target = nullptr;
        if (w[1] == "wiegand-interval")
            target = &result_.scenario.wiegand_interval_cycles;
        else if (w[1] == "wiegand-width")
            target = &result_.scenario.wiegand_width_cycles;
        else {
            fail(line, "unknown setting " + quoted(w[1]) + " (usage: " + usage + ")");
            return;
        }
        if (!expect_count(line, w, 3, usage))
            return;
        const auto t = parse_time(w[2]);
        if (!t || *t == 0) {
            fail(line, std::string(w[1]) + ": " + quoted(w[2]) + " is not a time above zero (like 2ms, 50us)");
            return;
        }
        *target = *t;
        const auto& s = result_.scenario;
        if (s.wiegand_interval_cycles && s.wiegand_width_cycles &&
            *s.wiegand_width_cycles >= *s.wiegand_interval_cycles)
            fail(line, "the Wiegand pulse width must be shorter than the interval");
    }

    std::string_view text_;
    ParseResult result_;
    bool timed_ = false;
    bool ended_ = false;
    uint64_t last_cycle_ = 0;
};

}  // namespace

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
    if (!actions.empty() && actions.back().verb == Verb::End)
        return actions.back().cycle;
    return (actions.empty() ? 0 : actions.back().cycle) + kQuietAfterLastAction;
}

ParseResult parse_scenario(std::string_view text) { return Parser(text).run(); }

std::optional<uint64_t> parse_time(std::string_view text)
{
    uint64_t per_unit = 0;  // cycles per unit
    size_t unit_len = 0;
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
        return std::nullopt;
    }
    std::string_view number = text.substr(0, text.size() - unit_len);
    const size_t dot = number.find('.');
    std::string_view whole = number.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    if (whole.empty() || (dot != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    for (char c : whole)
        if (c < '0' || c > '9')
            return std::nullopt;
    for (char c : fraction)
        if (c < '0' || c > '9')
            return std::nullopt;
    if (whole.size() > 9)
        return std::nullopt;  // beyond a billion units: no scenario runs that long
    uint64_t cycles = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), cycles);
    cycles *= per_unit;
    uint64_t scale = per_unit;
    for (char c : fraction) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (scale % 10 != 0) {
            if (digit != 0)
                return std::nullopt;  // finer than one 10 ns cycle
            continue;
        }
        scale /= 10;
        cycles += digit * scale;
    }
    return cycles;
}

std::string format_time(uint64_t cycles)
{
    char buf[48];
    snprintf(buf, sizeof buf, "%llu.%08llu", static_cast<unsigned long long>(cycles / kCyclesPerSecond),
             static_cast<unsigned long long>(cycles % kCyclesPerSecond));
    std::string text = buf;
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text + "s";
}

}  // namespace sim::program

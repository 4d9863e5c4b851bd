/*
 * Turns the command line into an Options record or a single error text, and holds the --help text.
 * parse_options walks the arguments once, left to right; its local helpers fetch or refuse a
 * value, and structured values go through small parsers that give nothing on bad input. The walk
 * ends at the first error. Rules between options are checked after it, so the order in which
 * options were given does not matter to them. A caller must look at `error` before using
 * `options`, which may be partly filled when it is set.
 */
#include "sim/program/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

#include "sim/core/clock.h"
#include "sim/program/scenario.h"
#include "sim/program/scenario_words.h"
#include "sim/program/shown_text.h"

namespace sim::program {

// The defaults and limits in this text are typed by hand: "default 30s" restates
// kDefaultRelayWaitMs, for one. A change to such a constant, or a new option in parse_options,
// needs a change here as well.
std::string usage()
{
    return "usage: corvane-sim [options] [scenario]\n"
           "\n"
           "Boots the Corvane firmware on the simulated board, plays the scenario (a file, or - for\n"
           "standard input; without one: the built-in demo), prints the console and then one line\n"
           "per e-mail the relay accepted. Scenario lines: door, motion, button, card, wiegand,\n"
           "relay <condition>, module chaos <seed> | module calm, network down | up,\n"
           "power off | on, reset, expect, end (see the README).\n"
           "\n"
           "options:\n"
           "  --timestamps        prefix each console line with its simulated time\n"
           "  --trace FILE        write the trace (pins, console, UART3, TCP connections, e-mails)\n"
           "                      as JSON lines\n"
           "  --vcd FILE          write a VCD waveform of the observed pads\n"
           "  --until TIME        stop at this simulated time (like 30s, 1500ms)\n"
           "  --realtime          pace simulated time to the wall clock\n"
           "  --serve [ADDR:]PORT show the board live in a browser page at http://ADDR:PORT/ (ADDR\n"
           "                      127.0.0.1 unless given; PORT 0: a free one), paced to the wall\n"
           "                      clock, driven from the page, until Ctrl-C\n"
           "  --relay HOST:PORT   connect the module's TCP client to this SMTP server on this\n"
           "                      machine (127.0.0.1 or localhost) instead of the built-in relay\n"
           "  --relay-wait TIME   with --relay: how long to wait, in wall time, for a reply of a\n"
           "                      server that sends nothing more (like 5s; default 30s)\n"
           "  --bench             run the idle firmware for 60 s of simulated time and print\n"
           "                      simulated seconds per wall second\n"
           "  --image FILE.elf    run this board image instruction by instruction (the emulated\n"
           "                      engine) instead of the firmware built into this program\n"
           "  --stacks            with --image: at the end, the deepest use of each stack\n"
           "  --flash FILE        the board's flash as FILE holds it (512 KiB; absent: the image\n"
           "                      alone), written back at the end\n"
           "  --flash-report      at the end, how often each flash sector was erased in the run,\n"
           "                      and how many erases and programmes it made\n"
           "  --cut-at-flash-step N[:SEED]\n"
           "                      cut the supply during the run's N-th erase or programme (from\n"
           "                      1, counted across its lives), at an instant within it drawn from\n"
           "                      SEED (default 0), and bring it back 1 s later\n"
           "  --flash-before-cut FILE\n"
           "                      with the cut: the flash as its operation began, into FILE\n"
           "  --flash-after-cut FILE\n"
           "                      with the cut: the flash as the cut left it (what the next\n"
           "                      power-up reads), into FILE\n"
           "  --help              show this text\n"
           "\n"
           "exit status: 0 after a run whose expectations hold, 1 when one fails, 2 for a bad option\n"
           "or scenario, 3 when the firmware faulted\n";
}

namespace {

// "N[:SEED]": N from 1, SEED from 0 to 2^64-1, each decimal or 0x hex.
std::optional<FlashCut> parse_flash_cut(std::string_view text)
{
    // Without a colon, find gives npos and the substr below takes the whole text as N. So "5"
    // means step 5 with seed 0, and "5:7" means step 5 with seed 7.
    const size_t colon = text.find(':');
    bool too_big = false;
    const auto step = parse_number(text.substr(0, colon), &too_big);
    const auto seed = colon == std::string_view::npos ? std::optional<uint64_t>(0)
                                                      : parse_number(text.substr(colon + 1), &too_big);
    // Step 0 is refused because operations are counted from 1, so a cut at 0 would never come.
    if (!step || *step == 0 || !seed || too_big)
        return std::nullopt;
    return FlashCut{*step, *seed};
}

// A TCP port, 0 to 65535, in decimal.
std::optional<uint16_t> parse_port(std::string_view text)
{
    // Wider than the result on purpose: 70000 is read in full and then refused by the range test,
    // where a cast to 16 bits alone would have turned it into 4464.
    unsigned port = 0;
    // from_chars skips no spaces and takes no sign for an unsigned number, but it stops quietly at
    // the first character that is no digit. Comparing `end` with the text's end is what refuses
    // "80x".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

}  // namespace

// A test on the text alone, which suffices because parse_options lets through only "localhost" or
// a dotted IPv4 address. The whole 127.x.x.x block counts as loopback, not just 127.0.0.1.
bool ServeAddress::loopback() const { return host == "localhost" || host.starts_with("127."); }

OptionsResult parse_options(int argc, const char* const* argv)
{
    OptionsResult result;
    Options& o = result.options;
    for (int i = 1; i < argc && result.error.empty(); ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_inline_value = false;
        // Only arguments with two dashes are split, so a scenario path may contain '='. The split
        // is at the first '=': "--trace=a=b" gives the value "a=b".
        if (arg.starts_with("--")) {
            if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline_value = true;
            }
        }
        // Takes the text after '=' if there was one, otherwise the next argument, moving `i` on so
        // that the loop does not read it again. That next argument is taken whatever it looks
        // like, even with a leading dash. An empty value counts as missing. On false the error is
        // already set and the caller has nothing more to do.
        auto take_value = [&](std::string_view& out) {
            if (has_inline_value) {
                out = value;
            } else if (i + 1 < argc) {
                out = argv[++i];
            } else {
                result.error = std::string(arg) + " needs a value";
                return false;
            }
            if (out.empty()) {
                result.error = std::string(arg) + " needs a value";
                return false;
            }
            return true;
        };
        // Refuses forms like "--bench=1", so that a value given to a plain switch is reported
        // instead of being dropped.
        auto no_value = [&]() {
            if (has_inline_value)
                result.error = std::string(arg) + " takes no value";
            return !has_inline_value;
        };

        std::string_view v;
        // Help does not end the walk: a bad argument after it still sets the error. "-h" has a
        // single dash and is never split, so "-h=1" ends up as an unknown option.
        if (arg == "--help" || arg == "-h") {
            if (no_value())
                o.help = true;
        } else if (arg == "--timestamps") {
            if (no_value())
                o.timestamps = true;
        } else if (arg == "--realtime") {
            if (no_value())
                o.realtime = true;
        } else if (arg == "--bench") {
            if (no_value())
                o.bench = true;
        } else if (arg == "--stacks") {
            if (no_value())
                o.stacks = true;
        } else if (arg == "--flash-report") {
            if (no_value())
                o.flash_report = true;
        } else if (arg == "--image") {
            if (take_value(v))
                o.image_file = std::string(v);
        } else if (arg == "--trace") {
            if (take_value(v))
                o.trace_file = std::string(v);
        } else if (arg == "--vcd") {
            if (take_value(v))
                o.vcd_file = std::string(v);
        } else if (arg == "--flash") {
            if (take_value(v))
                o.flash_file = std::string(v);
        } else if (arg == "--cut-at-flash-step") {
            if (take_value(v)) {
                o.flash_cut = parse_flash_cut(v);
                if (!o.flash_cut)
                    result.error = "--cut-at-flash-step: " + shown_word(v) +
                                   " is not N[:SEED] (N from 1, SEED from 0 to 2^64-1, decimal or 0x...)";
            }
        } else if (arg == "--flash-before-cut") {
            if (take_value(v))
                o.flash_before_cut = std::string(v);
        } else if (arg == "--flash-after-cut") {
            if (take_value(v))
                o.flash_after_cut = std::string(v);
        } else if (arg == "--until") {
            if (take_value(v)) {
                std::string why;
                o.until_cycle = parse_time(v, &why);
                if (!o.until_cycle)
                    result.error = "--until: " + shown_word(v) + " is " + why;
            }
        } else if (arg == "--relay") {
            if (take_value(v)) {
                // A missing colon leaves the port empty, which the test below refuses together
                // with a bad number.
                const size_t colon = v.rfind(':');
                const auto port = colon == std::string_view::npos ? std::nullopt : parse_port(v.substr(colon + 1));
                // An empty host (colon at 0) and port 0 are both refused, since there must be a
                // definite server to connect to; --serve, which listens, does accept port 0. The
                // host's text is not checked here.
                if (colon == 0 || !port || *port == 0) {
                    result.error = "--relay: " + shown_word(v) + " is not HOST:PORT (like 127.0.0.1:2525)";
                } else {
                    o.relay_host = std::string(v.substr(0, colon));
                    o.relay_port = *port;
                }
            }
        } else if (arg == "--serve") {
            if (take_value(v)) {
                const size_t colon = v.rfind(':');
                const auto port = parse_port(colon == std::string_view::npos ? v : v.substr(colon + 1));
                const std::string host = colon == std::string_view::npos ? "127.0.0.1" : std::string(v.substr(0, colon));
                in_addr address{};
                // inet_pton reads only dotted IPv4 numbers, so "localhost" has to be let through
                // by name. The parsed address itself is dropped; the host is kept as text.
                if (!port || (host != "localhost" && inet_pton(AF_INET, host.c_str(), &address) != 1))
                    result.error = "--serve: " + shown_word(v) +
                                   " is not [ADDR:]PORT (like 8080 or 127.0.0.1:8080; ADDR an IPv4 address)";
                else
                    o.serve = ServeAddress{host, *port};
            }
        } else if (arg == "--relay-wait") {
            if (take_value(v)) {
                std::string why;
                const std::optional<uint64_t> cycles = parse_time(v, &why);
                // parse_time answers in simulated cycles, while this wait is wall time in
                // milliseconds, so the cycles are converted back. At 100,000 cycles per
                // millisecond, "5s" is 500,000,000 cycles and gives 5000. The division rounds
                // down, so a time under 1 ms becomes 0 and is refused below.
                const uint64_t ms = cycles ? *cycles / cycles_from_ms(1) : 0;
                if (!cycles)
                    result.error = "--relay-wait: " + shown_word(v) + " is " + why;
                else if (ms == 0 || ms > static_cast<uint64_t>(kLongestRelayWaitMs))
                    result.error = "--relay-wait: " + shown_word(v) + " is not from 1ms to 3600s";
                else {
                    // The range test above was made in 64 bits, so the value fits an int by now.
                    o.relay_wait_ms = static_cast<int>(ms);
                    // Kept apart from the value, because "--relay-wait 30s" equals the default and
                    // could not otherwise be told from an absent option when the need for --relay
                    // is checked.
                    o.relay_wait_given = true;
                }
            }
        } else if (arg.starts_with("-") && arg != "-") {
            // Stands after the known options, so it catches only what none of them matched. A lone
            // "-" passes on and becomes the scenario, meaning standard input.
            result.error = "unknown option " + shown_word(arg) + " (see --help)";
        } else if (!o.scenario_file.empty()) {
            result.error = "one scenario only: " + shown_word(arg) + " follows " + shown_word(o.scenario_file);
        } else {
            o.scenario_file = std::string(arg);
        }
    }
    // From here on come the rules between options. Each one first tests that no error is set, so
    // the earliest message is kept and later rules cannot overwrite it.
    if (result.error.empty() && o.bench && !o.scenario_file.empty())
        result.error = "--bench runs the idle firmware and takes no scenario";
    if (result.error.empty() && o.bench && !o.flash_file.empty())
        result.error = "--bench runs the idle firmware on the image alone: it takes no --flash";
    if (result.error.empty() && o.bench && o.flash_cut)
        result.error = "--bench measures the idle firmware's speed: it takes no --cut-at-flash-step";
    // When both files are given without a cut, the message names --flash-before-cut;
    // --flash-after-cut is named only when it stands alone.
    if (result.error.empty() && !o.flash_cut && (!o.flash_before_cut.empty() || !o.flash_after_cut.empty()))
        result.error = std::string(o.flash_before_cut.empty() ? "--flash-after-cut" : "--flash-before-cut") +
                       " keeps the flash of a cut: it needs --cut-at-flash-step";
    if (result.error.empty() && o.relay_wait_given && o.relay_host.empty())
        result.error = "--relay-wait is the wait for a real server's reply: it needs --relay";
    if (result.error.empty() && o.serve && o.bench)
        result.error = "--serve shows a run of the board: it takes no --bench";
    if (result.error.empty() && o.serve && o.realtime)
        result.error = "--serve paces the run itself (1x at first, then as the page asks): it takes no --realtime";
    if (result.error.empty() && o.stacks && o.image_file.empty())
        result.error = "--stacks measures the board image's stacks: it needs --image";
    return result;
}

}  // namespace sim::program

// Scenario files of corvane-sim: settings lines, then one timed line each.
//
//   # comment                              (whole line or trailing)
//   set wiegand-interval 2ms               (settings come before the first timed line)
//   set network-time 1766381025            (the network's time server: seconds since 1970 at power-up)
//   12.5s door open                        (<time> <device> <action> [argument])
//   14s card 0x0249F1B interval 5ms      (a frame at the reader's bit interval of 5 ms)
//   20s module chaos 7                     (a flaky module from then on; `module calm` ends it)
//   30s network down                       (the access point goes away; `network up` brings it back)
//   40s power off                          (the board's supply is cut; `power on` brings it back)
//   50s reset                              (the RESET pin: the chip starts again)
//   55s console "registro"                 (the installer types a line on the console, CR after it)
//   15s expect console "Alarma Activada" within 1s
//   60s end
//
// Times count from power-up, with a unit (s, ms, us), and never go backwards.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::program {

enum class Verb {
    DoorOpen,
    DoorClose,
    MotionOn,
    MotionOff,
    Button,   // value: extra bounce edges; release_bounce: those of the release
    Card,     // value: the 26-bit frame
    Wiegand,  // value: 0 (DATA0) or 1 (DATA1)
    Relay,    // word: the relay condition
    ModuleChaos,  // seed: where the flaky module's misbehaviour is drawn from
    ModuleCalm,
    NetworkDown,  // the network's access point goes down ...
    NetworkUp,    // ... and comes back
    PowerOff,     // the board's supply is cut ...
    PowerOn,      // ... and comes back
    Reset,        // the RESET pin
    Console,      // word: the text the installer types on the console, before its CR
    End,
};

struct Action {
    uint64_t cycle = 0;
    int line = 0;
    Verb verb = Verb::End;
    uint32_t value = 0;
    uint32_t release_bounce = 0;
    std::string word;
    uint64_t seed = 0;
    std::optional<uint64_t> interval_cycles;  // Card: the bit interval of this frame alone
};

// A quoted text of an expectation: literal pieces between its '*' wildcards ("\*" is a
// literal star). No pieces: any text.
struct Pattern {
    std::vector<std::string> pieces;
    bool matches(std::string_view text) const;
};

enum class Check {
    Console,     // a console line (without its "LOG_INFO: ") matches `text`
    Pad,         // the pad's level at the line's time
    Email,       // an e-mail accepted by the relay: `text` the subject, `body` the body
    EmailCount,  // how many e-mails the relay had accepted by the line's time
};

struct Expectation {
    uint64_t cycle = 0;
    int line = 0;
    Check check = Check::Console;
    bool negated = false;                 // `expect no ...`
    std::optional<uint64_t> within_cycles;  // Console, Email: the window; none: to the run's end
    Pattern text;
    Pattern body;
    std::string pad;    // Pad: "P0.7"
    int level = 0;      // Pad
    uint32_t count = 0; // EmailCount
    std::string written;  // the words after "expect", for reports
};

// What the built-in relay can be told to do (`relay <condition>`).
const std::vector<std::string_view>& relay_conditions();

struct Scenario {
    std::optional<uint64_t> wiegand_interval_cycles;
    std::optional<uint64_t> wiegand_width_cycles;
    // The network's time at power-up, in seconds since 1970 (its time server answers).
    std::optional<uint64_t> network_time;
    std::vector<Action> actions;  // in time order; an `end` is the last one
    std::vector<Expectation> expectations;  // in time order

    // When a run of this scenario stops: at its `end`, else 10 s after its last timed
    // line, or at the end of its last expectation's window if that is later.
    uint64_t stop_cycle() const;
};

struct ParseError {
    int line = 0;  // 1-based; 0 when the error is not on a line
    std::string message;
};

struct ParseResult {
    Scenario scenario;
    std::optional<ParseError> error;
};

ParseResult parse_scenario(std::string_view text);

// The latest time a scenario or --until may name: about 317 years of virtual time.
constexpr uint64_t kLastCycle = 10'000'000'000ull * 100'000'000ull;

// "12s", "1500ms", "250us", "12.5s" -> core cycles (100 MHz). Empty when the text is
// not a time, is finer than one cycle or lies beyond kLastCycle; `why` then says which.
std::optional<uint64_t> parse_time(std::string_view text, std::string* why = nullptr);

// Cycles as the shortest exact time text ("12.5s", "1500ms" stays "1.5s", "250us").
std::string format_time(uint64_t cycles);

}  // namespace sim::program

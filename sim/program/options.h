// Command line of corvane-sim.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace sim::program {

constexpr int kDefaultRelayWaitMs = 30'000;
// The longest --relay-wait: an hour.
constexpr int kLongestRelayWaitMs = 3'600'000;

// --cut-at-flash-step N[:SEED]: the supply cut during the run's N-th flash operation, at an
// instant within it drawn from SEED.
struct FlashCut {
    uint64_t step = 0;  // from 1
    uint64_t seed = 0;
};

// --serve [ADDR:]PORT: where the board's page is served.
struct ServeAddress {
    std::string host;  // an IPv4 address or "localhost"
    uint16_t port = 0;  // 0: a free port the system picks
    bool loopback() const;
};

struct Options {
    bool help = false;
    bool timestamps = false;
    bool realtime = false;
    bool bench = false;
    bool stacks = false;     // --stacks
    bool flash_report = false;  // --flash-report
    std::string image_file;  // --image FILE.elf: the emulated engine
    std::string trace_file;  // --trace FILE
    std::string vcd_file;    // --vcd FILE
    std::string flash_file;  // --flash FILE: the board's flash, read before the run, written after
    std::optional<FlashCut> flash_cut;
    std::string flash_before_cut;  // --flash-before-cut FILE: the flash as the cut's operation began
    std::string flash_after_cut;   // --flash-after-cut FILE: the flash as the cut left it
    std::optional<uint64_t> until_cycle;
    std::string relay_host;  // --relay HOST:PORT
    uint16_t relay_port = 0;
    // --relay-wait TIME: how long the bridge waits, in wall time, for a reply of a server
    // that sends nothing more before it counts as silent.
    int relay_wait_ms = kDefaultRelayWaitMs;
    bool relay_wait_given = false;
    std::optional<ServeAddress> serve;  // --serve
    std::string scenario_file;  // empty: the built-in demo
};

struct OptionsResult {
    Options options;
    std::string error;  // empty when the command line is good
};

OptionsResult parse_options(int argc, const char* const* argv);

// The --help text: every option.
std::string usage();

}  // namespace sim::program

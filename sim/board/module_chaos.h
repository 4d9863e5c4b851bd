// A flaky WiFly module: seeded misbehaviour of what the module sends to the chip and of
// its TCP connection, for the module model (wifly_module.h) to apply while chaos is on.
//
// Everything is drawn from one small fixed generator (splitmix64) seeded by the scenario,
// in the order the module asks, at the virtual times it asks: the same seed and the same
// input give the same bytes at the same times on every machine. What the chip sends is
// never altered; only the module's output, its answers to "$$$" and "open", and its
// connection are.
//
// Misbehaviours:
//   Garbage         random bytes (any value but NUL) mixed into a piece of output
//   Nul             NUL bytes mixed in
//   Percent         printf conversions ("%s%n%x%%d" and the like) mixed in
//   LongReply       a piece of output padded past 1000 bytes (the driver's buffer)
//   Stream          a continuous stream to the chip, without CR, LF or any gap, for
//                   5 to 40 s of virtual time, beside the module's own output
//   Truncate        a piece of output (a reply, the relay's bytes) cut in its middle
//   BareClose       the text "*CLOS*" while the connection stays
//   NoCmd           "$$$" enters command mode without answering "CMD"
//   CmdWithoutMode  "$$$" answered by "CMD", the module staying where it was
//   NoOpen          a connection that opens without "*OPEN*"
//   DoubleOpen      "*OPEN*" twice
//   Drop            the connection dropped (with "*CLOS*") at a random time while open
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "sim/core/events.h"
#include "sim/periph/serial_peer.h"

namespace sim {

enum class ChaosKind : unsigned {
    Garbage,
    Nul,
    Percent,
    LongReply,
    Stream,
    Truncate,
    BareClose,
    NoCmd,
    CmdWithoutMode,
    NoOpen,
    DoubleOpen,
    Drop,
};
constexpr unsigned kChaosKinds = 12;
constexpr unsigned chaos_bit(ChaosKind kind) { return 1u << static_cast<unsigned>(kind); }
constexpr unsigned kEveryChaosKind = (1u << kChaosKinds) - 1;

// splitmix64: a fixed sequence for a seed, whatever the platform or library.
class ChaosRandom {
public:
    explicit ChaosRandom(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // Uniform enough in [0, n); 0 when n is 0.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    // In [low, high].
    uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
    bool one_in(uint64_t n) { return below(n) == 0; }

private:
    uint64_t state_;
};

class ModuleChaos {
public:
    // What "$$$" does once its guard time has passed.
    enum class Escape { Normal, Silent, Ignored };

    // Chaos of the kinds in `kinds` (chaos_bit()s), drawn from `seed`. The stream goes to
    // `line`; `drop_connection` drops the module's open connection and reports "*CLOS*".
    // `every_time`: each chance of a kind that is on is taken (a test forcing one kind).
    ModuleChaos(uint64_t seed, SerialLine& line, std::function<void()> drop_connection,
                unsigned kinds = kEveryChaosKind, bool every_time = false);
    ~ModuleChaos();
    ModuleChaos(const ModuleChaos&) = delete;
    ModuleChaos& operator=(const ModuleChaos&) = delete;

    // A piece of output on its way to the chip, as the flaky module sends it.
    std::string outgoing(std::string_view text);
    Escape escape();
    // How many "*OPEN*" notices an accepted connection gets (0, 1 or 2).
    int open_notices();
    // The connection opened / ended: a drop may be planned / a planned drop is void.
    void connection_opened();
    void connection_ended();
    // The module was reset: it falls silent, and the stream stops.
    void reset();

    bool streaming() const { return stream_event_ != 0; }

    // A piece of output of n bytes is mangled with odds n in kBytesPerFault, and starts the
    // stream with odds n in kBytesPerStream: by bytes, so that an echo (one byte a piece)
    // is no likelier to go wrong than a reply. One "$$$" in kEscapeOdds, one connection in
    // kOpenOdds and one in kDropOdds go wrong.
    static constexpr uint64_t kBytesPerFault = 2500;
    static constexpr uint64_t kBytesPerStream = 25000;
    static constexpr uint64_t kEscapeOdds = 8;
    static constexpr uint64_t kOpenOdds = 8;
    static constexpr uint64_t kDropOdds = 6;
    // The stream keeps this many bytes queued ahead of the receiver: never a gap.
    static constexpr size_t kStreamAhead = 32;

private:
    bool on(ChaosKind kind) const { return (kinds_ & chaos_bit(kind)) != 0; }
    // Whether a chance of `odds` (one in odds) is taken.
    bool chance(uint64_t odds) { return every_time_ || random_.one_in(odds); }
    // One of the output kinds that are on, drawn by weight; false when none is.
    bool pick_output(ChaosKind& kind);
    void insert(std::string& text, std::string_view piece);
    void start_stream();
    void feed_stream();
    void stop_stream();

    ChaosRandom random_;
    SerialLine& line_;
    std::function<void()> drop_connection_;
    unsigned kinds_;
    bool every_time_;
    EventId stream_event_ = 0;
    uint64_t stream_end_ = 0;
    EventId drop_event_ = 0;
};

}  // namespace sim

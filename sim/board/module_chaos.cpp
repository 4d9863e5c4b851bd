/*
 * Turns pieces of module output, "$$$" answers and connection openings into faulty ones, by draws
 * from a single generator. Each decision is drawn at the moment it is asked for, and a kind that
 * is off often costs no draw, so adding, removing or reordering a draw changes everything after it
 * for the same seed. Two faults outlast their call, the stream and the planned drop: each lives as
 * one scheduled event whose id is 0 while none is pending.
 */
#include "sim/board/module_chaos.h"

#include <algorithm>
#include <array>

#include "sim/core/clock.h"

namespace sim {
namespace {

// A weight counts against the sum of the enabled kinds only: with all six on the sum is 17, so
// Garbage comes up 4 times in 17.
struct Weighted {
    ChaosKind kind;
    uint64_t weight;
};

// The ways one piece of output goes wrong, by how often a flaky module shows them.
constexpr std::array<Weighted, 6> kOutputKinds = {{
    {ChaosKind::Garbage, 4},
    {ChaosKind::Nul, 3},
    {ChaosKind::Percent, 3},
    {ChaosKind::LongReply, 2},
    {ChaosKind::Truncate, 3},
    {ChaosKind::BareClose, 2},
}};

// Conversions that a printf-style log of module text would act on.
constexpr std::array<std::string_view, 5> kConversions = {"%s%n%x%%d", "%n%n%n%n", "%s%s%s%s%s", "%99999999d%p",
                                                          "%.*s%hhn%ls"};

constexpr uint64_t kLongestDropDelay = cycles_from_ms(3000);
// A reply padded past the driver's 1000-byte buffer: this many bytes more, at least.
constexpr uint64_t kLongReplyLeast = 1001;
// Bounds the drawn target, not the result: whole lines are added until it is reached, so the
// filler can run up to 91 bytes over.
constexpr uint64_t kLongReplyMost = 1800;

char printable(ChaosRandom& random) { return static_cast<char>(random.between(0x20, 0x7e)); }

}  // namespace

uint64_t ChaosRandom::next()
{
    state_ += 0x9e3779b97f4a7c15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

ModuleChaos::ModuleChaos(uint64_t seed, SerialLine& line, std::function<void()> drop_connection, unsigned kinds,
                         bool every_time)
    : random_(seed),
      line_(line),
      drop_connection_(std::move(drop_connection)),
      kinds_(kinds & kEveryChaosKind),
      every_time_(every_time)
{
}

// The pending events capture `this`, so they must be cancelled before the object goes.
ModuleChaos::~ModuleChaos() { reset(); }

// The generator is not rewound: after a reset the draws go on from where they were.
void ModuleChaos::reset()
{
    stop_stream();
    connection_ended();
}

bool ModuleChaos::pick_output(ChaosKind& kind)
{
    uint64_t total = 0;
    for (const Weighted& w : kOutputKinds)
        total += on(w.kind) ? w.weight : 0;
    if (total == 0)
        return false;
    uint64_t draw = random_.below(total);
    for (const Weighted& w : kOutputKinds) {
        if (!on(w.kind))
            continue;
        // With only Nul (3) and Truncate (3) on, a draw of 4 passes Nul, leaves 1 and picks
        // Truncate.
        if (draw < w.weight) {
            kind = w.kind;
            return true;
        }
        draw -= w.weight;
    }
    return false;
}

void ModuleChaos::insert(std::string& text, std::string_view piece)
{
    // The + 1 lets the piece land after the last byte too, and gives an empty text its one
    // position.
    text.insert(random_.below(text.size() + 1), piece);
}

std::string ModuleChaos::outgoing(std::string_view text)
{
    std::string out(text);
    const uint64_t size = std::max<uint64_t>(text.size(), 1);
    // For 250 bytes the odds are 1 in 100. A stream that starts here queues its first bytes before
    // this piece is returned.
    if (on(ChaosKind::Stream) && !streaming() && (every_time_ || random_.below(kBytesPerStream) < size))
        start_stream();
    ChaosKind kind = ChaosKind::Garbage;
    // At most one fault per piece; one of 2500 bytes or more always passes this draw.
    if ((!every_time_ && random_.below(kBytesPerFault) >= size) || !pick_output(kind))
        return out;
    switch (kind) {
    case ChaosKind::Garbage: {
        std::string garbage(random_.between(1, 8), '\0');
        for (char& c : garbage)
            c = static_cast<char>(random_.between(1, 0xff));
        insert(out, garbage);
        break;
    }
    case ChaosKind::Nul: insert(out, std::string(random_.between(1, 3), '\0')); break;
    case ChaosKind::Percent: insert(out, kConversions[random_.below(kConversions.size())]); break;
    case ChaosKind::LongReply: {
        // Lines of filler, as a module that repeats itself or dumps its settings.
        const uint64_t extra = random_.between(kLongReplyLeast, kLongReplyMost);
        std::string filler;
        while (filler.size() < extra) {
            const uint64_t width = random_.between(20, 90);
            for (uint64_t i = 0; i < width; ++i)
                filler += printable(random_);
            filler += "\r\n";
        }
        out += filler;
        break;
    }
    // The new length is below the old one, so at least one byte goes and a one-byte echo vanishes
    // whole.
    case ChaosKind::Truncate: out.resize(random_.below(out.size())); break;
    case ChaosKind::BareClose: insert(out, "*CLOS*"); break;
    default: break;
    }
    return out;
}

ModuleChaos::Escape ModuleChaos::escape()
{
    const bool silent = on(ChaosKind::NoCmd);
    const bool ignored = on(ChaosKind::CmdWithoutMode);
    if ((!silent && !ignored) || !chance(kEscapeOdds))
        return Escape::Normal;
    if (silent && ignored)
        return random_.one_in(2) ? Escape::Silent : Escape::Ignored;
    return silent ? Escape::Silent : Escape::Ignored;
}

int ModuleChaos::open_notices()
{
    const bool none = on(ChaosKind::NoOpen);
    const bool twice = on(ChaosKind::DoubleOpen);
    if ((!none && !twice) || !chance(kOpenOdds))
        return 1;
    if (none && twice)
        return random_.one_in(2) ? 0 : 2;
    return none ? 0 : 2;
}

void ModuleChaos::connection_opened()
{
    connection_ended();
    if (!on(ChaosKind::Drop) || !chance(kDropOdds))
        return;
    drop_event_ = schedule_in(random_.below(kLongestDropDelay + 1), [this] {
        // Cleared first, so that a connection_ended() reached from the callback does not cancel
        // the event now running.
        drop_event_ = 0;
        drop_connection_();
    });
}

void ModuleChaos::connection_ended()
{
    cancel(drop_event_);
    drop_event_ = 0;
}

void ModuleChaos::start_stream()
{
    stream_end_ = now() + random_.between(cycles_from_s(5), cycles_from_s(40));
    feed_stream();
}

// Tops the line up to kStreamAhead queued bytes, and comes back before half of them
// have gone: the receiver never sees a pause.
void ModuleChaos::feed_stream()
{
    // Stays 0 when the stream's time is up, which makes streaming() false and lets a later piece
    // start another.
    stream_event_ = 0;
    if (now() >= stream_end_)
        return;
    const size_t queued = line_.bytes_in_flight();
    if (queued < kStreamAhead) {
        std::string bytes(kStreamAhead - queued, ' ');
        for (char& c : bytes)
            c = printable(random_);
        line_.send_to_chip(bytes);
    }
    // The floor keeps the delay above zero, so the refill cannot reschedule itself forever at one
    // virtual time.
    const uint64_t character = std::max<uint64_t>(line_.character_cycles(), 100);
    stream_event_ = schedule_in(character * (kStreamAhead / 2), [this] { feed_stream(); });
}

void ModuleChaos::stop_stream()
{
    cancel(stream_event_);
    stream_event_ = 0;
}

}  // namespace sim

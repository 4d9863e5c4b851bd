// The built-in relay's command parser on any client bytes. The first byte of an input
// sets the relay's condition (its low four bits, the conditions in their order) and whether
// the client waits for each reply (bit 4 clear) or sends everything at once; the rest is
// what the client sends, line by line. The
// relay must answer only with well-formed SMTP replies, nothing after it closed, and
// record a message only with its "250" to the final dot.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "tests/fuzz/fuzz_check.h"

namespace sim {
// The harness is the board: it owns the clock and moves it from event to event.
Clock g_clock;
void service() {}

namespace trace {
// Accepted messages are read from the relay itself; the board's trace is not linked.
void email(std::string_view, std::string_view, std::string_view, std::string_view,
           const std::vector<std::pair<std::string, std::string>>&)
{
}
}  // namespace trace
}  // namespace sim

namespace {

class CheckingLink final : public sim::RelayLink {
public:
    void relay_bytes(std::string_view bytes) override
    {
        FUZZ_CHECK(!closed);
        check_reply(bytes);
        last_reply.assign(bytes);
        ++replies;
    }
    void relay_closed() override
    {
        FUZZ_CHECK(!closed);
        closed = true;
    }

    bool closed = false;
    size_t replies = 0;
    std::string last_reply;

private:
    // "ddd-text" lines, then one "ddd text" line, one code, each line ending CR LF.
    static void check_reply(std::string_view reply)
    {
        FUZZ_CHECK(!reply.empty());
        std::string_view code;
        while (!reply.empty()) {
            const size_t end = reply.find("\r\n");
            FUZZ_CHECK(end != std::string_view::npos && end >= 4);
            const std::string_view line = reply.substr(0, end);
            FUZZ_CHECK(line[0] >= '2' && line[0] <= '5');
            FUZZ_CHECK(line[1] >= '0' && line[1] <= '9' && line[2] >= '0' && line[2] <= '9');
            if (code.empty())
                code = line.substr(0, 3);
            FUZZ_CHECK(line.substr(0, 3) == code);
            FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
            reply.remove_prefix(end + 2);
            FUZZ_CHECK(line[3] == (reply.empty() ? ' ' : '-'));
        }
    }
};

// Fires the relay's events, in time order, until none is left.
void settle()
{
    while (sim::next_event_time() != UINT64_MAX) {
        if (sim::next_event_time() > sim::g_clock.now)
            sim::g_clock.now = sim::next_event_time();
        sim::fire_due_events();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    using Condition = sim::SmtpRelay::Condition;
    constexpr int kConditions = static_cast<int>(Condition::No8BitMime) + 1;
    const auto condition = static_cast<Condition>((data[0] & 0x0F) % kConditions);
    const bool pipelined = (data[0] & 0x10) != 0;
    const std::string_view client(reinterpret_cast<const char*>(data + 1), size - 1);

    CheckingLink link;
    {
        sim::SmtpRelay relay;
        relay.set_address("relay.test", 25);
        relay.set_login({"dXNlcg==", "cGFzcw=="});  // "user", "pass"
        relay.set_condition(condition);
        if (condition == Condition::Unreachable) {
            FUZZ_CHECK(!relay.connect(sim::SmtpRelay::kAddress, 25, link));
            return 0;
        }
        FUZZ_CHECK(relay.connect(sim::SmtpRelay::kAddress, 25, link));
        settle();
        FUZZ_CHECK(link.replies == 1 && link.last_reply.starts_with("220 "));

        size_t pos = 0;
        while (pos < client.size() && !link.closed) {
            size_t end = client.find('\n', pos);
            end = end == std::string_view::npos ? client.size() : end + 1;
            const size_t messages = relay.messages().size();
            relay.send(client.substr(pos, end - pos));
            pos = end;
            if (pipelined)
                continue;
            settle();
            if (relay.messages().size() != messages) {
                FUZZ_CHECK(relay.messages().size() == messages + 1);
                FUZZ_CHECK(link.last_reply.starts_with("250 "));
                FUZZ_CHECK(!relay.messages().back().recipients.empty());
            }
        }
        settle();
        for (const sim::SmtpMessage& m : relay.messages())
            FUZZ_CHECK(!m.recipients.empty());
        relay.close();
    }
    settle();
    return 0;
}

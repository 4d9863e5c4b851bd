// The flaky module (module_chaos.h): the same seed gives the same bytes at the same times,
// each misbehaviour shows up, calm() gives the model back; and the trace's records of the
// module's TCP connection.
//
// Several modules run side by side on lines of their own, in the same virtual time, typed
// the same input: a calm one beside chaotic ones shows what chaos changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "fake_line.h"
#include "sim/board/module_chaos.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"

namespace {

using sim::ChaosKind;
using sim::WiflyModule;
using wifly_test::FakeLine;

// Virtual time is counted in core cycles. The trace helpers below divide cycles by 100 to get
// microseconds, so ms(1) is 100,000 cycles and one character on the line (17,280 cycles) takes
// 172.8 us.
constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }

// One module with its line and its relay.
struct Rig {
    FakeLine line;
    sim::SmtpRelay relay;
    // Declared last because it is given the line and the relay: members are built in order and
    // destroyed in reverse, so both exist before the module and outlive it.
    WiflyModule module{line, &relay};
};

using Rigs = std::vector<std::unique_ptr<Rig>>;

// Rigs sit behind pointers so that their addresses stay fixed while the vector grows. The events
// FakeLine schedules capture its `this`, and the module is tied to its own line and relay.
Rigs make_rigs(size_t n)
{
    Rigs rigs;
    for (size_t i = 0; i < n; ++i)
        rigs.push_back(std::make_unique<Rig>());
    return rigs;
}

// FakeLine::type only schedules the bytes, so no virtual time passes between two rigs. Rigs that
// were typed the same input so far get each byte at the same cycle, which makes their recorded
// times comparable.
void type_all(Rigs& rigs, const std::string& text)
{
    for (auto& r : rigs)
        r->line.type(text);
}

// The panel's way through the module, blind to what comes back: "$$$", the join and the
// TCP settings, "open", an SMTP dialogue as data, "$$$", "close", "exit"; twice.
void play_session(Rigs& rigs)
{
    // The wait runs from the first byte typed, not from the last, so it covers the sending as well
    // as the answer. "$$$" takes about 0.5 ms of its 400, which leaves more than the 250 ms guard
    // after the third '$'.
    const auto step = [&](const std::string& text, uint64_t wait) {
        type_all(rigs, text);
        sim::run_for(ms(wait));
    };
    // One mail is sent per round, so a session without trouble leaves two messages at the relay. A
    // round lasts 4.41 s, and with the tail after the loop a session takes 10.82 s.
    for (int round = 0; round < 2; ++round) {
        // "$$$" counts as an escape only after 250 ms of silence, hence the pause here and the one
        // after QUIT.
        sim::run_for(ms(300));
        step("$$$", 400);
        step("set wlan phrase " WLAN_PWD_TEXT "\r\n", 50);
        step("join " WLAN_SSID_TEXT "\r\n", 1200);
        for (const char* c : {"set ip proto 2", "set dns name " SMTP_HOST_TEXT, "set ip host 0",
                              "set ip remote " SMTP_PORT_TEXT, "set com remote 0", "show t t"})
            step(std::string(c) + "\r\n", 60);
        step("open\r\n", 300);
        // The CR LF added by the loop completes the text: the mail body ends in a lone ".", and
        // the added line end turns it into the end of the SMTP data.
        for (const char* c : {"EHLO panel.example.net", "AUTH LOGIN", SMTP_USER_B64_TEXT, SMTP_PWD_B64_TEXT,
                              "MAIL FROM:<" MAIL_SENDER_TEXT ">", "RCPT TO:<" MAIL_RECEIVER_TEXT ">", "DATA",
                              "Subject: ALARMA\r\n\r\nSe ha producido una intrusion\r\n.", "QUIT"})
            step(std::string(c) + "\r\n", 100);
        sim::run_for(ms(300));
        step("$$$", 400);
        step("close\r\n", 100);
        // Leaves command mode, so that the next round's "$$$" starts from data mode again.
        step("exit\r\n", 100);
    }
    // Lets output still queued on the lines arrive before a test compares what was received.
    sim::run_for(ms(2000));
}

// Powers up the simulated machine before a test body builds its rigs. ForcedChaos extends this
// SetUp and must call it first for the same reason.
class Chaos : public testing::Test {
protected:
    void SetUp() override
    {
        sim::power_up();
        sim::run_for(ms(600));  // every module past its banner
    }
};

// The three rigs start chaos at the same virtual instant and hear the same input, so the recorded
// times can be compared cycle for cycle, with no offset or tolerance. The third rig has to differ
// only in its bytes.
TEST_F(Chaos, TheSameSeedGivesTheSameBytesAtTheSameTimesAndAnotherSeedOthers)
{
    Rigs rigs = make_rigs(3);
    rigs[0]->module.start_chaos(42);
    rigs[1]->module.start_chaos(42);
    rigs[2]->module.start_chaos(43);
    play_session(rigs);
    EXPECT_EQ(rigs[0]->line.received(), rigs[1]->line.received());
    EXPECT_EQ(rigs[0]->line.times(), rigs[1]->line.times());
    EXPECT_EQ(rigs[0]->relay.replies(), rigs[1]->relay.replies());
    EXPECT_NE(rigs[0]->line.received(), rigs[2]->line.received());
}

// Pins the generator itself. The tests below use fixed seeds and expect a misbehaviour for some of
// them but not for all, so another generator would change which seeds show it.
TEST(ChaosRandom, IsSplitmix64)
{
    // The generator's first outputs for seed 0 and seed 1234567, as every platform gives them.
    sim::ChaosRandom zero(0);
    EXPECT_EQ(zero.next(), 0xe220a8397b1dcdafull);
    EXPECT_EQ(zero.next(), 0x6e789e6aa1b965f4ull);
    sim::ChaosRandom other(1234567);
    EXPECT_EQ(other.next(), 0x599ed017fb08fc85ull);
}

// ---- misbehaviours of the output, over a set of seeds at their usual odds ----

struct Session {
    // Holds references into a Rig and owns nothing; it is built for one call of `shows` and must
    // not outlive the rig.
    const FakeLine& line;
    const sim::SmtpRelay& relay;
};

// The cast matters where char is signed: byte 0xFF would read as -1 and fail the comparison with
// 0x80.
bool has_high_byte(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The search resumes one character after each hit, so overlapping matches count: "*CLOS*CLOS*"
// holds "*CLOS*" twice.
int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The longest stretch of bytes back to back (each a character after the last), in
// seconds; with `line_end_breaks`, a CR or LF ends a stretch too.
double longest_busy_stretch(const FakeLine& line, bool line_end_breaks)
{
    // bytes[i] arrived at times[i]; FakeLine appends to both in the same event, so one index
    // serves both.
    const std::string& bytes = line.received();
    const std::vector<uint64_t>& times = line.times();
    uint64_t longest = 0;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool line_end = bytes[i] == '\r' || bytes[i] == '\n';
        // Bytes sent without a pause are exactly kChar apart, so any other gap ends the stretch.
        // The test on `start` spares a stretch's first byte the comparison with its predecessor,
        // and keeps i - 1 from being used at index 0.
        const bool broken =
            (line_end_breaks && line_end) || (i > start && times[i] - times[i - 1] != FakeLine::kChar);
        if (broken)
            start = i + 1;
        else
            longest = std::max(longest, times[i] - times[start]);
    }
    // The span runs from first to last arrival, so n bytes count as n - 1 characters: 1,001 bytes
    // back to back give 17,280,000 cycles, or 0.1728 s.
    return static_cast<double>(longest) / sim::kCoreHz;
}

struct OutputCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    ChaosKind kind;
    // Whether the chaotic session shows the misbehaviour, against the calm one.
    bool (*shows)(const Session& chaotic, const Session& calm);
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the
// struct's raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputChaos : public Chaos, public testing::WithParamInterface<OutputCase> {};

// Seeds 1 to 12 each run with a single kind enabled, so a difference from the calm rig can be put
// down to that kind. The count must lie strictly between 0 and 12: the kind does occur, and its
// odds are applied. With fixed seeds the result is repeatable.
TEST_P(OutputChaos, ShowsUpForSomeSeedsAndLeavesTheRelaysBytesAlone)
{
    const OutputCase& c = GetParam();
    constexpr size_t kSeeds = 12;
    Rigs rigs = make_rigs(kSeeds + 1);  // the last one stays calm
    for (size_t i = 0; i < kSeeds; ++i)
        rigs[i]->module.start_chaos(i + 1, sim::chaos_bit(c.kind));
    play_session(rigs);
    const Rig& calm = *rigs.back();
    // Stops the test here, because the comparisons below mean nothing if the calm session itself
    // went wrong.
    ASSERT_EQ(calm.relay.messages().size(), 2u) << "the calm session is a whole dialogue";
    int showing = 0;
    for (size_t i = 0; i < kSeeds; ++i) {
        const Rig& r = *rigs[i];
        showing += c.shows({r.line, r.relay}, {calm.line, calm.relay}) ? 1 : 0;
        EXPECT_EQ(r.relay.messages().size(), 2u) << "seed " << i + 1 << ": what the chip sent reached the relay";
    }
    EXPECT_GT(showing, 0);
    EXPECT_LT(showing, static_cast<int>(kSeeds)) << "at its odds, not every time";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputChaos,
    testing::Values(
        OutputCase{"Garbage", ChaosKind::Garbage,
                   [](const Session& s, const Session&) { return has_high_byte(s.line.received()); }},
        OutputCase{"Nul", ChaosKind::Nul,
                   [](const Session& s, const Session&) { return s.line.received().find('\0') != std::string::npos; }},
        OutputCase{"Percent", ChaosKind::Percent,
                   [](const Session& s, const Session&) { return s.line.received().find("%n") != std::string::npos ||
                                                                 s.line.received().find("%s") != std::string::npos; }},
        OutputCase{"LongReply", ChaosKind::LongReply,
                   [](const Session& s, const Session& calm) {
                       // The margin keeps small differences from passing as a long reply; a
                       // thousand extra bytes occupy the line for about 173 ms.
                       return s.line.received().size() > calm.line.received().size() + 1000;
                   }},
        OutputCase{"Truncate", ChaosKind::Truncate,
                   [](const Session& s, const Session& calm) {
                       return s.line.received().size() < calm.line.received().size();
                   }},
        OutputCase{"BareClose", ChaosKind::BareClose,
                   [](const Session& s, const Session& calm) {
                       // A calm session has "*CLOS*" too, after QUIT, so the counts are compared.
                       // Equal relay replies show that the dialogue went on past the false notice.
                       return count(s.line.received(), "*CLOS*") > count(calm.line.received(), "*CLOS*") &&
                              s.relay.replies() == calm.relay.replies();  // the connection stayed
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chaos, AtItsOddsAStreamKeepsTheLineBusyForSecondsForSomeSeeds)
{
    constexpr size_t kSeeds = 12;
    Rigs rigs = make_rigs(kSeeds + 1);  // the last one stays calm
    for (size_t i = 0; i < kSeeds; ++i)
        rigs[i]->module.start_chaos(i + 1, sim::chaos_bit(ChaosKind::Stream));
    // Four sessions make about 43 s of virtual time, which gives the odds more chances and a
    // stream of several seconds room to run.
    for (int i = 0; i < 4; ++i)
        play_session(rigs);
    int streams = 0;
    for (size_t i = 0; i < kSeeds; ++i)
        streams += longest_busy_stretch(rigs[i]->line, false) >= 5.0 ? 1 : 0;
    EXPECT_GT(streams, 0);
    // Line ends do not break a stretch here, which makes this bound the stricter one: even with
    // lines run together, ordinary output stays under a second.
    EXPECT_LT(longest_busy_stretch(rigs.back()->line, false), 1.0);
}

// ---- misbehaviours of "$$$" and of the connection, forced ----

class ForcedChaos : public Chaos {
protected:
    void SetUp() override
    {
        Chaos::SetUp();
        rigs = make_rigs(1);
        // The boot's join attempt prints a report. Were it still to come, it would be the first
        // output under chaos, instead of the answer to the test's own "$$$".
        sim::run_for(WiflyModule::kAutoJoinCycles + ms(100));  // past the boot's own join attempt
    }
    Rig& rig() { return *rigs[0]; }
    // One kind, a fixed seed, and the last argument to force it, where the tests above leave that
    // out and get the usual odds.
    void force(ChaosKind kind) { rig().module.start_chaos(5, sim::chaos_bit(kind), true); }
    // Waits a fixed time and checks nothing, unlike FakeLine::escape, which waits for "CMD": under
    // NoCmd that text does not come.
    void escape()
    {
        sim::run_for(ms(300));
        type_all(rigs, "$$$");
        sim::run_for(ms(400));
    }
    void type(const std::string& text, uint64_t wait)
    {
        type_all(rigs, text);
        sim::run_for(ms(wait));
    }
    // Joined, with the TCP settings; then "open".
    void open()
    {
        escape();
        type("set wlan phrase " WLAN_PWD_TEXT "\r\njoin " WLAN_SSID_TEXT "\r\n", 1300);
        type("set ip proto 2\r\nset dns name " SMTP_HOST_TEXT "\r\nset ip host 0\r\nset ip remote " SMTP_PORT_TEXT
             "\r\nset com remote 0\r\n",
             200);
        // Set just before "open" and overwritten by each call, so received_since(mark) holds what
        // followed the latest "open".
        mark = rig().line.received().size();
        type("open\r\n", 300);
    }
    Rigs rigs;
    size_t mark = 0;
};

TEST_F(ForcedChaos, AStreamRunsFiveToFortySecondsWithoutAPauseOrALineEnd)
{
    force(ChaosKind::Stream);
    escape();  // "CMD": the first output, and the stream begins
    // Longer than the longest stream allowed, so the stream must be over when it is measured.
    sim::run_for(sim::cycles_from_s(45));
    // With line ends breaking a stretch, the lower bound also proves that at least five seconds
    // passed without a CR or LF.
    const double seconds = longest_busy_stretch(rig().line, true);
    EXPECT_GE(seconds, 5.0);
    EXPECT_LE(seconds, 40.1);
    const size_t after = rig().line.received().size();
    sim::run_for(ms(500));
    EXPECT_EQ(rig().line.received().size(), after) << "it ends";
}

TEST_F(ForcedChaos, NoCmdEntersCommandModeSilently)
{
    force(ChaosKind::NoCmd);
    escape();
    EXPECT_EQ(rig().line.received().find("CMD"), std::string::npos);
    // The text and the mode are checked apart: here the mode changes without the text, and in the
    // next test the text comes without the mode.
    EXPECT_EQ(rig().module.state(), WiflyModule::State::CommandMode);
}

TEST_F(ForcedChaos, CmdWithoutModeAnswersAndStaysInDataMode)
{
    force(ChaosKind::CmdWithoutMode);
    escape();
    EXPECT_NE(rig().line.received().find("CMD\r\n"), std::string::npos);
    EXPECT_EQ(rig().module.state(), WiflyModule::State::DataMode);
}

TEST_F(ForcedChaos, NoOpenConnectsWithoutTheNotice)
{
    force(ChaosKind::NoOpen);
    open();
    EXPECT_TRUE(rig().module.connected());
    const std::string after = rig().line.received_since(mark);
    EXPECT_EQ(after.find("*OPEN*"), std::string::npos);
    EXPECT_NE(after.find("220 "), std::string::npos) << "the relay's greeting still comes";
}

TEST_F(ForcedChaos, DoubleOpenGivesTheNoticeTwice)
{
    force(ChaosKind::DoubleOpen);
    open();
    EXPECT_TRUE(rig().module.connected());
    // The adjacent text shows that both notices come before the first byte of the relay's
    // greeting.
    EXPECT_NE(rig().line.received_since(mark).find("*OPEN**OPEN*220 "), std::string::npos);
}

TEST_F(ForcedChaos, DropEndsTheConnectionWithinSecondsAndSaysSo)
{
    force(ChaosKind::Drop);
    open();
    // Looks for the notice and not for connected(), since the drop may already fall within the 300
    // ms that open() waits.
    ASSERT_NE(rig().line.received_since(mark).find("*OPEN*"), std::string::npos);
    sim::run_for(ms(3100));
    EXPECT_FALSE(rig().module.connected());
    EXPECT_NE(rig().line.received_since(mark).find("*CLOS*"), std::string::npos);
    const auto& records = sim::trace::records();
    ASSERT_FALSE(records.empty());
    // Searched from the end, because records of other kinds may follow the last one of the
    // connection.
    const auto last = std::find_if(records.rbegin(), records.rend(),
                                   [](const sim::trace::Record& r) { return r.kind == sim::trace::Kind::Tcp; });
    ASSERT_NE(last, records.rend());
    EXPECT_EQ(last->name, "closed");
    EXPECT_EQ(last->text, "chaos");
}

// ---- calm ----

TEST_F(ForcedChaos, CalmGivesTheModelBackAndStopsAStream)
{
    rig().module.start_chaos(9, sim::kEveryChaosKind, true);
    escape();
    ASSERT_TRUE(rig().module.chaotic());
    rig().module.calm();
    EXPECT_FALSE(rig().module.chaotic());
    // Bytes already handed to the line keep arriving after calm(), so they are let through before
    // the size is taken.
    sim::run_for(ms(1000));  // what was on its way has arrived
    const size_t quiet = rig().line.received().size();
    // A running stream would add about 11,500 bytes in this time.
    sim::run_for(ms(2000));
    EXPECT_EQ(rig().line.received().size(), quiet) << "the stream stopped";

    type("exit\r\n", 100);  // whichever mode chaos left: data mode now
    escape();
    // Only the tail is compared, because "exit" may have been answered before it.
    EXPECT_EQ(rig().line.received_since(quiet).substr(rig().line.received_since(quiet).size() - 5), "CMD\r\n");
    EXPECT_EQ(rig().module.state(), WiflyModule::State::CommandMode);
    // open() types "$$$" again although command mode is already on; a guarded "$$$" is then
    // answered with "CMD" and leaves nothing in the command line.
    open();
    EXPECT_TRUE(rig().module.connected());
    const std::string after = rig().line.received_since(mark);
    EXPECT_EQ(count(after, "*OPEN*"), 1);
    EXPECT_NE(after.find("*OPEN*220 "), std::string::npos) << after;
}

// ---- the trace's records of the connection ----

std::vector<std::string> tcp_lines()
{
    std::vector<std::string> lines;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Tcp)
            lines.push_back(sim::trace::to_json_line(r));
    return lines;
}

uint64_t last_tcp_cycle()
{
    // Later records overwrite earlier ones, so the last TCP record wins; 0 means there was none.
    uint64_t cycle = 0;
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Tcp)
            cycle = r.cycle;
    return cycle;
}

std::string open_line(uint64_t cycle, const std::string& address)
{
    // Integer division drops the fraction of a microsecond: cycle 17,280 becomes 172. The result
    // is compared as text, so the order of the keys matters.
    return "{\"t_us\":" + std::to_string(cycle / 100) + ",\"kind\":\"tcp\",\"event\":\"open\",\"address\":\"" +
           address + "\",\"port\":" SMTP_PORT_TEXT "}";
}

std::string closed_line(uint64_t cycle, const char* by)
{
    return "{\"t_us\":" + std::to_string(cycle / 100) + ",\"kind\":\"tcp\",\"event\":\"closed\",\"by\":\"" + by + "\"}";
}

TEST_F(ForcedChaos, EachConnectionIsOneOpenAndOneClosedRecordWithItsCause)
{
    const auto open_and_time = [this] {
        open();
        // open() returns 300 ms after typing "open", so the window takes in the new connection's
        // record and leaves out those of earlier connections.
        for (const auto& r : sim::trace::records())
            if (r.kind == sim::trace::Kind::Tcp && r.name == "open" && r.cycle > sim::now() - ms(300))
                return r.cycle;
        return uint64_t{0};
    };
    // The relay closes after QUIT.
    const uint64_t first = open_and_time();
    type("QUIT\r\n", 200);
    ASSERT_FALSE(rig().module.connected());
    const uint64_t relay_closed = last_tcp_cycle();
    // The module's "close".
    const uint64_t second = open_and_time();
    // While the connection passes data, "close" would go to the relay as text; it is a command
    // only after the escape.
    escape();
    const uint64_t close_typed = sim::now();
    type("close\r\n", 100);
    const uint64_t module_closed = last_tcp_cycle();
    // Makes sure the cycle just read belongs to this close and not to an earlier record.
    EXPECT_GT(module_closed, close_typed);
    type("exit\r\n", 100);
    // A reset of the module.
    const uint64_t third = open_and_time();
    rig().module.reset_input(0);
    // No virtual time passes in between, so the record must carry exactly this cycle.
    const uint64_t reset = sim::now();
    rig().module.reset_input(1);
    // A connect that the relay refuses leaves no record.
    rig().relay.set_condition(sim::SmtpRelay::Condition::Unreachable);
    // Gives the module time to boot again after the reset; open() then repeats the join and the
    // settings, which were not saved.
    sim::run_for(ms(600));
    type("exit\r\n", 100);
    open();
    EXPECT_FALSE(rig().module.connected());

    ASSERT_NE(first, 0u);
    const std::string address = rig().relay.resolve(SMTP_HOST_TEXT);
    // The whole list is compared, so a record left by the refused connect, or a second "closed"
    // for one connection, would fail here.
    EXPECT_EQ(tcp_lines(), (std::vector<std::string>{open_line(first, address), closed_line(relay_closed, "relay"),
                                                     open_line(second, address), closed_line(module_closed, "module"),
                                                     open_line(third, address), closed_line(reset, "reset")}));
}

}  // namespace

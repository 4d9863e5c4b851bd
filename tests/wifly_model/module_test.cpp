// The WiFly module model: boot timeline, reset, "$$$" guard times, command mode,
// join, the TCP client against the built-in relay.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "fake_line.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/wifly_module.h"

namespace {

using sim::WiflyModule;
using wifly_test::FakeLine;

constexpr uint64_t ms(uint64_t n) { return sim::cycles_from_ms(n); }
constexpr uint64_t kChar = FakeLine::kChar;

// A reply starts with CR LF and ends with the prompt, which has a trailing space and no line end.
// The module echoes the typed LF after it, so many expectations below add "\n".
const std::string kOk = "\r\nAOK\r\n<4.41> ";
const std::string kBadArgs = "\r\nERR: Bad Args\r\n<4.41> ";
const std::string kUnknown = "\r\nERR: ?-Cmd\r\n<4.41> ";

// Gives each test a fresh machine, line, relay and module. The helpers build on each other: boot,
// then command mode, then join and TCP settings, then "open"; a later one fails if an earlier one
// was left out.
class Module : public testing::Test {
protected:
    void SetUp() override
    {
        sim::power_up();
        // Built here and not as a plain member, so that its boot starts after power_up. Many tests
        // use absolute times counted from that point.
        module = std::make_unique<WiflyModule>(line, &relay);
    }

    // Past the banner, with the line quiet for longer than the guard time.
    void boot() { sim::run_until(ms(600)); }

    // A failed ASSERT in a helper marks the test as failed but returns only from the helper; the
    // test body goes on.
    void enter_command_mode() { ASSERT_TRUE(line.escape()); }

    // Types one line and returns what the module answers within `wait`.
    std::string command(const std::string& text, uint64_t wait = ms(30)) { return line.command(text, wait); }

    // Needs command mode. The phrase goes first because "join" uses the one already set, and the
    // report takes far longer than the 30 ms given to other commands.
    void join_network()
    {
        command("set wlan phrase " WLAN_PWD_TEXT);
        command("join " WLAN_SSID_TEXT, ms(1000));
        ASSERT_TRUE(module->associated());
    }

    void tcp_settings()
    {
        // Each setting must be confirmed before the next is typed, so a refused one is reported
        // where it happens and not later as a failed "open".
        for (const char* c : {"set ip proto 2", "set dns name " SMTP_HOST_TEXT, "set ip host 0",
                              "set ip remote " SMTP_PORT_TEXT, "set com remote 0"})
            ASSERT_EQ(command(c), std::string(c) + "\r" + kOk + "\n");
    }

    // Joined, TCP set, "open" answered by "*OPEN*" and the relay's greeting.
    void open_connection()
    {
        boot();
        enter_command_mode();
        join_network();
        tcp_settings();
        // Without the mark, the searches below could match text that arrived earlier.
        const size_t mark = line.received().size();
        line.type("open\r\n");
        ASSERT_TRUE(line.wait_for("*OPEN*", ms(200), mark));
        ASSERT_TRUE(line.wait_for("220 ", ms(200), mark));
        // The search above ends once "220 " is in. Ten milliseconds, about 57 characters, let the
        // rest of the greeting arrive, so that it does not show up behind a test's own mark.
        sim::run_for(ms(10));
    }

    FakeLine line;
    sim::SmtpRelay relay;
    // Declared after the line and the relay, so it is destroyed before them.
    std::unique_ptr<WiflyModule> module;
};

TEST_F(Module, BannerAfterBootTimeThenAutoJoinReport)
{
    // One cycle short of the boot time: the state must still be Booting, which pins the boundary
    // exactly.
    sim::run_until(ms(250) - 1);
    EXPECT_EQ(module->state(), WiflyModule::State::Booting);
    sim::run_until(ms(250));
    // The banner starts at 250 ms, but a byte is recorded once it has fully arrived, one character
    // later. Hence the "+ kChar" in the expected times.
    EXPECT_EQ(line.received(), "");
    sim::run_until(ms(300));
    EXPECT_EQ(line.arrival_of("WiFly Ver 4.41 Build r1057, Jan 17 2014 10:23:54 on RN-171\r\n"), ms(250) + kChar);
    EXPECT_EQ(module->state(), WiflyModule::State::DataMode);

    sim::run_until(ms(4400));
    // The silence before the report is checked as well as its time, so an early report cannot go
    // unnoticed.
    EXPECT_EQ(line.received().find("Auto-Assoc"), std::string::npos);
    sim::run_until(ms(5000));
    EXPECT_EQ(line.arrival_of("Auto-Assoc roving1 chan=0 mode=NONE FAILED\r\n"), ms(4500) + kChar);
}

TEST_F(Module, ResetHeldLowIsSilentAndReleaseRestarts)
{
    sim::run_until(ms(100));
    // Falls in the middle of the boot. The run to 1,100 ms then passes the moment when the banner
    // was due, which shows that the interrupted boot no longer produces output.
    module->reset_input(0);
    // Typed while reset is held low, to show that input gets no answer either.
    line.type("$$$");
    sim::run_until(ms(1100));
    EXPECT_EQ(module->state(), WiflyModule::State::InReset);
    EXPECT_EQ(line.received(), "") << "the boot output before the reset never comes";

    module->reset_input(1);
    // The timeline starts over at the release: 1,100 + 250 = 1,350 ms for the banner, and 1,100 +
    // 4,500 ms for the join report.
    sim::run_until(ms(1100) + ms(250));
    EXPECT_EQ(line.received(), "");
    sim::run_until(ms(1400));
    EXPECT_EQ(line.arrival_of("WiFly Ver 4.41"), ms(1350) + kChar);
    sim::run_until(ms(1100) + ms(4600));
    EXPECT_EQ(line.arrival_of("Auto-Assoc"), ms(1100) + ms(4500) + kChar);
}

TEST_F(Module, SettingsLastUntilResetUnlessSaved)
{
    boot();
    enter_command_mode();
    command("set ip remote 2525");
    // The order is the point of the test: the port is set before "save" and survives the reset,
    // while the name is set after it and falls back to the default.
    command("save");
    command("set dns name " SMTP_HOST_TEXT);
    module->reset_input(0);
    sim::run_for(ms(1000));
    module->reset_input(1);
    // Read at once after the release, so the saved values must be in place before the new boot has
    // finished.
    EXPECT_EQ(module->remote_port(), 2525);
    EXPECT_EQ(module->dns_name(), "www.microchip.com");
}

// ---- "$$$": silence of 250 ms before the first '$' and after the third ----

struct GuardCase {
    // Both printed on failure and turned into the test's name, so two cases must not become equal
    // once other characters are replaced by '_'.
    const char* what;
    const char* before;  // typed first, then `gap_before` of silence
    uint64_t gap_before;
    uint64_t gap_after;  // silence after the third '$', then `after` is typed
    const char* after;
    bool enters;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.what; }

class EscapeGuard : public Module, public testing::WithParamInterface<GuardCase> {};

TEST_P(EscapeGuard, CommandModeOnlyWithSilenceAround)
{
    const GuardCase& c = GetParam();
    boot();
    // With nothing typed first, the quiet since the banner serves as the silence before the first
    // '$'.
    if (*c.before) {
        line.type(c.before);
        sim::run_until(line.typed_until() + c.gap_before);
    }
    line.type("$$$");
    // The time at which the third '$' has fully reached the module; the guard after it is measured
    // from here.
    const uint64_t third = line.typed_until();
    sim::run_until(third + c.gap_after);
    line.type(c.after);
    // Counted from the third '$' and well beyond the guard, so a late "CMD" would be seen in the
    // cases that must not get one.
    sim::run_until(third + ms(700));

    EXPECT_EQ(line.received().find("CMD\r\n") != std::string::npos, c.enters) << line.received();
    if (c.enters) {
        // An exact time: the guard runs out, then the first character of "CMD" needs one character
        // time to arrive.
        EXPECT_EQ(line.arrival_of("CMD\r\n"), third + WiflyModule::kGuardCycles + kChar);
        EXPECT_EQ(module->state(), WiflyModule::State::CommandMode);
    } else {
        EXPECT_EQ(module->state(), WiflyModule::State::DataMode);
    }
}

// The gaps lie on both sides of the 250 ms guard: 100 ms breaks it and 260 ms satisfies it. The
// fourth dollar follows with no gap, so it arrives one character after the third and ends the
// silence. In the last case "CMD" is already out when the 'x' comes.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeGuard,
    testing::Values(GuardCase{"quiet around", "", 0, ms(300), "", true},
                    GuardCase{"byte 100 ms before", "x", ms(100), ms(300), "", false},
                    GuardCase{"byte 260 ms before", "x", ms(260), ms(300), "", true},
                    GuardCase{"byte 100 ms after", "", 0, ms(100), "x", false},
                    GuardCase{"fourth dollar", "", 0, 0, "$", false},
                    GuardCase{"byte after the guard", "", 0, ms(260), "x", true}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "byte 100 ms before"
        // becomes "byte_100_ms_before".
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// ---- command mode: echo, then AOK / ERR and the prompt ----

struct CommandCase {
    const char* line;
    // Points to one of the reply constants above, which exist for the whole run of the program.
    const std::string* reply;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class CommandReply : public Module, public testing::WithParamInterface<CommandCase> {};

TEST_P(CommandReply, EchoThenReplyAndPrompt)
{
    boot();
    enter_command_mode();
    const CommandCase& c = GetParam();
    // The echo of CR comes before the reply, the echo of LF after it.
    EXPECT_EQ(command(c.line), std::string(c.line) + "\r" + *c.reply + "\n");
}

// Two kinds of refusal are told apart. A known setting with a value that is missing, not a number,
// out of range (70000 is above 65535) or incomplete gives Bad Args; words that are no command give
// ?-Cmd, and so does the shortened "s".
INSTANTIATE_TEST_SUITE_P(Cases, CommandReply,
                         testing::Values(CommandCase{"set ip proto 2", &kOk},
                                         CommandCase{"set dns name mail.example.net", &kOk},
                                         CommandCase{"set ip host 0", &kOk},
                                         CommandCase{"set ip remote 2525", &kOk},
                                         CommandCase{"set com remote 0", &kOk},
                                         CommandCase{"set wlan phrase example-passphrase", &kOk},
                                         CommandCase{"set ip remote port", &kBadArgs},
                                         CommandCase{"set ip remote 70000", &kBadArgs},
                                         CommandCase{"set ip host 10.0.0", &kBadArgs},
                                         CommandCase{"set wlan phrase", &kBadArgs},
                                         CommandCase{"set bogus 1", &kUnknown},
                                         CommandCase{"hello", &kUnknown},
                                         CommandCase{"s ip proto 2", &kUnknown}));

TEST_F(Module, TcpSettingsTakeEffect)
{
    boot();
    enter_command_mode();
    tcp_settings();
    EXPECT_EQ(module->ip_proto(), 2u);
    EXPECT_EQ(module->dns_name(), SMTP_HOST_TEXT);
    EXPECT_EQ(module->remote_port(), SMTP_PORT);
    // "set com remote 0" stands for no text, so the stored value is empty and not "0".
    EXPECT_EQ(module->comm_remote(), "");
}

TEST_F(Module, ExitLeavesCommandModeAndStopsTheEcho)
{
    boot();
    enter_command_mode();
    EXPECT_EQ(command("exit"), "exit\r\r\nEXIT\r\n") << "the LF comes in data mode: no echo";
    EXPECT_EQ(module->state(), WiflyModule::State::DataMode);
    // Typing a valid setting shows the change of mode better than the state alone: in command mode
    // it would be echoed and confirmed.
    EXPECT_EQ(command("set ip proto 2"), "") << "data mode without a connection drops input";
}

// ---- "$$$" typed while already in command mode ----

struct Piece {
    const char* text;
    // Counted from the end of the text's last character, so it is true silence on the line.
    uint64_t pause;  // silence after it
};

struct RepeatCase {
    const char* what;
    // Typed in order, as one command line interrupted by pauses; the pauses decide whether a "$$$"
    // counts as guarded.
    std::vector<Piece> typed;
    std::string answer;  // all the module sends back, echo included
    const char* dns_name;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.what; }

class EscapeInCommandMode : public Module, public testing::WithParamInterface<RepeatCase> {};

// A guarded "$$$" is answered with "CMD" and leaves neither echo nor '$' in the line;
// any other '$' is text: echoed and part of the line.
TEST_P(EscapeInCommandMode, GuardedDollarsAnswerCmdOthersAreText)
{
    const RepeatCase& c = GetParam();
    boot();
    enter_command_mode();
    // Supplies the silence before the first piece, which the case that starts with "$$$" depends
    // on.
    sim::run_for(ms(300));
    const size_t mark = line.received().size();
    for (const Piece& p : c.typed) {
        line.type(p.text);
        sim::run_until(line.typed_until() + p.pause);
    }
    sim::run_for(ms(30));
    EXPECT_EQ(line.received_since(mark), c.answer);
    // The name shows what really entered the command line, which the echo alone would not prove.
    EXPECT_EQ(module->dns_name(), c.dns_name);
    EXPECT_EQ(module->state(), WiflyModule::State::CommandMode);
}

// In guarded_inside_a_line the escape does not disturb the line being typed: "a", then "$$$"
// answered by CMD, then "b" gives the name "ab". With a pause of only 100 ms on either side, the
// same dollars stay in the name as "a$$$b". The lines end in CR alone, so no echoed LF follows the
// prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeInCommandMode,
    testing::Values(
        RepeatCase{"guarded_alone", {{"$$$", ms(300)}, {"set dns name b\r", 0}}, "CMD\r\nset dns name b\r" + kOk, "b"},
        RepeatCase{"guarded_inside_a_line",
                   {{"set dns name a", ms(300)}, {"$$$", ms(300)}, {"b\r", 0}},
                   "set dns name aCMD\r\nb\r" + kOk,
                   "ab"},
        RepeatCase{"byte_100_ms_after",
                   {{"set dns name a", ms(300)}, {"$$$", ms(100)}, {"b\r", 0}},
                   "set dns name a$$$b\r" + kOk,
                   "a$$$b"},
        RepeatCase{"byte_100_ms_before",
                   {{"set dns name a", ms(100)}, {"$$$", ms(300)}, {"b\r", 0}},
                   "set dns name a$$$b\r" + kOk,
                   "a$$$b"},
        RepeatCase{"fourth_dollar", {{"set dns name a", ms(300)}, {"$$$$b\r", 0}}, "set dns name a$$$$b\r" + kOk,
                   "a$$$$b"},
        RepeatCase{"two_dollars", {{"set dns name a", ms(300)}, {"$$", ms(300)}, {"b\r", 0}},
                   "set dns name a$$b\r" + kOk, "a$$b"},
        RepeatCase{"dollars_in_text", {{"set dns name p$q$$$r\r", 0}}, "set dns name p$q$$$r\r" + kOk, "p$q$$$r"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Module, CmdAgainAfterTheJoinReport)
{
    boot();
    enter_command_mode();
    join_network();
    sim::run_for(ms(300));
    const size_t mark = line.received().size();
    line.type("$$$");
    const uint64_t third = line.typed_until();
    sim::run_until(third + ms(300));
    EXPECT_EQ(line.received_since(mark), "CMD\r\n");
    EXPECT_EQ(line.arrival_of("CMD\r\n", mark), third + WiflyModule::kGuardCycles + kChar);
    // Shows that the dollars left nothing behind: a leftover '$' would have become part of this
    // command and changed both echo and reply.
    EXPECT_EQ(command("set ip proto 2"), "set ip proto 2\r" + kOk + "\n");
}

// ---- join against the board's network ----

struct JoinCase {
    const char* what;
    const char* phrase;
    const char* ssid;
    // Searched for inside the output, since the echo, the first reply and the prompt surround it.
    const char* report;
    bool associated;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.what; }

class Join : public Module, public testing::WithParamInterface<JoinCase> {};

TEST_P(Join, ReportsWithinASecond)
{
    const JoinCase& c = GetParam();
    boot();
    enter_command_mode();
    command(std::string("set wlan phrase ") + c.phrase);
    const std::string out = command(std::string("join ") + c.ssid, ms(1000));
    EXPECT_NE(out.find(c.report), std::string::npos) << out;
    EXPECT_EQ(module->associated(), c.associated);
    // The report comes after the command's own reply, so the module has to print the prompt once
    // more.
    EXPECT_TRUE(out.ends_with("<4.41> ")) << "the report ends with the prompt";
}

// The two failures differ: a wrong phrase for the board's network is reported as AUTH-ERR, while
// an unknown name gives the same kind of line as the failed join at boot.
INSTANTIATE_TEST_SUITE_P(
    Cases, Join,
    testing::Values(JoinCase{"right", WLAN_PWD_TEXT, WLAN_SSID_TEXT,
                             "Associated!\r\nDHCP: Start\r\nDHCP in 312ms, lease=86400s\r\nIF=UP\r\nDHCP=ON\r\n"
                             "IP=192.168.1.57:2000\r\n",
                             true},
                    JoinCase{"wrong_phrase", "not-the-phrase", WLAN_SSID_TEXT,
                             "Disconn from " WLAN_SSID_TEXT " - AUTH-ERR\r\n", false},
                    JoinCase{"unknown_network", WLAN_PWD_TEXT, "other-net",
                             "Auto-Assoc other-net chan=0 mode=NONE FAILED\r\n", false}),
    [](const auto& info) { return std::string(info.param.what); });

// The join is checked against the network given to the module, so the name and phrase from the
// settings header have no special standing.
TEST_F(Module, SettableNetwork)
{
    module->set_network({"lab2", "secret"});
    boot();
    enter_command_mode();
    command("set wlan phrase secret");
    command("join lab2", ms(1000));
    EXPECT_TRUE(module->associated());
}

// The network name and the pass phrase are one word of a command line: each '$' in them
// stands for a space, in "set wlan ssid", "set wlan phrase" and "join".
TEST_F(Module, DollarsInTheNetworkNameAndPhraseStandForSpaces)
{
    // Spaces at both ends of the name and two in a row inside the phrase, so trimming or merging
    // them would make the join fail.
    module->set_network({" our lab ", "pass  phrase"});
    boot();
    enter_command_mode();
    command("set wlan ssid x$y");
    EXPECT_EQ(module->wlan_ssid(), "x y");
    command("set wlan phrase pass$$phrase");
    EXPECT_EQ(module->wlan_phrase(), "pass  phrase");
    const std::string out = command("join $our$lab$", ms(1000));
    EXPECT_TRUE(module->associated()) << out;
    // "join" also stores the name it was given, replacing the "x y" set before.
    EXPECT_EQ(module->wlan_ssid(), " our lab ");
}

// ---- the clock ----

// The echo of "show t t" and the module's answer.
std::string clock_lines(uint64_t rtc, uint64_t uptime, unsigned restarts)
{
    char time[16];
    // The divisions split seconds into time of day and drop whole days: 1766381025 leaves 19,425 s
    // after the last full day, which is 05:23:45. The text takes 8 characters and the terminator,
    // so it fits.
    snprintf(time, sizeof time, "%02u:%02u:%02u", static_cast<unsigned>(rtc / 3600 % 24),
             static_cast<unsigned>(rtc / 60 % 60), static_cast<unsigned>(rtc % 60));
    // The first CR is the echo of the typed one and the last LF the echo of the typed LF, with the
    // whole answer between them.
    return "show t t\r\r\nTime=" + std::string(time) + "\r\nUpTime=" + std::to_string(uptime) +
           " s\r\nRTC=" + std::to_string(rtc) + "\r\nRestarts=" + std::to_string(restarts) + "\r\n" + "<4.41> \n";
}

struct ClockCase {
    const char* what;
    // Without a value, no time server answers.
    std::optional<uint64_t> network_time;  // at power-up
    std::vector<std::string> settings;
    bool synchronised;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.what; }

class Clock : public Module, public testing::WithParamInterface<ClockCase> {};

TEST_P(Clock, IsSetBySntpAfterTheJoinOnlyWithAServerThatAnswers)
{
    const ClockCase& c = GetParam();
    module->set_network_time(c.network_time);
    boot();
    enter_command_mode();
    for (const std::string& line_text : c.settings)
        ASSERT_EQ(command(line_text), line_text + "\r" + kOk + "\n");
    // By now about 1.2 s have passed since power-up, so the clock and the uptime both show 1.
    EXPECT_EQ(command("show t t"), clock_lines(sim::now() / sim::kCoreHz, sim::now() / sim::kCoreHz, 0))
        << "before any synchronisation the clock counts from the boot";
    join_network();
    // The synchronisation follows the join after a delay of its own, so the flag is read only once
    // that has passed.
    sim::run_for(WiflyModule::kTimeSyncCycles);
    EXPECT_EQ(module->clock_synchronised(), c.synchronised);
    // An absolute time in the middle of a second, so that the few milliseconds spent typing the
    // command cannot move the answer to the next second.
    sim::run_until(sim::cycles_from_s(9) + ms(500));
    // The network time is the one at power-up, so nine seconds later the clock must show
    // 1766381034; without synchronisation it shows 9, the same as the uptime.
    const uint64_t rtc = c.synchronised ? *c.network_time + 9 : 9;
    EXPECT_EQ(command("show t t"), clock_lines(rtc, 9, 0));
}

// The first case meets the three conditions; each of the others drops one: a server that answers,
// SNTP switched on, a server address.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clock,
    testing::Values(ClockCase{"synchronised", 1766381025u, {"set time address 192.168.1.1", "set time enable 60"}, true},
                    ClockCase{"no_time_server_answers", std::nullopt,
                              {"set time address 192.168.1.1", "set time enable 60"}, false},
                    ClockCase{"sntp_off", 1766381025u, {"set time address 192.168.1.1", "set time enable 0"}, false},
                    ClockCase{"no_server_address", 1766381025u, {"set time enable 60"}, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Module, TimeSettingsRefuseBadValues)
{
    boot();
    enter_command_mode();
    EXPECT_EQ(command("set time address 192.168.1"), "set time address 192.168.1\r" + kBadArgs + "\n");
    EXPECT_EQ(command("set time enable sometimes"), "set time enable sometimes\r" + kBadArgs + "\n");
    // A known command without its last word counts as bad arguments, not as an unknown command.
    EXPECT_EQ(command("show t"), "show t\r" + kBadArgs + "\n");
}

TEST_F(Module, RestartsCountEveryBootAfterTheFirstAndAResetLosesTheSynchronisation)
{
    module->set_network_time(1766381025u);
    boot();
    enter_command_mode();
    command("set time address 192.168.1.1");
    command("set time enable 1");
    join_network();
    sim::run_for(WiflyModule::kTimeSyncCycles);
    ASSERT_TRUE(module->clock_synchronised());
    EXPECT_EQ(module->restarts(), 0u);
    // The first boot is not counted, so after the n-th pulse the count is n. It is read directly
    // after the release, before virtual time moves on.
    for (unsigned pulse = 1; pulse <= 2; ++pulse) {
        module->reset_input(0);
        sim::run_for(ms(100));
        module->reset_input(1);
        EXPECT_EQ(module->restarts(), pulse);
        EXPECT_FALSE(module->clock_synchronised());
        EXPECT_EQ(module->rtc(), 0u) << "counting from the new boot";
    }
    // Two minutes without a new synchronisation show that the server address and the enable
    // setting really went with the reset.
    sim::run_for(sim::cycles_from_s(120));
    EXPECT_FALSE(module->clock_synchronised()) << "the time settings were not saved";
}

// The clock follows the join, and the join needs the phrase's spaces as '$': a phrase sent
// with its spaces is cut at the first one, the join fails and the clock stays unset; the
// same phrase with '$' (three in a row too, which are no escape inside a line) joins, and
// SNTP sets the clock.
TEST_F(Module, TheClockIsSetOnlyAfterAJoinWhosePhraseCarriesItsSpacesAsDollars)
{
    const uint64_t network_time = 1766381025u;
    module->set_network({"our lab", "pass   phrase"});
    module->set_network_time(network_time);
    boot();
    enter_command_mode();
    // The phrase with plain spaces is still confirmed with AOK. The module takes its first word
    // and reports nothing wrong, so the check of the stored value below is what reveals the cut.
    for (const char* c : {"set time address 192.168.1.1", "set time enable 60", "set wlan phrase pass   phrase"})
        ASSERT_EQ(command(c), std::string(c) + "\r" + kOk + "\n");
    EXPECT_EQ(module->wlan_phrase(), "pass");
    EXPECT_EQ(command("set time address 192.168.1.1$"), "set time address 192.168.1.1$\r" + kBadArgs + "\n")
        << "'$' stands for a space only in the network name and the pass phrase";
    // Waits for the join and for the synchronisation delay as well, so a clock set in spite of the
    // failed join would be noticed.
    std::string out = command("join our$lab", ms(1000) + WiflyModule::kTimeSyncCycles);
    EXPECT_NE(out.find("AUTH-ERR"), std::string::npos) << out;
    EXPECT_FALSE(module->clock_synchronised());

    // The three dollars arrive in the middle of a line without silence around them, so they are
    // text; each becomes one space.
    ASSERT_EQ(command("set wlan phrase pass$$$phrase"), "set wlan phrase pass$$$phrase\r" + kOk + "\n");
    EXPECT_EQ(module->wlan_phrase(), "pass   phrase");
    out = command("join our$lab", ms(1000));
    ASSERT_TRUE(module->associated()) << out;
    EXPECT_EQ(module->wlan_ssid(), "our lab");
    sim::run_for(WiflyModule::kTimeSyncCycles);
    EXPECT_TRUE(module->clock_synchronised());
    // Half past the sixth second, again to keep the typing away from a change of second.
    sim::run_until(sim::cycles_from_s(6) + ms(500));
    EXPECT_EQ(command("show t t"), clock_lines(network_time + 6, 6, 0));
}

// ---- the TCP client ----

TEST_F(Module, OpenPassesDataBothWaysUntilTheRemoteCloses)
{
    boot();
    enter_command_mode();
    join_network();
    tcp_settings();
    const size_t mark = line.received().size();
    line.type("open\r\n");
    ASSERT_TRUE(line.wait_for("*OPEN*", ms(200), mark));
    // The LF echo follows the prompt, and the notice comes after both, since the connection is
    // made after the command has been answered. The comparison is exact, so it also needs the
    // greeting to arrive later than the notice.
    EXPECT_EQ(line.received_since(mark), "open\r\r\nConnect to 192.168.1.20:" SMTP_PORT_TEXT "\r\n<4.41> \n*OPEN*");
    ASSERT_TRUE(line.wait_for("220 " SMTP_HOST_TEXT " ESMTP Postfix\r\n", ms(100), mark));
    EXPECT_EQ(module->state(), WiflyModule::State::Connected);

    // Transparent: no echo, the relay's answers come through.
    sim::run_for(ms(10));
    const size_t data_mark = line.received().size();
    line.type("EHLO " SMTP_HELO_DOMAIN_TEXT "\r\n");
    ASSERT_TRUE(line.wait_for("250 SMTPUTF8\r\n", ms(100), data_mark));
    // The first bytes after the mark are the relay's own, which proves that the typed EHLO was not
    // echoed.
    EXPECT_TRUE(line.received_since(data_mark).starts_with("250-" SMTP_HOST_TEXT "\r\n"));

    const size_t quit_mark = line.received().size();
    line.type("QUIT\r\n");
    ASSERT_TRUE(line.wait_for("*CLOS*", ms(100), quit_mark));
    // The relay's last answer must be delivered in full before the notice.
    EXPECT_EQ(line.received_since(quit_mark), "221 2.0.0 Bye\r\n*CLOS*");
    // A close by the remote side leads back to data mode, so the next command needs a new "$$$".
    EXPECT_EQ(module->state(), WiflyModule::State::DataMode);
    EXPECT_FALSE(relay.connection_open());
}

TEST_F(Module, DataIsFlushedAfterTheCommTimeNotPerByte)
{
    open_connection();
    // The relay's replies are counted instead of the bytes on the line, because they show when the
    // data reached the relay, without the time the answer takes to come back.
    const size_t replies = relay.replies().size();
    line.type("NOOP\r\n");
    const uint64_t last = line.typed_until();
    // One cycle before the flush is due, counted from the last character typed: with the whole
    // line already in the module, the relay must have seen none of it.
    sim::run_until(last + WiflyModule::kFlushCycles - 1);
    EXPECT_EQ(relay.replies().size(), replies) << "held in the module's buffer";
    sim::run_until(last + WiflyModule::kFlushCycles + ms(1));
    ASSERT_EQ(relay.replies().size(), replies + 1);
    EXPECT_EQ(relay.replies().back(), "250 2.0.0 Ok\r\n");
}

struct FailCase {
    const char* what;
    // Whether the network is joined before "open" is typed.
    bool join;
    sim::SmtpRelay::Condition condition;
    const char* dns_name;
    const char* port;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class ConnectFailed : public Module, public testing::WithParamInterface<FailCase> {};

TEST_P(ConnectFailed, StaysInCommandModeUntilExit)
{
    const FailCase& c = GetParam();
    relay.set_condition(c.condition);
    boot();
    enter_command_mode();
    if (c.join)
        join_network();
    tcp_settings();
    // Typed after the valid settings, so the case's own name and port replace them; where a case
    // varies neither, the same values are set again.
    command(std::string("set dns name ") + c.dns_name);
    command(std::string("set ip remote ") + c.port);
    const std::string out = command("open", ms(100));
    // The output ends with this line and no prompt follows, although the module stays in command
    // mode.
    EXPECT_TRUE(out.ends_with("Connect FAILED\r\n")) << out;
    EXPECT_EQ(out.find("*OPEN*"), std::string::npos);
    EXPECT_EQ(module->state(), WiflyModule::State::CommandMode);
    EXPECT_EQ(command("exit"), "exit\r\r\nEXIT\r\n") << "the LF comes in data mode: no echo";
    EXPECT_EQ(module->state(), WiflyModule::State::DataMode);
}

// Each row spoils one condition for a connection and keeps the others good: a reachable relay, a
// joined network, a name that resolves, the right port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailed,
    testing::Values(FailCase{"relay_unreachable", true, sim::SmtpRelay::Condition::Unreachable, SMTP_HOST_TEXT,
                             SMTP_PORT_TEXT},
                    FailCase{"not_joined", false, sim::SmtpRelay::Condition::Accept, SMTP_HOST_TEXT, SMTP_PORT_TEXT},
                    FailCase{"unknown_name", true, sim::SmtpRelay::Condition::Accept, "smtp.nowhere.test",
                             SMTP_PORT_TEXT},
                    FailCase{"wrong_port", true, sim::SmtpRelay::Condition::Accept, SMTP_HOST_TEXT, "25"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Module, EscapeDuringAConnectionStopsTheDataUntilExit)
{
    open_connection();
    const size_t replies = relay.replies().size();
    // Silence before the "$$$", without which the dollars would be passed to the relay as data.
    sim::run_for(ms(300));
    const size_t mark = line.received().size();
    line.type("$$$");
    ASSERT_TRUE(line.wait_for("CMD\r\n", ms(400), mark));
    EXPECT_TRUE(module->connected());
    // The same word that the relay answers with 250 is an unknown command here, which shows who is
    // reading the input.
    EXPECT_EQ(command("NOOP"), "NOOP\r" + kUnknown + "\n");
    EXPECT_EQ(relay.replies().size(), replies) << "neither the '$'s nor the command reached the relay";

    command("exit");
    // Back to Connected and not to DataMode, because the connection stayed open during command
    // mode.
    EXPECT_EQ(module->state(), WiflyModule::State::Connected);
    EXPECT_EQ(command("NOOP", ms(30)), "250 2.0.0 Ok\r\n");
}

TEST_F(Module, DollarsInsideTheDataStreamPassThrough)
{
    open_connection();
    // Typed without a pause, so there is no silence after the third '$'. The relay's 502 proves
    // that it received the dollars as part of the line; a plain NOOP would have been answered with
    // 250.
    EXPECT_EQ(command("$$$NOOP"), "502 5.5.2 Error: command not recognized\r\n");
}

TEST_F(Module, CloseCommandEndsTheConnection)
{
    open_connection();
    sim::run_for(ms(300));
    const size_t mark = line.received().size();
    line.type("$$$");
    ASSERT_TRUE(line.wait_for("CMD\r\n", ms(400), mark));
    // After "close" the CR and LF both come before the notice, and no LF trails the prompt as it
    // does after an AOK reply.
    EXPECT_EQ(command("close", ms(50)), "close\r\n*CLOS*\r\n<4.41> ");
    EXPECT_FALSE(module->connected());
    EXPECT_FALSE(relay.connection_open());
}

TEST_F(Module, ResetDropsTheConnection)
{
    open_connection();
    module->reset_input(0);
    // Checked with no virtual time in between: pulling reset low ends the relay's side of the
    // connection at once.
    EXPECT_FALSE(relay.connection_open());
    EXPECT_EQ(module->state(), WiflyModule::State::InReset);
}

}  // namespace

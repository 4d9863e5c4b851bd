// corvane-sim run in-process: the demo, the waveform, the exit statuses. Each test
// case is a process of its own, so each boots the firmware at most once.
#include "sim/program/program.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "corvane_settings.h"
#include "fixtures/smtp_server.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace.h"
#include "sim/board/wifly_module.h"
#include "sim/core/machine.h"
#include "sim/program/demo.h"
#include "sim/program/scenario.h"
#include "sim/program/vcd.h"
#include "wifly.h"

namespace sim::program {
namespace {

// Drives the whole simulator through run_program and judges it by its exit status, its two output
// streams and the state it leaves behind. run_sim turns an argument list into an Outcome; the
// tests then split the text into lines, or read back the files that the run wrote. The trace
// records, the relay's stored messages and the module are global state of the process, so a test
// reads them after run_sim returns. Tests of refused input expect status 2, a failed expectation
// gives 1, and a completed run gives 0.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Puts the program name in front, as a command line has it, and passes the pointers on. The
// strings behind them must live until the call returns, and the array has no null pointer at its
// end, so the count is its only bound.
Outcome run_sim(std::vector<const char*> args)
{
    args.insert(args.begin(), "corvane-sim");
    std::ostringstream out;
    std::ostringstream err;
    Outcome r;
    r.status = run_program(static_cast<int>(args.size()), args.data(), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// getline drops the line end, keeps blank lines and adds no empty entry for a final line end:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Binary mode keeps the bytes as they are, which the comparisons of whole files rely on. A file
// that cannot be opened reads as an empty string.
std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file in the test's scratch folder, removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& suffix, const std::string& content = "")
    {
        // mkstemp writes the unique characters over the X's, so this must be a writable array and
        // not a pointer to a literal.
        char name[] = "corvane-sim-test-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        // mkstemp wants the X's at the end of its template, so the suffix can only be added
        // afterwards. The file without the suffix has then served its purpose and would otherwise
        // stay behind.
        unlink(name);
        path_ = std::string(name) + suffix;
        // Creates the file even when the content is empty, which AnEmptyInputIsAnEmptyScenario
        // needs.
        std::ofstream(path_, std::ios::binary) << content;
    }
    // Works by name, so it also removes what the program wrote there, such as a waveform or a
    // trace.
    ~TempFile() { unlink(path_.c_str()); }
    // Points into path_, so the TempFile must outlive the run that gets this pointer.
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Checks that `want` appear in `have` in this order (other lines may come between).
void expect_in_order(const std::vector<std::string>& have, const std::vector<std::string>& want)
{
    // Never goes back: a line wanted twice, such as the card's ID in the demo, must show twice.
    size_t at = 0;
    for (const auto& w : want) {
        while (at < have.size() && have[at] != w)
            ++at;
        // A fatal assertion leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_LT(at, have.size()) << "missing, or out of order: " << w;
        ++at;
    }
}

// The list comes from the build's settings; its first entry is the card whose ID the demo test
// expects.
constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};

TEST(Program, BadOptionExitsWithTwoAndNamesIt)
{
    const Outcome r = run_sim({"--colour"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--colour"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Program, BadScenarioExitsWithTwoBeforeTheRun)
{
    TempFile scenario(".scn", "# fine\n1s door open\n2s door wobble\n");
    const Outcome r = run_sim({scenario.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string(scenario.path()) + ":3: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // nothing ran
    EXPECT_TRUE(sim::trace::records().empty());
}

TEST(Program, MissingScenarioExitsWithTwo)
{
    const Outcome r = run_sim({"no-such-file.scn"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no-such-file.scn"), std::string::npos) << r.err;
}

TEST(Program, ADirectoryOrAClosedInputIsNoScenario)
{
    char folder[] = "corvane-sim-test-XXXXXX";
    // mkdtemp fills in the X's in place, so folder is the real name from here on.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const Outcome dir = run_sim({folder});
    // Removed before the checks, so that a failing one leaves no folder behind.
    rmdir(folder);
    EXPECT_EQ(dir.status, 2);
    EXPECT_NE(dir.err.find(std::string("cannot read the scenario ") + folder + ": "), std::string::npos) << dir.err;

    // Standard input stays closed for the rest of the process; this is why the directory case
    // comes first and nothing after this reads from it.
    ASSERT_EQ(close(STDIN_FILENO), 0);
    const Outcome closed = run_sim({"-"});
    EXPECT_EQ(closed.status, 2);
    EXPECT_NE(closed.err.find("cannot read the scenario stdin: "), std::string::npos) << closed.err;
    // Both runs end before the firmware boots, which is what allows two of them in one process.
    EXPECT_FALSE(sim::booted());
}

TEST(Program, AnEmptyInputIsAnEmptyScenario)
{
    TempFile empty(".scn");
    // Without --until, a scenario with no lines would run for ten seconds; one second is enough to
    // reach the summary.
    const Outcome r = run_sim({"--until", "1s", empty.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no e-mail"), std::string::npos);
}

// A board image built from other settings would join no network of this board: it is
// refused before the run, naming the settings that differ and no value.
TEST(Program, AnImageOfOtherSettingsIsRefusedNamingThem)
{
    std::string digest = CORVANE_SETTINGS_DIGEST;
    // Index of the first character of the value. The space in front keeps a longer name that
    // merely ends in WLAN_SSID from matching.
    const size_t hash = digest.find(" WLAN_SSID=") + std::string(" WLAN_SSID=").size();
    // Differs from the old character whatever that was: '0' becomes '1', anything else becomes
    // '0'.
    digest[hash] = digest[hash] == '0' ? '1' : '0';
    // The ELF magic, 64 zero bytes of filler, then the digest with a closing NUL. The literal is
    // split because E is a hexadecimal digit and would otherwise be taken into \x7F. The zero
    // bytes are built by length, since a C string would end at the first.
    TempFile image(".elf", std::string("\x7F" "ELF", 4) + std::string(64, '\0') + digest + std::string(1, '\0'));
    const Outcome r = run_sim({"--image", image.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "corvane-sim: --image " + std::string(image.path()) +
                         ": built from other settings than this corvane-sim (WLAN_SSID differs): build both from one "
                         "settings file\n");
    // The text of the setting must not leak into the message, although its name does.
    EXPECT_EQ(r.err.find(WLAN_SSID_TEXT), std::string::npos);
}

TEST(Program, AFailedExpectationNamesItsLineAndExitsWithOne)
{
    // The module's reset pulse lasts from 1 s to 2 s, after the reset cause's line; its banner
    // shows at about 8 s.
    TempFile scenario(".scn",
                      "# two hold, two fail\n"
                      "1.5s expect pad P1.30 low\n"
                      "3s expect pad P1.30 low\n"
                      "6s expect console \"Auto-Assoc*\" within 3s\n"
                      "6s expect no console \"Auto-Assoc*\" within 3s\n"
                      "9s end\n");
    const Outcome r = run_sim({scenario.path()});
    // Status 1 sets a run that missed an expectation apart from one refused at the start, which
    // gives 2.
    EXPECT_EQ(r.status, 1);
    const std::string file = scenario.path();
    // Only the start of the time is compared: "2.00" leaves the last digits of the pulse's end
    // open.
    EXPECT_NE(r.err.find(file + ":3: at 3s expected pad P1.30 low: it was high (since 2.00"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + ":5: at 6s expected no console \"Auto-Assoc*\" within 3s: shown at 8"),
              std::string::npos)
        << r.err;
    // The two failures, then how many of the four held.
    ASSERT_EQ(lines(r.err).size(), 3u) << r.err;
    EXPECT_EQ(lines(r.err)[2], "corvane-sim: " + file + ": 2 of 4 expectations held, 2 failed") << r.err;
    EXPECT_NE(r.out.find("LOG_INFO: Auto-Assoc"), std::string::npos) << "the run itself is shown as always";
}

TEST(Program, EveryExampleScenarioStatesWhatItShows)
{
    size_t scenarios = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CORVANE_SCENARIO_DIR)) {
        if (entry.path().extension() != ".scn")
            continue;
        const std::string name = entry.path().filename().string();
        // Parsed but not run, since one process can boot the firmware only once.
        const ParseResult parsed = parse_scenario(read(entry.path().string()));
        ASSERT_FALSE(parsed.error) << name << ":" << parsed.error->line << ": " << parsed.error->message;
        EXPECT_GE(parsed.scenario.expectations.size(), 5u) << name;
        ++scenarios;
    }
    // Guards the loop itself: a folder with no scenarios would pass the checks above without
    // testing anything.
    EXPECT_GE(scenarios, 6u);
}

TEST(Program, HelpListsTheOptions)
{
    const Outcome r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--timestamps", "--trace", "--vcd", "--until", "--realtime", "--relay", "--bench"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(Program, BuiltInDemoIsTheDemoFile)
{
    // The file names the first card of the example settings; the program the build's own.
    EXPECT_EQ(read(CORVANE_SCENARIO_DIR "/demo.scn"), demo_scenario(0x0249F1B));
}

TEST(Program, DemoAlarmsDisarmsAndRearmsWithItsEmails)
{
    // With no arguments the program plays its built-in demo.
    const Outcome r = run_sim({});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto shown = lines(r.out);
    const std::string id = "LOG_INFO: ID: " + std::to_string(kAccepted[0]);
    // The ID stands in the list twice, once for the disarm and once for the arming, each after its
    // own ACCEPTED ID.
    expect_in_order(shown, {
                               "LOG_INFO: Iniciando Wifly",
                               "LOG_INFO: Reposo",
                               "LOG_INFO: Alarma Activada",
                               "LOG_INFO: Detección Magnético",
                               "LOG_INFO: E-mail de alarma enviado",
                               "LOG_INFO: ACCEPTED ID",
                               id,
                               "LOG_INFO: Alarma restablecida",
                               "LOG_INFO: E-mail de restableciemiento de alarma enviado",
                               "LOG_INFO: ACCEPTED ID",
                               id,
                           });
    // Every log message is a line of its own, so no prefix shows twice on a line.
    for (const auto& l : shown)
        EXPECT_EQ(l.find("LOG_INFO:", 1), std::string::npos) << l;

    // Collects the lines that begin with "e-mail ". The console's own "LOG_INFO: E-mail" lines do
    // not match, having another start and a capital letter.
    std::vector<std::string> mails;
    for (const auto& l : shown)
        if (l.rfind("e-mail ", 0) == 0)
            mails.push_back(l);
    const std::string card = std::to_string(kAccepted[0]);
    const std::string head = std::string("from ") + MAIL_SENDER_TEXT + " to " + MAIL_RECEIVER_TEXT + ", subject ";
    // Fatal, because the four checks below index the list directly.
    ASSERT_EQ(mails.size(), 4u) << r.out;
    EXPECT_EQ(mails[0], "e-mail 1: " + head +
                            "\"ALARMA\", body \"Se ha producido una intrusión por contacto magnético\"");
    // The card's notice is posted as it disarms, the restore at the supervision task's next turn.
    EXPECT_EQ(mails[1], "e-mail 2: " + head +
                            "\"INTRUSIÓN MODO DESARMADO\", body \"El sistema de intrusión ha sido desarmado por el "
                            "usuario " + card + "\"");
    EXPECT_EQ(mails[2], "e-mail 3: " + head + "\"ALARMA RESTABLECIDA\", body \"Se ha restablecido la alarma\"");
    EXPECT_EQ(mails[3], "e-mail 4: " + head +
                            "\"INTRUSIÓN MODO ARMADO\", body \"El sistema de intrusión ha sido armado por el usuario " +
                            card + "\"");
}

// `relay down` while a refusing session is open leaves that session refusing; a relay
// whose every reply comes 4 s late still takes the restore e-mail. Without a time server
// setting the module is never asked to synchronise, so the e-mails carry no Date even
// though the network has the time; each e-mail still logs exactly its two module replies.
TEST(Program, ARefusingSessionStaysRefusingAndASlowRelayDelivers)
{
    // Two e-mails are due: the alarm meets the refusing session, and the restore after the button
    // at 22 s meets the slow relay. The end at 70 s leaves time for a dialogue in which each reply
    // comes 4 s late.
    TempFile scenario(".scn",
                      "set network-time 1766381025\n"
                      "12s relay refuse-recipient\n"
                      "15s door open\n"
                      "15.5s door close\n"
                      "16.55s relay down   # inside the alarm e-mail's session (16.45 s to 16.64 s)\n"
                      "21s relay slow\n"
                      "22s button          # disarm: the restore e-mail\n"
                      "70s end\n");
    const Outcome r = run_sim({scenario.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto shown = lines(r.out);
    expect_in_order(shown, {"LOG_INFO: Alarma Activada", "LOG_INFO: E-mail de alarma no enviado",
                            "LOG_INFO: Alarma restablecida", "LOG_INFO: E-mail de restableciemiento de alarma enviado"});
    // The 550 shows that the open session kept its refusal after `relay down`; a dropped session
    // would have given no such reply.
    EXPECT_NE(r.out.find("LOG WiFly: Hemos recibido 98 chars con: 550 5.1.1"), std::string::npos) << r.out;
    size_t replies = 0;
    // Counts the lines that start with the prefix, not those that merely contain it.
    for (const auto& l : shown)
        replies += l.rfind("LOG_INFO: LOG WiFly: Hemos recibido ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(replies, 2u + 2u + 2u) << "the join's two, then two per e-mail";

    const auto& mails = sim::smtp::relay().messages();
    // Only the restore is stored: the alarm was refused at its recipient and left no message.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "ALARMA RESTABLECIDA");
    bool dated = false, identified = false;
    for (const auto& [name, value] : mails[0].headers) {
        dated = dated || name == "Date";
        identified = identified || (name == "Message-ID" && value.ends_with("@" SMTP_HELO_DOMAIN_TEXT ">"));
    }
    // The module does know the time, so the missing Date comes from the firmware not asking for
    // it.
    EXPECT_EQ(sim::wifly::module().network_time(), 1766381025u);
    EXPECT_FALSE(dated);
    EXPECT_TRUE(identified);
    // The bytes sent to the module are joined across records first, so a command split over two
    // records is still found.
    std::string sent;
    for (const auto& rec : sim::trace::records())
        if (rec.kind == sim::trace::Kind::Uart3 && rec.name == "tx")
            sent += rec.text;
    EXPECT_EQ(sent.find("set time"), std::string::npos);
    EXPECT_NE(sent.find("show t t\r\n"), std::string::npos);
}

// Each relay condition that a scenario can set, on the running panel: the relay's last
// reply on the console, then the e-mail's result; after a relay that stopped answering
// the module takes the next e-mail.
TEST(Program, EveryRelayConditionEndsInItsResultAndTheModuleStaysReady)
{
    const Outcome r = run_sim({"--timestamps", CORVANE_SCENARIO_DIR "/relay-conditions.scn"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string alarm_failed = "LOG_INFO: E-mail de alarma no enviado";
    const std::string restore_failed = "LOG_INFO: E-mail de restableciemiento de alarma no enviado";
    const std::string delivered = "250 2.0.0 Ok: queued as ";
    // Each pair is a piece of a module reply and the exact result line that must come next. The
    // order is that of the run, because the search below only moves forward.
    const std::pair<std::string, std::string> want[] = {
        {"con: 554 5.7.1 <" SMTP_HELO_DOMAIN_TEXT ">: Helo command rejected", alarm_failed},
        {"con: 553 5.7.1 <" MAIL_SENDER_TEXT ">: Sender address rejected", restore_failed},
        {"con: 554 5.7.1 Error: DATA command rejected", alarm_failed},
        {"con: 554 5.7.1 Error: message content rejected", restore_failed},
        // The 451 keeps the alarm in the outbox: it is tried again, before the restore, when
        // the relay drops the connection, and refused for good without AUTH LOGIN.
        {"con: 451 4.3.0", alarm_failed},
        {"con: *CLOS*", "LOG_INFO: E-mail de alarma no enviado en el reintento 1"},
        {"con: 250-" SMTP_HOST_TEXT, "LOG_INFO: E-mail de alarma rechazado en el reintento 2"},
        // The restore's first real attempt, after it waited behind the alarm: no retry.
        {"con: 250-" SMTP_HOST_TEXT, "LOG_INFO: E-mail de restableciemiento de alarma rechazado"},
        {"con: 535 5.7.8", alarm_failed},
        {"con: 535 5.7.8", restore_failed},
        {delivered, "LOG_INFO: E-mail de alarma enviado"},
        {delivered, "LOG_INFO: E-mail de restableciemiento de alarma enviado"},
        // No reply after DATA: kept, and delivered before the restore once the relay accepts.
        {"Hemos recibido 0 chars con:  ", alarm_failed},
        {delivered, "LOG_INFO: E-mail de alarma enviado en el reintento 1"},
        {delivered, "LOG_INFO: E-mail de restableciemiento de alarma enviado"},
    };
    // The console lines without their time stamps, and the time of each.
    std::vector<std::string> shown;
    // Runs in step with shown: at[i] is the time of shown[i].
    std::vector<double> at;
    for (const auto& l : lines(r.out)) {
        // Passes over lines without a stamp, such as the summary, and those too short for the cuts
        // below.
        if (l.size() < 15 || l[0] != '[')
            continue;
        // One bracket, twelve characters of time and two more characters make 15, where the
        // message begins. stod skips leading blanks, so a padded time reads correctly.
        at.push_back(std::stod(l.substr(1, 12)));
        shown.push_back(l.substr(15));
    }
    // Keeps its place from pair to pair, so two pairs with the same reply need two separate
    // replies.
    size_t i = 0;
    double silent_from = 0;
    for (const auto& [reply, result] : want) {
        SCOPED_TRACE(result + " after " + reply);
        while (i < shown.size() && !(shown[i].find("LOG WiFly: Hemos recibido") != std::string::npos &&
                                     shown[i].find(reply) != std::string::npos))
            ++i;
        ASSERT_LT(i, shown.size());
        const size_t reply_line = i;
        // Takes the first result after the reply and compares it, without searching for the wanted
        // one. A wrong result in between therefore fails instead of being skipped.
        while (i < shown.size() && shown[i].find("E-mail de") == std::string::npos)
            ++i;
        ASSERT_LT(i, shown.size());
        EXPECT_EQ(shown[i], result);
        // Only the pair for the silent relay starts with "Hemos", so this keeps the time at which
        // its empty reply was logged.
        if (reply.starts_with("Hemos"))
            silent_from = at[reply_line];
        ++i;
    }
    EXPECT_GT(silent_from, 66.0 + WIFLY_SMTP_REPLY_MS / 1000.0) << "the reply to DATA was awaited for its bound";
    // The two limits are in milliseconds, hence the division. The wait must outlast the bound for
    // one reply but end within that for the whole dialogue.
    EXPECT_LT(silent_from, 66.0 + WIFLY_SMTP_DIALOGUE_MS / 1000.0);

    const auto& mails = sim::smtp::relay().messages();
    // One message for each of the four "queued as" pairs above; refused and failed attempts leave
    // none.
    ASSERT_EQ(mails.size(), 4u);
    EXPECT_FALSE(mails[0].body_8bitmime);
    EXPECT_EQ(mails[0].body, "Se ha producido una intrusión por contacto magnético\r\n") << "quoted-printable, decoded";
    // data holds the text as it was sent and body the decoded one: ó is the two bytes C3 B3 in
    // UTF-8, written =C3=B3.
    EXPECT_NE(mails[0].data.find("intrusi=C3=B3n"), std::string::npos) << mails[0].data;
    EXPECT_EQ(mails[1].subject, "ALARMA RESTABLECIDA");
    // The alarm that met the silent relay is delivered ahead of the restore that queued behind it.
    EXPECT_EQ(mails[2].subject, "ALARMA");
    EXPECT_EQ(mails[3].subject, "ALARMA RESTABLECIDA");
}

TEST(Program, UntilStopsTheRunAndTimestampsStampEachLine)
{
    const Outcome r = run_sim({"--timestamps", "--until", "14s"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Expectations past the stop are reported but do not count as failed, so the status stays 0.
    EXPECT_NE(r.err.find("expectations not decided: the run stopped at 14"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("LOG_INFO: Reposo"), std::string::npos);
    EXPECT_EQ(r.out.find("Alarma Activada"), std::string::npos);  // the door opens at 15 s
    EXPECT_NE(r.out.find("no e-mail"), std::string::npos);
    double last = 0;
    for (const auto& l : lines(r.out)) {
        if (l.rfind("LOG_INFO", 0) == 0)
            ADD_FAILURE() << "line without a time stamp: " << l;
        // The summary lines carry no stamp and are left out of the order check.
        if (l.rfind("[", 0) != 0)
            continue;
        // stod stops at the closing bracket, so the rest of the line does no harm.
        const double t = std::stod(l.substr(1));
        EXPECT_GE(t, last);
        EXPECT_LE(t, 14.0);
        last = t;
    }
    // Proves that the loop saw stamped lines at all and that they reach into the later part of the
    // run.
    EXPECT_GT(last, 10.0);
}

TEST(Program, WaveformNamesEveryPadAndMatchesTheTrace)
{
    TempFile vcd(".vcd");
    TempFile trace(".jsonl");
    // One run writes both files, so they describe the same events and can be compared.
    const Outcome r = run_sim({"--vcd", vcd.path(), "--trace", trace.path(), CORVANE_SCENARIO_DIR "/door-alarm.scn"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wave = read(vcd.path());

    std::map<std::string, std::string> id_of;  // signal name -> identifier
    for (const auto& l : lines(wave)) {
        std::istringstream w(l);
        std::string var, type, width, id, name;
        // A declaration has the keyword, type, width, identifier and name in this order. Lines
        // with fewer words fail the extraction and are passed over.
        if ((w >> var >> type >> width >> id >> name) && var == "$var")
            id_of[name] = id;
    }
    for (const auto& pad : observed_pads())
        EXPECT_TRUE(id_of.count(vcd_signal_name(pad))) << pad.name;

    // P0.7's changes in the waveform, after the initial dump.
    const std::string alarm = id_of["P0_7_alarm_a"];
    std::vector<std::pair<long, int>> from_wave;
    long t = 0;
    bool dumping = false;
    // Starts below zero so that a first time of #0 still counts as an increase.
    long last_time = -1;
    for (const auto& l : lines(wave)) {
        // The dump gives starting values, not changes, while the trace list holds changes only.
        // Its values must be left out for the two lists to match.
        if (l == "$dumpvars") {
            dumping = true;
        } else if (l == "$end" && dumping) {
            dumping = false;
        } else if (!l.empty() && l[0] == '#') {
            // A '#' line sets the time for the changes that follow it until the next one.
            t = std::stol(l.substr(1));
            EXPECT_GT(t, last_time);
            last_time = t;
        } else if (!dumping && l.size() >= 2 && l.substr(1) == alarm) {
            // A change is the level digit directly followed by the identifier, so the first
            // character gives 0 or 1.
            from_wave.emplace_back(t, l[0] - '0');
        }
    }
    // A hundred cycles of 10 ns make one microsecond, the unit of the waveform: cycle
    // 1,500,000,050 becomes 15,000,000. The division cuts off the rest.
    std::vector<std::pair<long, int>> from_trace;
    for (const auto& rec : sim::trace::records())
        if (rec.kind == sim::trace::Kind::Pin && rec.name == "P0.7")
            from_trace.emplace_back(static_cast<long>(rec.cycle / 100), rec.level);
    EXPECT_EQ(from_wave, from_trace);
    // Two empty lists would be equal too, so the comparison means something only with at least one
    // change.
    ASSERT_FALSE(from_trace.empty());
    EXPECT_EQ(from_trace.back().second, 1);  // the alarm latches

    // The trace file holds the same records as JSON lines.
    const auto json = lines(read(trace.path()));
    ASSERT_EQ(json.size(), sim::trace::records().size());
    size_t pins = 0;
    for (size_t i = 0; i < json.size(); ++i) {
        EXPECT_EQ(json[i], sim::trace::to_json_line(sim::trace::records()[i]));
        pins += json[i].find("\"kind\":\"pin\",\"pin\":\"P0.7\"") != std::string::npos;
    }
    // Counts the pin's JSON lines on their own, which checks the field names as written in the
    // file.
    EXPECT_EQ(pins, from_trace.size());
}

TEST(Program, RelayOptionSendsTheMailToARealServer)
{
    std::string user;
    std::string password;
    // The settings hold the login in Base64, while the test server compares against the plain user
    // and password.
    ASSERT_TRUE(sim::smtp::base64_decode(SMTP_USER_B64_TEXT, user));
    ASSERT_TRUE(sim::smtp::base64_decode(SMTP_PWD_B64_TEXT, password));
    fixtures::SmtpServer server(user, password);
    ASSERT_TRUE(server.ok()) << server.error();
    // The server's port is known only once it runs, so the option is put together here. relay must
    // outlive run_sim, which gets a pointer into it.
    const std::string relay = "127.0.0.1:" + std::to_string(server.port());
    const Outcome r = run_sim({"--relay", relay.c_str(), CORVANE_SCENARIO_DIR "/door-alarm.scn"});
    server.stop();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("LOG_INFO: E-mail de alarma enviado"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("e-mails went to the SMTP server at " + relay), std::string::npos);
    // The simulator keeps no e-mail of its own here, so it cannot decide what the scenario expects
    // of them: 9 held and 2 unchecked make the 11, and the status is still 0.
    EXPECT_NE(r.err.find("2 e-mail expectations not checked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("door-alarm.scn: 9 of 11 expectations held, 2 not checked\n"), std::string::npos) << r.err;
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, MAIL_SENDER_TEXT);
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{MAIL_RECEIVER_TEXT});
    // The text is found as plain UTF-8 in the data, unlike the quoted-printable body of the relay
    // without 8BITMIME.
    EXPECT_NE(messages[0].data.find("Se ha producido una intrusión por contacto magnético"), std::string::npos)
        << messages[0].data;
}

TEST(Program, RelayOptionWithNoServerIsAnOptionError)
{
    // A port that nothing listens on: bind one, then close it.
    fixtures::SmtpServer server("u", "p");
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string relay = "127.0.0.1:" + std::to_string(server.port());
    // Frees the port while its number stays in relay.
    server.stop();
    const Outcome r = run_sim({"--relay", relay.c_str()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--relay"), std::string::npos) << r.err;
    // The server is tried before the firmware boots, so a wrong address costs no run.
    EXPECT_FALSE(sim::booted());
}

}  // namespace
}  // namespace sim::program

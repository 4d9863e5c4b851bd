// The supervision task on the running panel: rest, detection, latching, indicators.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board/devices.h"
#include "sim/board/smtp_relay.h"
#include "sim/core/clock.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"
#include "tests/panel/panel_support.h"

using Lines = std::vector<std::string>;

// The run starts with one rest line already logged; the half second that follows must add nothing
// to it. Pads 0 and 6 move as a pair with `armed`: 1 and 0 here, swapped once the panel is
// disarmed. Pads 7 and 8 are the alarm outputs, low at rest.
TEST(Supervision, RestIsReportedOnceAndTheArmedIndicatorShows)
{
    panel::start();
    ASSERT_EQ(panel::count_line("Reposo\r"), 1u);
    const size_t lines = panel::line_count();
    sim::run_for(sim::cycles_from_ms(500));
    EXPECT_EQ(panel::line_count(), lines) << "turns at rest write nothing";
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(sim::pins::level(0, 0), 1);
    EXPECT_EQ(sim::pins::level(0, 6), 0);
    EXPECT_EQ(sim::pins::level(0, 7), 0);
    EXPECT_EQ(sim::pins::level(0, 8), 0);
}

TEST(Supervision, OpenDoorSwitchesTheAlarmOnOnceAndItStaysOnWhenTheDoorCloses)
{
    panel::start();
    // Taken before the door moves, so the start-up "Reposo" line stays out of every later
    // comparison; `opened` does the same for pin changes.
    const size_t from = panel::line_count();
    const uint64_t opened = sim::now();
    sim::devices::door(true);
    // The 30 s are simulated time and only an upper limit. It is an ASSERT because the checks
    // below read the log, the pins and the mail that this line proves complete.
    ASSERT_TRUE(panel::wait_line("E-mail de alarma enviado\r", sim::cycles_from_s(30), from));
    EXPECT_EQ(panel::app_lines(from), (Lines{"Alarma Activada\r", "Detección Magnético\r", "E-mail de alarma enviado\r"}));

    // One change per pad since the door opened means the outputs rose once and were not toggled by
    // later turns.
    const auto p7 = panel::pin_changes("P0.7", opened);
    const auto p8 = panel::pin_changes("P0.8", opened);
    ASSERT_EQ(p7.size(), 1u);
    ASSERT_EQ(p8.size(), 1u);
    EXPECT_EQ(p7[0].level, 1);
    EXPECT_EQ(p8[0].level, 1);
    // Equal cycles are accepted; only pad 8 ahead of pad 7 fails. With that order fixed, comparing
    // pad 8 alone with the first UART3 byte covers both outputs.
    EXPECT_LE(p7[0].cycle, p8[0].cycle) << "pad 7 first";
    EXPECT_LT(p8[0].cycle, panel::first_uart3_tx(opened)) << "outputs on before the e-mail starts";

    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "ALARMA");
    EXPECT_EQ(panel::trimmed(mails[0].body), "Se ha producido una intrusión por contacto magnético");

    // Still open: alarmOn runs on every turn and says nothing.
    const size_t open_lines = panel::line_count();
    sim::run_for(sim::cycles_from_ms(1000));
    EXPECT_EQ(panel::line_count(), open_lines);

    // Closing the door brings the rest line back but must not end the alarm: both outputs stay
    // high and no second mail is accepted.
    sim::devices::door(false);
    sim::run_for(sim::cycles_from_ms(1000));
    EXPECT_EQ(panel::app_lines(open_lines), Lines{"Reposo\r"});
    EXPECT_EQ(sim::pins::level(0, 7), 1) << "the alarm latches";
    EXPECT_EQ(sim::pins::level(0, 8), 1);
    EXPECT_EQ(mails.size(), 1u);
}

// The door and the motion detector together, as when the panel is armed with someone in
// the doorway: the strongest evidence of an intrusion is mailed like a single sensor's.
TEST(Supervision, BothSensorsTogetherSwitchTheAlarmOnAndMailIt)
{
    panel::start();
    const size_t from = panel::line_count();
    const uint64_t detected = sim::now();
    sim::devices::door(true);
    sim::devices::motion(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma enviado\r", sim::cycles_from_s(30), from));
    // The half second after the mail line gives a third report of the pair time to appear, so the
    // exact list below also proves the silence.
    sim::run_for(sim::cycles_from_ms(500));
    // The two sensors change at the same instant, so the first turn sees both; the next
    // turn, while the e-mail goes out, reports the pair once more and then stays silent.
    EXPECT_EQ(panel::app_lines(from), (Lines{"Alarma Activada\r", "Detección Magnético y Volumétrico\r",
                                             "Detección Magnético y Volumétrico\r", "E-mail de alarma enviado\r"}));
    EXPECT_EQ(sim::pins::level(0, 7), 1);
    EXPECT_EQ(sim::pins::level(0, 8), 1);
    // `at(0)` throws if pad 8 never changed, which fails the test instead of reading past the end
    // of an empty vector.
    EXPECT_LT(panel::pin_changes("P0.8", detected).at(0).cycle, panel::first_uart3_tx(detected))
        << "outputs on before the e-mail starts";
    const auto& mails = sim::smtp::relay().messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "ALARMA");
    EXPECT_EQ(panel::trimmed(mails[0].body), "Se ha producido una intrusión por contacto magnético y volumétrico");
}

// The button toggles the armed state. With no alarm on, a disarm has nothing to restore, so
// neither press may log an application line or send a mail.
TEST(Supervision, DisarmAndRearmAtRestWriteNoNewRestLine)
{
    panel::start();
    const size_t from = panel::line_count();
    sim::devices::button_press();
    // The 300 ms let the press take effect before `armed` and the pads are read.
    sim::run_for(sim::cycles_from_ms(300));
    EXPECT_EQ(armed, 0);
    EXPECT_EQ(sim::pins::level(0, 0), 0);
    EXPECT_EQ(sim::pins::level(0, 6), 1);
    sim::devices::button_press();
    // A full second at rest after the re-arm, so that a repeated "Reposo" would have time to show.
    sim::run_for(sim::cycles_from_ms(1000));
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(sim::pins::level(0, 0), 1);
    EXPECT_EQ(sim::pins::level(0, 6), 0);
    EXPECT_TRUE(panel::app_lines(from).empty());
    EXPECT_TRUE(sim::smtp::relay().messages().empty());
}

// A relay that refuses the recipient: the alarm and its outputs stand, and the log
// says the mail did not go.
TEST(Supervision, RefusedAlarmMailIsLoggedAsNotSent)
{
    sim::power_up();
    // The refusal is set before the panel starts, so it is already in force when the alarm mail is
    // tried.
    sim::smtp::relay().set_condition(sim::SmtpRelay::Condition::RefuseRecipient);
    panel::start();
    const size_t from = panel::line_count();
    sim::devices::motion(true);
    ASSERT_TRUE(panel::wait_line("E-mail de alarma no enviado\r", sim::cycles_from_s(40), from));
    EXPECT_EQ(panel::app_lines(from),
              (Lines{"Alarma Activada\r", "Detección Volumétrico\r", "E-mail de alarma no enviado\r"}));
    // Counted over the whole log, not from `from`: the success line must not appear beside the
    // failure line.
    EXPECT_EQ(panel::count_line("E-mail de alarma enviado\r"), 0u);
    EXPECT_EQ(sim::pins::level(0, 7), 1);
    EXPECT_EQ(sim::pins::level(0, 8), 1);
    EXPECT_TRUE(sim::smtp::relay().messages().empty());
}

namespace {

// One timed run. `label` explains the case in failure messages; `scenario` holds one "time action"
// pair per line, with `end` giving the stop time.
struct LatchCase {
    const char* name;
    const char* label;
    const char* scenario;
    bool alarm_after_restore;  // a second alarm follows the restore e-mail
};

// Each run: the door alarm at 15 s, a disarm at 20 s whose restore e-mail is under way,
// and what happens to the sensors meanwhile.
const LatchCase kLatchCases[] = {
    {"RearmedDoorOpens", "re-armed during the restore e-mail, the door opens and closes",
     "15s door open\n15.5s door close\n20s button\n20.3s button\n20.5s door open\n21s door close\n30s end\n", true},
    {"RearmedDoorOpensRelaySlow", "the same with the relay slow: the restore e-mail lasts about 40 s",
     "15s door open\n15.5s door close\n19s relay slow\n20s button\n20.3s button\n20.5s door open\n21s door close\n"
     "70s end\n",
     true},
    {"RearmedDoorOpenTwoMs", "a door open for 2 ms",
     "15s door open\n15.5s door close\n20s button\n20.3s button\n20.5s door open\n20.502s door close\n30s end\n", true},
    {"RearmedMotionTwoMs", "motion for 2 ms",
     "15s door open\n15.5s door close\n20s button\n20.3s button\n20.5s motion on\n20.502s motion off\n30s end\n", true},
    {"DoorOpenWhileDisarmed", "the door opens while disarmed; re-armed before the e-mail ends",
     "15s door open\n15.5s door close\n20s button\n20.5s door open\n21s door close\n21.3s button\n30s end\n", false},
    {"LatchForgottenAtDisarm", "a detection while the alarm is on, then a disarm, then a re-arm",
     "15s door open\n15.5s door close\n16s door open\n16.1s door close\n16.3s button\n19s button\n30s end\n", false},
};

// When the re-armed panel's sensor detects, in the cases that have one.
constexpr uint64_t kSecondDetectionMs = 20'500;

}  // namespace

// Runs once per row of `kLatchCases`. Each row presses the button twice, a disarm and a re-arm, so
// each must end armed.
class DetectionLatch : public testing::TestWithParam<LatchCase> {};

TEST_P(DetectionLatch, ADetectionWhileArmedRaisesTheAlarmAtOnceWhileTheEMailsGoOn)
{
    const LatchCase& c = GetParam();
    sim::run_until(panel::play(c.scenario));
    const std::vector<std::string> lines = panel::app_lines();
    // The first restore line splits the log. The alarm of 15 s lies before it, so an "Alarma
    // Activada" found in `after` can only be a new one.
    const auto restore = std::find(lines.begin(), lines.end(), "Alarma restablecida\r");
    ASSERT_NE(restore, lines.end()) << c.label;
    const Lines after(restore + 1, lines.end());
    // The expected sensor is read from the scenario text: a row containing "motion on" must report
    // the volumetric line, the others the magnetic one.
    const bool magnetic = std::string(c.scenario).find("motion on") == std::string::npos;
    if (c.alarm_after_restore) {
        const auto raised = std::find(after.begin(), after.end(), "Alarma Activada\r");
        ASSERT_NE(raised, after.end()) << c.label;
        // Checked before `raised[1]` is read, since the alarm line could be the last of the log.
        ASSERT_NE(raised + 1, after.end()) << c.label;
        EXPECT_EQ(raised[1], magnetic ? "Detección Magnético\r" : "Detección Volumétrico\r") << c.label;
        // Counting changes from 20.5 s leaves out the rise at 15 s and the fall at the disarm, so
        // the first one found must be the new rise. It has 20 ms to come, even in the row where
        // the restore e-mail lasts about 40 s.
        const uint64_t detected = sim::cycles_from_ms(kSecondDetectionMs);
        const auto p7 = panel::pin_changes("P0.7", detected);
        ASSERT_FALSE(p7.empty()) << c.label;
        EXPECT_EQ(p7[0].level, 1) << c.label;
        EXPECT_LT(p7[0].cycle - detected, sim::cycles_from_ms(20)) << c.label << ": whatever the restore e-mail does";
        // The sensor is back at rest well before the end, in two rows after only 2 ms, so a high
        // level here shows the latch.
        EXPECT_EQ(sim::pins::level(0, 7), 1) << c.label;
    } else {
        // A detection made while disarmed, or one made before the disarm, must not raise an alarm
        // after the re-arm: 20.5 s falls between the presses at 20 s and 21.3 s, and 16 s comes
        // before the one at 16.3 s.
        EXPECT_EQ(std::count(after.begin(), after.end(), "Alarma Activada\r"), 0) << c.label;
        EXPECT_EQ(sim::pins::level(0, 7), 0) << c.label;
    }
    EXPECT_EQ(armed, 1) << c.label;
}

// The row's name replaces the default index in the test's name, so names must be unique and hold
// only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Scenarios, DetectionLatch, testing::ValuesIn(kLatchCases),
                         [](const testing::TestParamInfo<LatchCase>& info) { return std::string(info.param.name); });

// The alarm controller's decisions: every row of its table and the sequences that
// move between sensors, seen through the recorded log lines, pads and e-mails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm.h"
#include "event_log.h"
#include "corvane_settings.h"
#include "fakes.h"
#include "outbox.h"
#include "wifly.h"

namespace {

constexpr int kAny = -1;   // before the call: the row holds for 0 and for 1
// Shares -1 with kAny without a clash: kAny is read only in the columns before the call and kSame
// only in those after it, and the states themselves are 0 or 1.
constexpr int kSame = -1;  // after the call: the value it had before
// Far from -1, 3 and 255, which the table passes to alarmOn as types it must ignore.
constexpr int kOff = -100; // the call is alarmOff()

// The status at the end is alarmStatus as the fake reads it when the mail is tried, so an
// intrusion mail must show 1 and the restore mail 0.
const std::string kMagMail = "mail:ALARMA|Se ha producido una intrusión por contacto magnético|status=1";
const std::string kVolMail = "mail:ALARMA|Se ha producido una intrusión por volumétrico|status=1";
const std::string kBothMail = "mail:ALARMA|Se ha producido una intrusión por contacto magnético y volumétrico|status=1";
const std::string kRestoreMail = "mail:ALARMA RESTABLECIDA|Se ha restablecido la alarma|status=0";

// One call with its starting state, the exact record it must leave and the state after it. A row
// with kAny stands for several runs.
struct Row {
    const char* label;
    int call;  // typeAlarm, or kOff
    int status, mag, vol;
    // Compared whole and in order, so an extra, missing or swapped event fails the row; an empty
    // list means the call must be silent.
    std::vector<std::string> events;
    int after_status, after_mag, after_vol;
};

// A marker at 1 lets the other sensor's line through once. MAGNETHIC while ON looks at the
// volumetric marker: at 1 it logs and clears it to 0, at 0 it does nothing. VOLUMETHRIC does the
// same with the magnetic marker. BOTH while ON logs unless both are 1, then sets both. From OFF,
// the old markers do not matter: pads, two lines and a mail always follow.
const Row kTable[] = {
    {"MAGNETHIC while OFF", MAGNETHIC, OFF, kAny, kAny,
     {"pad7=1", "pad8=1", "log:Alarma Activada\r", "log:Detección Magnético\r", kMagMail,
      "log:E-mail de alarma enviado\r"},
     ON, 1, 0},
    {"MAGNETHIC while ON, volumetric reported", MAGNETHIC, ON, kAny, 1, {"log:Detección Magnético\r"}, ON, kSame, 0},
    {"MAGNETHIC while ON, already reported", MAGNETHIC, ON, kAny, 0, {}, kSame, kSame, kSame},
    {"VOLUMETHRIC while OFF", VOLUMETHRIC, OFF, kAny, kAny,
     {"pad7=1", "pad8=1", "log:Alarma Activada\r", "log:Detección Volumétrico\r", kVolMail,
      "log:E-mail de alarma enviado\r"},
     ON, 0, 1},
    {"VOLUMETHRIC while ON, magnetic reported", VOLUMETHRIC, ON, 1, kAny, {"log:Detección Volumétrico\r"}, ON, 0,
     kSame},
    {"VOLUMETHRIC while ON, already reported", VOLUMETHRIC, ON, 0, kAny, {}, kSame, kSame, kSame},
    {"BOTH while OFF", BOTH, OFF, kAny, kAny,
     {"pad7=1", "pad8=1", "log:Alarma Activada\r", "log:Detección Magnético y Volumétrico\r", kBothMail,
      "log:E-mail de alarma enviado\r"},
     ON, 0, 0},
    {"BOTH while ON, markers 0 0", BOTH, ON, 0, 0, {"log:Detección Magnético y Volumétrico\r"}, ON, 1, 1},
    {"BOTH while ON, markers 0 1", BOTH, ON, 0, 1, {"log:Detección Magnético y Volumétrico\r"}, ON, 1, 1},
    {"BOTH while ON, markers 1 0", BOTH, ON, 1, 0, {"log:Detección Magnético y Volumétrico\r"}, ON, 1, 1},
    {"BOTH while ON, markers 1 1", BOTH, ON, 1, 1, {}, kSame, kSame, kSame},
    {"type 3", 3, kAny, kAny, kAny, {}, kSame, kSame, kSame},
    {"type -1", -1, kAny, kAny, kAny, {}, kSame, kSame, kSame},
    {"type 255", 255, kAny, kAny, kAny, {}, kSame, kSame, kSame},
    {"alarmOff while ON", kOff, ON, kAny, kAny,
     {"pad7=0", "pad8=0", "log:Alarma restablecida\r", kRestoreMail,
      "log:E-mail de restableciemiento de alarma enviado\r"},
     OFF, kSame, kSame},
    {"alarmOff while OFF", kOff, OFF, kAny, kAny, {"pad7=0", "pad8=0"}, kSame, kSame, kSame},
};

// Turns a cell into the values to try. "type 3" has kAny in all three cells and so runs 2 x 2 x 2
// = 8 times; "MAGNETHIC while OFF" fixes the status and runs 4 times.
std::vector<int> values(int v) { return v == kAny ? std::vector<int>{0, 1} : std::vector<int>{v}; }

// The call, then the mail task's turn, which writes the event the call posted and sends its
// e-mail.
void call(int type)
{
    // Must be tested before alarmOn, which would otherwise receive -100 as a sensor type.
    if (type == kOff)
        alarmOff();
    else
        alarmOn(type);
    // The flush goes ahead of the mail's turn because the rows expect the alarm's own lines before
    // the mail and the line that tells its result.
    eventLogFlush();
    outboxTurn(1);
}

std::string state() { return std::to_string(alarmStatus) + "/" + std::to_string(magnethicStatus) + "/" + std::to_string(volumethricStatus); }

}  // namespace

// Writes the three state variables directly for each combination, so no run depends on the one
// before and states that are awkward to reach by calls are covered too.
TEST(AlarmTable, EveryRowGivesItsLinesPadsMailAndState)
{
    for (const Row& row : kTable) {
        for (int status : values(row.status))
            for (int mag : values(row.mag))
                for (int vol : values(row.vol)) {
                    alarmStatus = status;
                    magnethicStatus = mag;
                    volumethricStatus = vol;
                    fakes::events.clear();
                    fakes::receivers.clear();
                    // Built before the call, so that a failure message names the starting state
                    // and not the result.
                    const std::string where = std::string(row.label) + " from " + state();

                    call(row.call);

                    EXPECT_EQ(fakes::events, row.events) << where;
                    // Only a call that takes the alarm from OFF to ON is checked here. Events 2
                    // and 3 are its log lines, after the two pads, and substr(4) takes off "log:".
                    // held_lines is not cleared between runs, hence the comparison with its last
                    // two entries.
                    if (row.after_status == ON && status == OFF) {
                        EXPECT_EQ(std::vector<std::string>(fakes::held_lines.end() - 2, fakes::held_lines.end()),
                                  (std::vector<std::string>{row.events[2].substr(4), row.events[3].substr(4)}))
                            << where << ": the alarm's two lines go out together";
                    }
                    // kSame falls back on the loop's own copy of the value, since the global may
                    // have been changed by the call.
                    EXPECT_EQ(alarmStatus, row.after_status == kSame ? status : row.after_status) << where;
                    EXPECT_EQ(magnethicStatus, row.after_mag == kSame ? mag : row.after_mag) << where;
                    EXPECT_EQ(volumethricStatus, row.after_vol == kSame ? vol : row.after_vol) << where;
                    EXPECT_EQ(alarm_getStatus(), alarmStatus) << where;
                    // Rows that send no mail leave the list empty, and nothing is compared for
                    // them.
                    for (const std::string& to : fakes::receivers)
                        EXPECT_EQ(to, MAIL_RECEIVER_TEXT) << where;
                }
    }
}

// A relay that refuses the mail changes only the e-mail line: the outputs, the state
// and everything before the mail are as with a delivered one. The outputs always come
// before the log lines, which may wait for the console.
TEST(AlarmTable, RefusedMailIsLoggedAsNotSentAndNothingElseChanges)
{
    // The first call must find the alarm OFF, as only then are the pads and the mail expected.
    fakes::email_result = WIFLY_EMAIL_RECIPIENT_REFUSED;
    call(MAGNETHIC);
    EXPECT_EQ(fakes::events, (std::vector<std::string>{"pad7=1", "pad8=1", "log:Alarma Activada\r",
                                                       "log:Detección Magnético\r", kMagMail,
                                                       "log:E-mail de alarma no enviado\r"}));
    EXPECT_EQ(state(), "1/1/0");

    fakes::events.clear();
    call(kOff);
    EXPECT_EQ(fakes::events, (std::vector<std::string>{"pad7=0", "pad8=0", "log:Alarma restablecida\r", kRestoreMail,
                                                       "log:E-mail de restableciemiento de alarma no enviado\r"}));
    // The restore clears the status alone; the magnetic marker stays at 1 from the alarm before.
    EXPECT_EQ(state(), "0/1/0");

    fakes::events.clear();
    // Another kind of failure must give the same "no enviado" line as the refusal.
    fakes::email_result = WIFLY_EMAIL_NO_CONNECTION;
    call(VOLUMETHRIC);
    EXPECT_EQ(fakes::log_lines().back(), "E-mail de alarma no enviado\r");
    // Coming from 0/1/0, a fresh alarm rewrites both markers, so the old magnetic 1 is gone.
    EXPECT_EQ(state(), "1/0/1");

    // Back to OFF first: from 1/0/1, BOTH would log only its detection line, with no mail, and end
    // in 1/1/1.
    call(kOff);
    fakes::events.clear();
    call(BOTH);
    EXPECT_EQ(fakes::events.back(), "log:E-mail de alarma no enviado\r");
    EXPECT_EQ(state(), "1/0/0");
}

namespace {

// Checks log lines and state only; pads and mails are left to the table.
struct Step {
    int call;
    std::vector<std::string> lines;  // log lines of this call
    const char* state_after;         // alarmStatus/magnethicStatus/volumethricStatus
};

struct Sequence {
    const char* label;
    std::vector<Step> steps;
};

// Each step starts from the state the last one left. In the third sequence BOTH raises 1/1/0 to
// 1/1/1, which lets each sensor report once more: MAGNETHIC logs and leaves 1/1/0, then
// VOLUMETHRIC logs and leaves 1/0/0, where both single sensors are silent.
const Sequence kSequences[] = {
    {"MAGNETHIC, VOLUMETHRIC, MAGNETHIC",
     {{MAGNETHIC, {"Alarma Activada\r", "Detección Magnético\r", "E-mail de alarma enviado\r"}, "1/1/0"},
      {MAGNETHIC, {}, "1/1/0"},
      {VOLUMETHRIC, {"Detección Volumétrico\r"}, "1/0/0"},
      {VOLUMETHRIC, {}, "1/0/0"},
      {MAGNETHIC, {}, "1/0/0"}}},
    {"VOLUMETHRIC, MAGNETHIC",
     {{VOLUMETHRIC, {"Alarma Activada\r", "Detección Volumétrico\r", "E-mail de alarma enviado\r"}, "1/0/1"},
      {MAGNETHIC, {"Detección Magnético\r"}, "1/0/0"},
      {VOLUMETHRIC, {}, "1/0/0"}}},
    {"MAGNETHIC, BOTH, MAGNETHIC, VOLUMETHRIC",
     {{MAGNETHIC, {"Alarma Activada\r", "Detección Magnético\r", "E-mail de alarma enviado\r"}, "1/1/0"},
      {BOTH, {"Detección Magnético y Volumétrico\r"}, "1/1/1"},
      {BOTH, {}, "1/1/1"},
      {MAGNETHIC, {"Detección Magnético\r"}, "1/1/0"},
      {VOLUMETHRIC, {"Detección Volumétrico\r"}, "1/0/0"}}},
    {"BOTH, BOTH, BOTH",
     {{BOTH, {"Alarma Activada\r", "Detección Magnético y Volumétrico\r", "E-mail de alarma enviado\r"}, "1/0/0"},
      {BOTH, {"Detección Magnético y Volumétrico\r"}, "1/1/1"},
      {BOTH, {}, "1/1/1"}}},
    {"restore once, then only the outputs",
     {{MAGNETHIC, {"Alarma Activada\r", "Detección Magnético\r", "E-mail de alarma enviado\r"}, "1/1/0"},
      {kOff, {"Alarma restablecida\r", "E-mail de restableciemiento de alarma enviado\r"}, "0/1/0"},
      {kOff, {}, "0/1/0"},
      {kOff, {}, "0/1/0"},
      {BOTH, {"Alarma Activada\r", "Detección Magnético y Volumétrico\r", "E-mail de alarma enviado\r"}, "1/0/0"}}},
};

}  // namespace

TEST(AlarmSequences, DetectionChangesAreReportedOnceAndTheAlarmLatches)
{
    for (const Sequence& seq : kSequences) {
        // Set by hand, not through alarmOff, which would keep the markers of the sequence before.
        alarmStatus = OFF;
        magnethicStatus = 0;
        volumethricStatus = 0;
        int n = 0;
        for (const Step& step : seq.steps) {
            // Cleared at each step, so the lines compared are those of this call alone.
            fakes::events.clear();
            call(step.call);
            const std::string where = std::string(seq.label) + ", step " + std::to_string(n++);
            EXPECT_EQ(fakes::log_lines(), step.lines) << where;
            EXPECT_EQ(state(), step.state_after) << where;
        }
    }
}

// Only the three sends of the sequence mail; the repeated calls are silent on every
// output, not only on the log.
TEST(AlarmSequences, RepeatedCallsWhileOnTouchNoPadAndSendNothing)
{
    alarmOn(MAGNETHIC);
    // Drops what switching the alarm on recorded; only the repeats count from here.
    fakes::events.clear();
    for (int i = 0; i < 5; ++i) {
        alarmOn(MAGNETHIC);
        alarmOn(3);
    }
    EXPECT_TRUE(fakes::events.empty());
    EXPECT_EQ(alarm_getStatus(), ON);
}

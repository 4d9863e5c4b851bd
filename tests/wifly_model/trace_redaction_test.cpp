// The trace's redaction of the secrets: what a trace file keeps of each UART3 line, and of
// every record where a secret's known value appears.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "sim/board/smtp_relay.h"
#include "sim/board/trace_redaction.h"

namespace {

using namespace std::string_literals;

// A run of bytes crossing the line in one direction. The split into pieces sets the order in which
// the two directions interleave, which the filter depends on to know when a login starts and ends.
struct Piece {
    // Also used as an array index in the test: true selects entry 1, the chip's side, and false
    // entry 0, the module's.
    bool from_chip;
    std::string bytes;
};

struct RedactionCase {
    const char* what;
    std::vector<Piece> pieces;  // in the order they cross the line
    std::string tx;             // what the trace keeps from the chip
    std::string rx;             // ... and from the module
};

// Lets gtest name the case in a failure; it has to be in the namespace of RedactionCase to be
// found.
void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.what; }

class Redaction : public testing::TestWithParam<RedactionCase> {};

// Fed byte by byte, as the UART delivers them, and in whole pieces: the same result.
TEST_P(Redaction, KeepsEverythingButTheSecrets)
{
    const RedactionCase& c = GetParam();
    for (const bool bytewise : {true, false}) {
        // A new filter for each pass, because it carries state from call to call: a login left
        // open by the first pass would hide lines in the second.
        sim::trace::Uart3Redaction redaction;
        // One text per direction, indexed by from_chip.
        std::string kept[2];
        for (const Piece& p : c.pieces) {
            if (!bytewise) {
                // Only the joined output is compared, so the filter may hold bytes back and hand
                // them out in a later call for the same direction. Nothing is flushed at the end,
                // so whatever is expected must have come out by the last piece.
                kept[p.from_chip] += redaction.filter(p.from_chip, p.bytes);
                continue;
            }
            for (const char ch : p.bytes)
                kept[p.from_chip] += redaction.filter(p.from_chip, std::string(1, ch));
        }
        EXPECT_EQ(kept[1], c.tx) << (bytewise ? "byte by byte" : "whole pieces");
        EXPECT_EQ(kept[0], c.rx) << (bytewise ? "byte by byte" : "whole pieces");
    }
}

// The module's prompt stands on the same line as the echo that follows it, so the filter must
// recognize a command that does not begin its line.
const std::string kPrompt = "<4.41> ";

// A pass phrase is hidden up to the line end, whatever blanks or dollar signs it holds, and the
// echo keeps its own ending of two CRs and an LF. In a login, the chip's lines are hidden until a
// final reply such as 235 or 535; 334 keeps it going. "2501x" and "33 4" are not replies, as they
// lack three digits followed by a separator. An initial response on the AUTH line is hidden too,
// while the command before it stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    testing::Values(
        RedactionCase{"pass_phrase_and_its_echo",
                      {{true, "$$$"}, {false, "CMD\r\n"}, {true, "set wlan phrase Zq7k Xw$3v\r\n"},
                       {false, "set wlan phrase Zq7k Xw$3v\r\r\nAOK\r\n" + kPrompt + "\n"},
                       {true, "join corvane-lab\r\n"}, {false, "join corvane-lab\r\r\n"}},
                      "$$$set wlan phrase ***\r\njoin corvane-lab\r\n",
                      "CMD\r\nset wlan phrase ***\r\r\nAOK\r\n" + kPrompt + "\njoin corvane-lab\r\r\n"},
        // Spaces go to the module as '$': leading, trailing and three in a row, which
        // is no escape to command mode inside the phrase.
        RedactionCase{"pass_phrase_with_dollars_for_spaces",
                      {{true, "$$$"}, {false, "CMD\r\n"}, {true, "set wlan phrase $Zq7k$$$Xw3v$\r\n"},
                       {false, "set wlan phrase $Zq7k$$$Xw3v$\r\r\nAOK\r\n" + kPrompt + "\n"},
                       {true, "join our$lab\r\n"}, {false, "join our$lab\r\r\n"}},
                      "$$$set wlan phrase ***\r\njoin our$lab\r\n",
                      "CMD\r\nset wlan phrase ***\r\r\nAOK\r\n" + kPrompt + "\njoin our$lab\r\r\n"},
        RedactionCase{"echo_after_a_prompt_and_shortened_words",
                      {{true, "set w p Zq7kXw\r\n"}, {false, kPrompt + "set w p Zq7kXw\r\r\nAOK\r\n"}},
                      "set w p ***\r\n",
                      kPrompt + "set w p ***\r\r\nAOK\r\n"},
        RedactionCase{"other_settings_stay",
                      {{true, "set wlan ssid corvane-lab\r\nset dns name mail.example.net\r\n"}},
                      "set wlan ssid corvane-lab\r\nset dns name mail.example.net\r\n",
                      ""},
        RedactionCase{"login_lines",
                      {{true, "AUTH LOGIN\r\n"}, {false, "334 VXNlcm5hbWU6\r\n"}, {true, "cGFuZWw=\r\n"},
                       {false, "334 UGFzc3dvcmQ6\r\n"}, {true, "UWo4I3ZY\r\n"},
                       {false, "235 2.7.0 Authentication successful\r\n"}, {true, "MAIL FROM:<a@b>\r\n"}},
                      "AUTH LOGIN\r\n***\r\n***\r\nMAIL FROM:<a@b>\r\n",
                      "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 2.7.0 Authentication successful\r\n"},
        RedactionCase{"login_with_an_initial_response_refused",
                      {{true, "auth login cGFuZWw=\r\n"}, {false, "334 UGFzc3dvcmQ6\r\n"}, {true, "UWo4I3ZY\r\n"},
                       {false, "535 5.7.8 Error: authentication failed\r\n"}, {true, "QUIT\r\n"}},
                      "auth login ***\r\n***\r\nQUIT\r\n",
                      "334 UGFzc3dvcmQ6\r\n535 5.7.8 Error: authentication failed\r\n"},
        // Noise from the line that begins with digits is no reply: the login goes on.
        RedactionCase{"noise_with_digits_between_the_login_lines",
                      {{true, "AUTH LOGIN\r\n"}, {false, "8XwMO.>Ft(eY\r\n2501x\r\n334 VXNlcm5hbWU6\r\n"},
                       {true, "cGFuZWw=\r\n"}, {false, "33 4\r\n334 UGFzc3dvcmQ6\r\n"}, {true, "UWo4I3ZY\r\n"},
                       {false, "235 2.7.0 Authentication successful\r\n"}, {true, "MAIL FROM:<a@b>\r\n"}},
                      "AUTH LOGIN\r\n***\r\n***\r\nMAIL FROM:<a@b>\r\n",
                      "8XwMO.>Ft(eY\r\n2501x\r\n334 VXNlcm5hbWU6\r\n33 4\r\n334 UGFzc3dvcmQ6\r\n235 2.7.0 "
                      "Authentication successful\r\n"},
        // The relay closed after AUTH LOGIN without a reply: the next e-mail's settings
        // were recorded as "***" for good (found by the chaos runs).
        RedactionCase{"the_escape_to_command_mode_ends_a_login_left_without_a_reply",
                      {{true, "AUTH LOGIN\r\n"}, {false, "*CLOS*"}, {true, "cGFuZWw=\r\n"},
                       {true, "$$$"}, {false, "CMD\r\n"}, {true, "set ip proto 2\r\n"}},
                      "AUTH LOGIN\r\n***\r\n$$$set ip proto 2\r\n",
                      "*CLOS*CMD\r\n"},
        RedactionCase{"lines_sent_before_the_challenge_are_login_lines_too",
                      {{true, "AUTH LOGIN\r\ncGFuZWw=\r\nUWo4I3ZY\r\n"}, {false, "334 VXNlcm5hbWU6\r\n"}},
                      "AUTH LOGIN\r\n***\r\n***\r\n",
                      "334 VXNlcm5hbWU6\r\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the secrets' known values, wherever they appear ----

struct KnownValueCase {
    const char* what;
    // The text as it would be recorded, before hiding.
    std::string text;
    // The same text with each secret replaced by three stars, whatever the secret's length.
    std::string shown;
};

void PrintTo(const KnownValueCase& c, std::ostream* os) { *os << c.what; }

class KnownValues : public testing::TestWithParam<KnownValueCase> {};

// A login of panel@corvane.test / Qj8#vX, and a pass phrase with a space that holds the
// password.
TEST_P(KnownValues, AreHiddenWhereverTheyAppear)
{
    sim::trace::KnownSecrets secrets;
    // The login is given in Base64, and both that form and the decoded one must be hidden.
    secrets.add_login("cGUmXTrWY62kpkZaJV67LWS6", "UWo4I3ZY");
    // The module takes spaces as dollar signs, so this has to be found in both spellings. It also
    // contains the login's password, which makes two secrets overlap.
    secrets.add_pass_phrase("Zq7k Qj8#vX");
    EXPECT_EQ(secrets.hide(GetParam().text), GetParam().shown);
}

// Where secrets overlap the longer one wins: the pass phrase becomes one "***" and not "Zq7k ***".
// Two passwords back to back are two matches and give six stars. Only complete values count, so a
// password missing its last letter stays visible. The s suffix keeps the NUL in the text, which a
// plain literal would be cut at.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownValues,
    testing::Values(
        KnownValueCase{"the_relay_quotes_the_login_in_base64",
                       "535 5.7.8 cGUmXTrWY62kpkZaJV67LWS6/UWo4I3ZY refused\r\n", "535 5.7.8 ***/*** refused\r\n"},
        KnownValueCase{"the_relay_quotes_the_login_plain", "535 5.7.8 Qj8#vX is not the password of panel@corvane.test",
                       "535 5.7.8 *** is not the password of ***"},
        KnownValueCase{"the_pass_phrase_as_given_and_as_the_module_takes_it", "phrase Zq7k Qj8#vX, sent Zq7k$Qj8#vX",
                       "phrase ***, sent ***"},
        KnownValueCase{"a_value_inside_a_longer_one_does_not_split_it", "Zq7k Qj8#vX", "***"},
        KnownValueCase{"back_to_back", "Qj8#vXQj8#vX", "******"},
        KnownValueCase{"among_bytes_outside_utf8", "\0\xffQj8#vX\x80"s, "\0\xff***\x80"s},
        KnownValueCase{"a_piece_is_no_known_value", "Qj8#v UWo4I3Z panel@corvane", "Qj8#v UWo4I3Z panel@corvane"},
        KnownValueCase{"nothing_secret", "250 2.0.0 Ok: queued\r\n", "250 2.0.0 Ok: queued\r\n"},
        KnownValueCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.what); });

// An empty string matches at every position of a text, so empty values must be left out of the
// search or stars would be put into harmless lines.
TEST(KnownValues, EmptyValuesHideNothing)
{
    sim::trace::KnownSecrets secrets;
    secrets.add_login("", "");
    secrets.add_pass_phrase("");
    EXPECT_EQ(secrets.hide("AUTH LOGIN\r\n"), "AUTH LOGIN\r\n");
}

// The build settings' secrets are known without being added, and a trace file's record
// of any kind hides them in each of its texts.
TEST(KnownValues, EveryRecordOfATraceFileHidesTheBuildSettingsSecrets)
{
    // Decoded from the build settings and not written out, so the expected lines hold for other
    // configured values as well. The ASSERTs stop the test if a setting is not valid Base64.
    std::string user, password;
    ASSERT_TRUE(sim::smtp::base64_decode(SMTP_USER_B64_TEXT, user));
    ASSERT_TRUE(sim::smtp::base64_decode(SMTP_PWD_B64_TEXT, password));
    using sim::trace::Kind;
    using sim::trace::Record;
    // A record and the exact JSON line it must give, so the order of the fields and the escaping
    // are fixed along with the hiding.
    struct Case {
        Record record;
        std::string line;
    };
    // Cycle 100 is written as 1 microsecond. The e-mail case puts a secret into the sender, the
    // subject, the body and two header values, while the recipient, which is no secret, stays
    // readable. The "join" line shows that the pass phrase is hidden by its value even outside the
    // command that sets it.
    const Case cases[] = {
        {Record{0, Kind::Console, "", 0, "\nLOG_INFO: 535 " + password + "\r", {}, {}, {}},
         "{\"t_us\":0,\"kind\":\"console\",\"text\":\"\\nLOG_INFO: 535 ***\\r\"}"},
        {Record{100, Kind::Uart3, "rx", 0, "535 " SMTP_USER_B64_TEXT " " SMTP_PWD_B64_TEXT "\r\n", {}, {}, {}},
         "{\"t_us\":1,\"kind\":\"uart3\",\"dir\":\"rx\",\"text\":\"535 *** ***\\r\\n\"}"},
        {Record{100, Kind::Uart3, "tx", 0, "join " WLAN_PWD_TEXT "\r\n", {}, {}, {}},
         "{\"t_us\":1,\"kind\":\"uart3\",\"dir\":\"tx\",\"text\":\"join ***\\r\\n\"}"},
        {Record{0, Kind::Email, "", 0, password + "\r\n", user, "owner@x", "to " + user, 0,
                {{"From", "Central <" + user + ">"}, {"X-Login", password}}},
         "{\"t_us\":0,\"kind\":\"email\",\"from\":\"***\",\"to\":\"owner@x\",\"subject\":\"to ***\","
         "\"body\":\"***\\r\\n\",\"headers\":[[\"From\",\"Central <***>\"],[\"X-Login\",\"***\"]]}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sim::trace::to_json_line(c.record), c.line);
}

}  // namespace

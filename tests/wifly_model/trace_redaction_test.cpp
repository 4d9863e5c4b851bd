// The trace's redaction of the secrets on UART3: what a trace file keeps of each line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/board/trace_redaction.h"

namespace {

struct Piece {
    bool from_chip;
    std::string bytes;
};

struct RedactionCase {
    const char* what;
    std::vector<Piece> pieces;  // in the order they cross the line
    std::string tx;             // what the trace keeps from the chip
    std::string rx;             // ... and from the module
};

void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.what; }

class Redaction : public testing::TestWithParam<RedactionCase> {};

// Fed byte by byte, as the UART delivers them, and in whole pieces: the same result.
TEST_P(Redaction, KeepsEverythingButTheSecrets)
{
    const RedactionCase& c = GetParam();
    for (const bool bytewise : {true, false}) {
        sim::trace::Uart3Redaction redaction;
        std::string kept[2];
        for (const Piece& p : c.pieces) {
            if (!bytewise) {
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

const std::string kPrompt = "<4.41> ";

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

}  // namespace

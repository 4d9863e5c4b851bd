// The SMTP reply parsers of the e-mail dialogue: which line ends a reply, where the window's
// bounds stop it, and what an EHLO reply offers.
#include "smtp_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// One row for smtpReplyCode: `window` is the whole buffer, `from` the offset where the search
// starts, and `code` the expected result, 0 meaning that no complete reply was found.
struct ReplyCase {
    const char* what;
    std::string window;
    uint32_t from;
    int code;
};

TEST(SmtpReply, TheFirstCompleteReplyGivesTheCode)
{
    // "220 relay\r\n" is 11 bytes long, so from = 11 lands on the second reply in one row and on
    // the end of the window in the next. The rows with NUL bytes build their strings with explicit
    // lengths, because a plain literal would be cut at its first NUL: "25\0 x\r\n" is 7 bytes and
    // "221 bye\r\n" is 9, hence the 16.
    const ReplyCase cases[] = {
        {"one line", "220 relay ESMTP\r\n", 0, 220},
        {"a continued reply ends at its last line", "250-relay\r\n250-AUTH LOGIN\r\n250 SMTPUTF8\r\n", 0, 250},
        {"continuation lines alone are incomplete", "250-relay\r\n250-AUTH LOGIN\r\n", 0, 0},
        {"a code alone", "354\r\n", 0, 354},
        {"LF without CR", "235 ok\n", 0, 235},
        {"a last line without its LF is incomplete", "250 Ok", 0, 0},
        {"notices before the reply are skipped", "*OPEN*\r\nhello\r\n220 relay\r\n", 0, 220},
        {"codes out of range are no replies", "600 x\r\n099 x\r\n2a0 x\r\n25 x\r\n421 bye\r\n", 0, 421},
        {"a fourth digit is no separator", "2500 x\r\n550 no\r\n", 0, 550},
        {"from skips what came before", "220 relay\r\n250 Ok\r\n", 11, 250},
        {"from at the end", "220 relay\r\n", 11, 0},
        {"from past the end", "220 relay\r\n", 40, 0},
        {"NUL bytes are data", std::string(2, '\0') + "550 no\r\n", 2, 550},
        {"a NUL inside a line spoils only that line", std::string("25\0 x\r\n221 bye\r\n", 16), 0, 221},
        {"an empty window", "", 0, 0},
    };
    for (const auto& c : cases) {
        // A buffer of exactly the window's size: a read past it would be caught.
        std::vector<char> window(c.window.begin(), c.window.end());
        // The last argument is the size of the whole window, not what remains after `from`, which
        // may even exceed it (40 against 11). For the empty window data() may be null, so the
        // parser has to look at the length before it reads.
        EXPECT_EQ(smtpReplyCode(window.data(), c.from, static_cast<uint32_t>(window.size())), c.code) << c.what;
    }
}

TEST(SmtpReply, BytesPastTheLengthAreNotRead)
{
    // The two lines take 11 and 8 bytes, 19 together. The array goes on past each shorter length
    // used below, so only the length argument keeps the parser from finding the 250.
    const char text[] = "250-relay\r\n250 Ok\r\n";
    EXPECT_EQ(smtpReplyCode(text, 0, 11), 0);   // only the continuation line is inside
    EXPECT_EQ(smtpReplyCode(text, 0, 18), 0);   // the last line's LF is outside
    EXPECT_EQ(smtpReplyCode(text, 0, 19), 250);
}

// `auth` and `authLogin` are separate because a relay may offer AUTH without the LOGIN mechanism;
// the rows never expect authLogin without auth.
struct OffersCase {
    const char* what;
    std::string reply;
    bool eightBitMime;
    bool auth;
    bool authLogin;
};

TEST(SmtpReply, TheEhloReplyTellsWhatTheRelayOffers)
{
    // The rows with the s suffix keep their embedded NUL bytes. Without it the conversion would
    // stop at the first NUL, and the row that starts with two of them would test an empty reply.
    const OffersCase cases[] = {
        {"all three", "250-relay\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8\r\n", true, true, true},
        {"the old AUTH= form, lower case", "250-relay\r\n250-auth=login\r\n250 8bitmime\r\n", true, true, true},
        {"AUTH without LOGIN", "250-relay\r\n250-AUTH PLAIN CRAM-MD5\r\n250 SIZE 1000\r\n", false, true, false},
        {"LOGIN as part of a longer word", "250-relay\r\n250 AUTH XLOGIN LOGINX\r\n", false, true, false},
        {"nothing offered", "250-relay\r\n250 SIZE 10240000\r\n", false, false, false},
        {"the greeting line is no keyword", "250 8BITMIME\r\n", false, false, false},
        {"only 250 lines count", "250-relay\r\n220-AUTH LOGIN\r\n250 8BITMIMEX\r\n", false, false, false},
        {"LF line ends, keyword alone", "250-relay\n250-AUTH\n250 8BITMIME\n", true, true, false},
        {"a CR ends the line", "250-relay\r\n250-AUTH PLAIN\rLOGIN\r\n", false, true, false},
        {"empty", "", false, false, false},
        {"NUL bytes in a line before the reply", "\0\0noise\0\r\n250-relay\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n"s,
         true, true, true},
        {"a NUL inside a keyword spoils only that keyword",
         "250-relay\r\n250-AU\0TH LOGIN\r\n250 8BITMIME\r\n"s, true, false, false},
        {"a NUL is no separator between mechanisms", "250-relay\r\n250 AUTH PLAIN\0LOGIN\r\n"s,
         false, true, false},
    };
    for (const auto& c : cases) {
        // A buffer of exactly the reply's size: a read past it would be caught.
        const std::vector<char> reply(c.reply.begin(), c.reply.end());
        const SmtpExtensions offered = smtpExtensions(reply.data(), static_cast<uint32_t>(reply.size()));
        EXPECT_EQ(offered.eightBitMime, c.eightBitMime) << c.what;
        EXPECT_EQ(offered.auth, c.auth) << c.what;
        EXPECT_EQ(offered.authLogin, c.authLogin) << c.what;
    }
}

}  // namespace

// The card reader's poll: bit order, the check and its two lines, the one-shot report,
// the pending-pulse rules and the frame gap that resynchronises after a lost pulse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "fakes.h"
#include "mifare.h"

namespace {

constexpr uint32_t kAccepted[] = {ACCEPTED_IDS_LIST};

// A frame that is none of the accepted ones.
uint32_t denied_frame()
{
    uint32_t frame = 0x2AAAAAAu;
    for (bool clash = true; clash;) {
        clash = false;
        for (uint32_t id : kAccepted)
            if (id == frame) {
                ++frame;
                clash = true;
            }
    }
    return frame;
}

void pulse(int bit)
{
    if (bit == 0)
        data0();
    else
        data1();
    cardReader();
}

// `count` bits of `frame`, bit 25 first, one poll each.
void feed(uint32_t frame, int count = 26)
{
    for (int i = 0; i < count; ++i)
        pulse(static_cast<int>((frame >> (25 - i)) & 1u));
}

std::vector<std::string> verdict(const char* word, uint32_t code)
{
    return {std::string(word) + " ID\r", "ID: " + std::to_string(code) + "\r"};
}

}  // namespace

TEST(CardReader, FirstBitIsBit25AndTheLastIsBit0)
{
    struct Case {
        const char* label;
        uint32_t frame;
        uint32_t code;
    };
    const Case cases[] = {
        {"only the first pulse on DATA1", 1u << 25, 33554432u},
        {"only the last pulse on DATA1", 1u, 1u},
        {"all pulses on DATA0", 0u, 0u},
        {"mixed", 0x2345678u, 0x2345678u},
    };
    for (const Case& c : cases) {
        fakes::events.clear();
        feed(c.frame);
        ASSERT_EQ(fakes::log_lines().size(), 2u) << c.label;
        EXPECT_EQ(fakes::log_lines()[1], "ID: " + std::to_string(c.code) + "\r") << c.label;
    }
}

TEST(CardReader, AcceptedFrameIsLoggedReportedOnceAndKeepsItsCodeUntilReset)
{
    for (uint32_t id : kAccepted) {
        fakes::events.clear();
        feed(id);
        EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", id));
        EXPECT_EQ(getCardCode(), id);
        EXPECT_EQ(acceptedID(), 1);
        EXPECT_EQ(acceptedID(), 0);
        EXPECT_EQ(getCardCode(), id) << "the code outlives the report";
        for (int i = 0; i < 10; ++i)
            cardReader();  // polls without pulses change nothing
        EXPECT_EQ(getCardCode(), id);
        resetCardcode();
        EXPECT_EQ(getCardCode(), 0u);
    }
}

TEST(CardReader, DeniedFrameIsLoggedAndLeavesNoCodeAndNoReport)
{
    const uint32_t frame = denied_frame();
    feed(kAccepted[0]);  // accepted, not yet taken: a later denial withdraws it
    fakes::events.clear();
    resetCardcode();
    feed(frame);
    EXPECT_EQ(fakes::log_lines(), verdict("DENIED", frame));
    EXPECT_EQ(getCardCode(), 0u);
    EXPECT_EQ(acceptedID(), 0);

    // The check cleared every bit: an all-zero frame next reads as 0.
    fakes::events.clear();
    feed(0u);
    EXPECT_EQ(fakes::log_lines(), verdict("DENIED", 0u));
}

TEST(CardReader, ResetKeepsAnUntakenAcceptanceAndRestartsTheFrame)
{
    feed(kAccepted[1]);
    resetCardcode();
    EXPECT_EQ(getCardCode(), 0u);
    feed(kAccepted[2], 10);  // a partial frame, then a reset: the next card starts afresh
    resetCardcode();
    fakes::events.clear();
    feed(kAccepted[0]);
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[0]));
    EXPECT_EQ(acceptedID(), 1);
}

TEST(CardReader, PendingDataZeroIsTakenBeforeDataOneWhateverTheirOrder)
{
    data1();
    data0();
    cardReader();  // takes the 0
    EXPECT_EQ(DataMifare0, 0);
    EXPECT_EQ(DataMifare1, 1);
    cardReader();  // then the 1
    EXPECT_EQ(DataMifare1, 0);
    fakes::events.clear();
    feed(0u, 24);
    EXPECT_EQ(fakes::log_lines()[1], "ID: " + std::to_string(1u << 24) + "\r");
}

TEST(CardReader, TwoPulsesOnOneLineBetweenPollsMakeOneBit)
{
    data1();
    data1();
    cardReader();
    cardReader();
    feed(0u, 24);
    EXPECT_TRUE(fakes::events.empty()) << "25 bits so far";
    pulse(0);
    EXPECT_EQ(fakes::log_lines()[1], "ID: " + std::to_string(1u << 25) + "\r");
}

TEST(CardReader, PartialFrameWaitsWithinTheGap)
{
    feed(kAccepted[0], 25);
    fakes::tick += WIEGAND_FRAME_GAP_MS - 1;
    for (int i = 0; i < 100; ++i)
        cardReader();
    EXPECT_TRUE(fakes::events.empty());
    pulse(static_cast<int>(kAccepted[0] & 1u));
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[0]));
}

// A lost pulse leaves 25 bits; after a quiet gap they are dropped without a word and the
// next card reads whole, whether the poll notices the gap before the next pulse or only
// with it pending.
TEST(CardReader, LostPulseCostsOnlyItsCardOnceTheGapHasPassed)
{
    for (bool idle_poll : {true, false}) {
        fakes::events.clear();
        feed(kAccepted[1], 25);
        fakes::tick += WIEGAND_FRAME_GAP_MS;
        if (idle_poll)
            cardReader();
        EXPECT_TRUE(fakes::events.empty());
        feed(kAccepted[2]);
        EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[2])) << "idle poll " << idle_poll;
        EXPECT_EQ(acceptedID(), 1);
        resetCardcode();
    }
}

TEST(CardReader, TheGapCountsFromTheLastBitNotTheFirst)
{
    // 25 bits spread over far more than the gap, each within it of the one before.
    for (int i = 0; i < 25; ++i) {
        pulse(static_cast<int>((kAccepted[0] >> (25 - i)) & 1u));
        fakes::tick += WIEGAND_FRAME_GAP_MS - 1;
    }
    pulse(static_cast<int>(kAccepted[0] & 1u));
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[0]));
}

TEST(CardReader, TheGapSurvivesTheTickCounterWrapping)
{
    fakes::tick = 0xFFFFFFF0u;
    feed(kAccepted[0], 25);
    fakes::tick += 0x20u;  // wraps past zero, 32 ticks later: within the gap
    pulse(static_cast<int>(kAccepted[0] & 1u));
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[0]));
}

TEST(CardReader, ArmedAndDisarmedRecordThePanelState)
{
    EXPECT_EQ(intrusionArmed, 1);
    Disarmed();
    EXPECT_EQ(intrusionArmed, 0);
    Armed();
    EXPECT_EQ(intrusionArmed, 1);
}

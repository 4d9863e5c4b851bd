// The card reader's poll: bit order, the check and its two lines, the one-shot report,
// the ring of arrived bits and the frame gap that resynchronises after a lost pulse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_settings.h"
#include "fakes.h"
#include "mifare.h"
#include "ticks.h"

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

TEST(CardReader, BitsOnTheTwoLinesBetweenPollsKeepTheirArrivalOrder)
{
    data1();
    data0();
    cardReader();  // takes both: the 1, then the 0
    EXPECT_EQ(wiegandTail, 2u);
    fakes::events.clear();
    feed(0u, 24);
    EXPECT_EQ(fakes::log_lines(), verdict("DENIED", 1u << 25));
}

TEST(CardReader, EveryPulseBetweenPollsIsABit)
{
    data1();
    data1();
    cardReader();
    feed(0u, 23);
    EXPECT_TRUE(fakes::events.empty()) << "25 bits so far";
    pulse(0);
    EXPECT_EQ(fakes::log_lines(), verdict("DENIED", 3u << 24));
}

// Two whole cards between two polls: the first poll ends with the first card's verdict,
// which the caller takes before the second card's bits are read.
TEST(CardReader, TwoCardsBetweenPollsGiveTwoVerdictsOneAtATime)
{
    const uint32_t denied = denied_frame();
    for (uint32_t frame : {kAccepted[0], denied})
        for (int i = 0; i < 26; ++i)
            ((frame >> (25 - i)) & 1u) != 0u ? data1() : data0();
    cardReader();
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[0]));
    EXPECT_EQ(acceptedID(), 1);
    EXPECT_EQ(getCardCode(), kAccepted[0]);
    resetCardcode();
    fakes::events.clear();
    cardReader();
    EXPECT_EQ(fakes::log_lines(), verdict("DENIED", denied));
    EXPECT_EQ(acceptedID(), 0);
}

// A full ring drops the pulses that find no room, like pulses lost on the wire; the frame
// gap then drops the broken frame and the next card reads whole.
TEST(CardReader, PulsesBeyondAFullRingAreLostAndTheGapRecovers)
{
    for (uint32_t i = 0; i < WIEGAND_RING_BITS + 10u; ++i)
        data1();
    EXPECT_EQ(wiegandHead, WIEGAND_RING_BITS);
    cardReader();
    cardReader();
    cardReader();
    EXPECT_EQ(fakes::log_lines(), (std::vector<std::string>{"DENIED ID\r", "ID: 67108863\r", "DENIED ID\r",
                                                             "ID: 67108863\r"}));
    EXPECT_EQ(wiegandTail, WIEGAND_RING_BITS) << "12 bits of a third frame taken";
    fakes::events.clear();
    tickCount = tickCount + WIEGAND_FRAME_GAP_MS;
    feed(kAccepted[1]);
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[1]));
}

TEST(CardReader, PartialFrameWaitsWithinTheGap)
{
    feed(kAccepted[0], 25);
    tickCount = tickCount + WIEGAND_FRAME_GAP_MS - 1;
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
        tickCount = tickCount + WIEGAND_FRAME_GAP_MS;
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
        tickCount = tickCount + WIEGAND_FRAME_GAP_MS - 1;
    }
    pulse(static_cast<int>(kAccepted[0] & 1u));
    EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[0]));
}

TEST(CardReader, TheGapSurvivesTheTickCounterWrapping)
{
    tickCount = 0xFFFFFFF0u;
    feed(kAccepted[0], 25);
    tickCount = tickCount + 0x20u;  // wraps past zero, 32 ticks later: within the gap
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

// A frame taken long after its last bit (a reader whose bits waited in the ring) is logged and
// dropped: an accepted card then would open the door for nobody. The age counts from the last
// bit, on the 31 bits of the ring's ticks, across the tick count's wrap.
TEST(CardReader, AFrameOlderThanTwoSecondsWhenTakenIsDroppedNeverActedOn)
{
    struct Case {
        uint32_t start;  // tick of the first bit
        uint32_t wait;   // ticks from the last bit to the poll
        bool acted;
    };
    const uint32_t bound = TICKS_COVERING_MS(WIEGAND_STALE_MS);
    const Case cases[] = {{1000, bound, true}, {1000, bound + 1, false}, {0xFFFFFF00u, bound + 1, false},
                          {0x7FFFFF00u, bound, true}, {5000, 60'000, false}};
    for (const Case& c : cases) {
        fakes::events.clear();
        fakes::held_lines.clear();
        tickCount = c.start;
        for (int i = 0; i < 26; ++i)
            ((kAccepted[1] >> (25 - i)) & 1u) != 0 ? data1() : data0();
        tickCount = tickCount + c.wait;
        cardReader();
        const std::string where = std::to_string(c.start) + " + " + std::to_string(c.wait);
        if (c.acted) {
            EXPECT_EQ(acceptedID(), 1) << where;
            EXPECT_EQ(fakes::log_lines(), verdict("ACCEPTED", kAccepted[1])) << where;
        } else {
            EXPECT_EQ(acceptedID(), 0) << where;
            EXPECT_EQ(getCardCode(), 0u) << where;
            EXPECT_EQ(fakes::log_lines(), (std::vector<std::string>{"Tarjeta descartada: leída hace más de 2 s\r",
                                                                    "ID: " + std::to_string(kAccepted[1]) + "\r"}))
                << where;
        }
        resetCardcode();
    }
    // The verdict and its card go out together: nothing of another task falls between.
    EXPECT_EQ(fakes::held_lines, fakes::log_lines());
    EXPECT_EQ(fakes::log_holds, 0);
}

// The whole firmware, on both engines: a compaction of the event log's record store meets a
// card at 250 us a bit. Each start-up's first append takes a sector of its own, so after
// seven starts (a power-up and six resets of the RESET pin) the sectors in use leave one
// free, and the eighth start's first append compacts the oldest into it: the card is
// presented as that compaction's erase begins and must be read whole.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "sim/board/devices.h"
#include "sim/board/trace.h"
#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/periph/flash.h"
#include "sim/program/runner.h"
#include "sim/program/scenario.h"
#include "tests/panel/panel_support.h"
#if defined(CORVANE_IMAGE)
#include "sim/emu/engine.h"
#endif

namespace {

constexpr uint32_t kAcceptedIds[] = {ACCEPTED_IDS_LIST};
constexpr uint32_t kCard = kAcceptedIds[0];
constexpr uint64_t kMs = sim::cycles_from_ms(1);
constexpr size_t kStarts = 8;
constexpr uint32_t kSectorBytes = 0x8000;
constexpr uint32_t kUnitBytes = 256;
constexpr uint64_t kStartSpacing = sim::cycles_from_s(12);

struct Erase {
    uint64_t start, end;
    uint32_t address;
};
std::vector<Erase> g_erases;
uint64_t g_resetOfLastStart = 0;

// The last start's first erase: the compaction the card must meet.
const Erase* compaction()
{
    for (const Erase& e : g_erases)
        if (e.start >= g_resetOfLastStart)
            return &e;
    return nullptr;
}

void began(const sim::flash::OperationStart& operation)
{
    if (!operation.erase)
        return;
    g_erases.push_back({operation.start, operation.end, operation.address});
    if (&g_erases.back() == compaction())
        sim::schedule_at(operation.start + 10 * kMs, [] { sim::devices::wiegand_card(kCard); });
}

std::string scenario()
{
    std::string text;
    for (size_t start = 1; start < kStarts; ++start)
        text += std::to_string(start * kStartSpacing / sim::cycles_from_s(1)) + "s reset\n";
    return text;
}

bool boot(std::string& error)
{
#if defined(CORVANE_IMAGE)
    return sim::emu::boot_image(CORVANE_IMAGE, {}, error);
#else
    (void)error;
    sim::boot();
    return true;
#endif
}

class CompactionCard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const sim::program::ParseResult parsed = sim::program::parse_scenario(scenario());
        ASSERT_FALSE(parsed.error);
        g_resetOfLastStart = (kStarts - 1) * kStartSpacing;
        sim::power_up();
        sim::flash::watch_operations(began);
        sim::devices::set_wiegand_timing({sim::cycles_from_us(50), sim::cycles_from_us(250)});
        sim::program::schedule_scenario(parsed.scenario);
        std::string error;
        ASSERT_TRUE(boot(error)) << error;
        panel::run_until([] { return panel::count_line("ACCEPTED ID\r") > 0; },
                         g_resetOfLastStart + sim::cycles_from_s(15) - sim::now(), 10 * kMs);
    }

    void SetUp() override
    {
        const sim::Fault* fault = sim::current_fault();
        ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
        ASSERT_NE(compaction(), nullptr) << "the last start erased";
    }
};

TEST_F(CompactionCard, EachStartTookASectorAndTheLastCompactedIntoTheFreeOne)
{
    std::vector<uint64_t> starts;
    for (size_t start = 0; start < kStarts; ++start)
        starts.push_back(start * kStartSpacing);
    size_t erasesAfter = 0;
    for (const Erase& e : g_erases)
        erasesAfter += e.start >= starts.back();
    EXPECT_EQ(g_erases.size(), kStarts) << "one erase a start, none more";
    EXPECT_EQ(erasesAfter, 1u);
    // Each start took a sector of its own; the last one's is sealed, as only a compaction's
    // target is once the oldest sector's live records are in it (its last unit).
    for (const Erase& e : g_erases) {
        EXPECT_EQ(e.address % kSectorBytes, 0u);
        EXPECT_EQ(std::count_if(g_erases.begin(), g_erases.end(), [&](const Erase& o) { return o.address == e.address; }), 1);
        const uint8_t* seal = sim::flash::bytes() + e.address + kSectorBytes - kUnitBytes;
        const bool sealed = std::any_of(seal, seal + kUnitBytes, [](uint8_t b) { return b != 0xFF; });
        EXPECT_EQ(sealed, &e == compaction()) << "the sector at 0x" << std::hex << e.address;
    }
}

TEST_F(CompactionCard, ACardAt250UsInTheCompactionsEraseIsReadWhole)
{
    const Erase& erase = *compaction();
    std::vector<uint64_t> pulses;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && (r.name == "P2.10" || r.name == "P2.11") && r.level == 0)
            pulses.push_back(r.cycle);
    ASSERT_EQ(pulses.size(), 26u);
    for (uint64_t pulse : pulses)
        EXPECT_TRUE(pulse >= erase.start && pulse < erase.end) << "inside the compaction's erase";
    EXPECT_EQ(panel::count_line("ACCEPTED ID\r"), 1u);
    EXPECT_EQ(panel::count_line("ID: " + std::to_string(kCard) + "\r"), 1u);
    EXPECT_EQ(panel::count_line("DENIED ID\r"), 0u);
}

}  // namespace

// The panel's interrupts while flash is erased or programmed, on both engines: cards at
// 250 us a bit, the module's bytes, a door opened for 30 ms and button presses, each made
// as a flash operation of the record store begins (tests/flash/flash_work.cpp keeps the
// store's sectors busy), so that they meet a sector erase or a compaction; the test then
// checks that they did, and that nothing of them was lost.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "corvane_settings.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/board/devices.h"
#include "sim/board/trace.h"
#include "sim/periph/flash.h"
#include "sim/periph/pins.h"
#include "sim/periph/serial_peer.h"
#include "tests/flash/flash_work_engine.h"
#include "tests/panel/panel_support.h"

namespace {

constexpr uint32_t kAcceptedIds[] = {ACCEPTED_IDS_LIST};
constexpr uint32_t kCard = kAcceptedIds[0];
constexpr uint64_t kMs = sim::cycles_from_ms(1);
constexpr uint64_t kTick = 99'000;
constexpr size_t kModuleBytes = 300;  // 52 ms at 57600 baud, 19 times the receive FIFO
constexpr int kCompactingPort = 0, kCompactingPin = 4;
constexpr uint32_t kOverrun = 0x02;  // LSR OE, in UART3Status

// A flash operation as the board saw it.
struct Operation {
    uint64_t start = 0, end = 0;
    bool erase = false;
    bool compaction = false;  // begun during an append that compacts
    uint64_t pendsv = 0, systick = 0;  // exceptions taken during it
    // The longest stretches the masks were up from its start to the next operation's (the
    // kernel's catching up after it included), where the engine times them.
    std::optional<flash_work::Masks> masks;
};

// What the run showed beside the trace.
struct Seen {
    std::vector<Operation> operations;
    size_t eraseMet = SIZE_MAX, buttonMet = SIZE_MAX, compactionMet = SIZE_MAX;  // operation indexes
    uint64_t compactionEnded = 0;  // P0.4's fall after the compaction that met the inputs
    std::string sent;                  // module bytes sent to the chip
    int armedBetweenPresses = -1, armedAfterPresses = -1;
    uint64_t firstCycle = 0, firstTicks = 0, firstSysTicks = 0;
    uint64_t lastCycle = 0, lastTicks = 0, lastSysTicks = 0;
    uint64_t doneAt = 0;
};
Seen g_seen;
uint64_t g_pendsvBefore = 0, g_systickBefore = 0;

std::string pattern(char first)
{
    std::string bytes;
    for (size_t i = 0; i < kModuleBytes; ++i)
        bytes += static_cast<char>(first + static_cast<char>(i % 26));
    return bytes;
}

void sendModuleBytes(const std::string& bytes)
{
    g_seen.sent += bytes;
    sim::serial_line(3).send_to_chip(bytes);
}

void pressButton(uint64_t at, uint64_t until)
{
    sim::schedule_at(at, [] { sim::pins::drive(2, 12, 0); });
    sim::schedule_at(until, [] { sim::pins::drive(2, 12, 1); });
}

// A card, the module's bytes and a door open for 30 ms, all inside the erase.
void meetErase(uint64_t start)
{
    sim::schedule_at(start + 1 * kMs, [] { sendModuleBytes(pattern('a')); });
    sim::schedule_at(start + 2 * kMs, [] { sim::devices::wiegand_card(kCard); });
    sim::schedule_at(start + 20 * kMs, [] { sim::devices::door(true); });
    sim::schedule_at(start + 50 * kMs, [] { sim::devices::door(false); });
}

// Three presses inside the erase: the first after a long quiet (taken), the second 20 ms
// after its release (refused), the third 60 ms after the second's (taken).
void meetButton(uint64_t start)
{
    pressButton(start + 1 * kMs, start + 10 * kMs);
    pressButton(start + 30 * kMs, start + 35 * kMs);
    pressButton(start + 95 * kMs, start + 99 * kMs);
    sim::schedule_at(start + 50 * kMs, [] { g_seen.armedBetweenPresses = static_cast<int>(flash_work::word("armed")); });
    sim::schedule_at(start + 99 * kMs, [] { g_seen.armedAfterPresses = static_cast<int>(flash_work::word("armed")); });
}

// A card inside a compaction's erase.
void meetCompaction(uint64_t start)
{
    sim::schedule_at(start + 10 * kMs, [] { sim::devices::wiegand_card(kCard); });
}

// A card and the module's bytes across the compaction's copies, once its erase is done.
void meetCopies(uint64_t end)
{
    sim::schedule_at(end + kMs / 2, [] {
        sim::devices::wiegand_card(kCard);
        sendModuleBytes(pattern('A'));
    });
    g_seen.doneAt = end + 300 * kMs;
}

void began()
{
    if (!g_seen.operations.empty())
        g_seen.operations.back().masks = flash_work::masks_since_last();
    else
        (void)flash_work::masks_since_last();  // not the start-up
    Operation op;
    op.start = sim::now();
    op.end = sim::flash::busy_until();
    op.erase = op.end - op.start > 50 * kMs;
    op.compaction = sim::pins::level(kCompactingPort, kCompactingPin) == 1;
    g_pendsvBefore = sim::cpu::times_taken(sim::cpu::kPendSV);
    g_systickBefore = sim::cpu::times_taken(sim::cpu::kSysTick);
    g_seen.operations.push_back(op);
    const size_t index = g_seen.operations.size() - 1;
    if (!op.erase)
        return;
    if (g_seen.eraseMet == SIZE_MAX) {
        g_seen.eraseMet = index;
        g_seen.firstCycle = op.start;
        g_seen.firstTicks = flash_work::word("tickCount");
        g_seen.firstSysTicks = g_systickBefore;
        meetErase(op.start);
    } else if (g_seen.buttonMet == SIZE_MAX && !op.compaction) {
        g_seen.buttonMet = index;
        meetButton(op.start);
    } else if (g_seen.compactionMet == SIZE_MAX && op.compaction) {
        g_seen.compactionMet = index;
        meetCompaction(op.start);
    }
}

void ended()
{
    Operation& op = g_seen.operations.back();
    op.end = sim::now();
    op.pendsv = sim::cpu::times_taken(sim::cpu::kPendSV) - g_pendsvBefore;
    op.systick = sim::cpu::times_taken(sim::cpu::kSysTick) - g_systickBefore;
    if (g_seen.operations.size() - 1 == g_seen.compactionMet)
        meetCopies(op.end);
}

bool within(uint64_t cycle, const Operation& op) { return cycle >= op.start && cycle < op.end; }

// The reader's pulses (the falling edges of DATA0 and DATA1), one list per card.
std::vector<std::vector<uint64_t>> cardPulses()
{
    std::vector<std::vector<uint64_t>> cards;
    uint64_t last = 0;
    for (const sim::trace::Record& r : sim::trace::records()) {
        if (r.kind != sim::trace::Kind::Pin || (r.name != "P2.10" && r.name != "P2.11") || r.level != 0)
            continue;
        if (cards.empty() || r.cycle - last > 5 * kMs)
            cards.emplace_back();
        cards.back().push_back(r.cycle);
        last = r.cycle;
    }
    return cards;
}

std::string receivedByChip()
{
    std::string bytes;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Uart3 && r.name == "rx")
            bytes += r.text;
    return bytes;
}

class FlashWork : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        sim::flash::observe({[](uint32_t, uint32_t) {}, [](bool readable) { readable ? ended() : began(); }});
        sim::pins::observe([](int port, int pin, int level) {
            if (port == kCompactingPort && pin == kCompactingPin && level == 0 &&
                g_seen.compactionMet != SIZE_MAX && g_seen.compactionEnded == 0)
                g_seen.compactionEnded = sim::now();
        });
        sim::devices::set_wiegand_timing({sim::cycles_from_us(50), sim::cycles_from_us(250)});
        ASSERT_TRUE(flash_work::boot(error)) << error;
        ASSERT_TRUE(panel::run_until([] { return g_seen.doneAt != 0 && sim::now() >= g_seen.doneAt; },
                                     sim::cycles_from_s(8), kMs))
            << "the store compacted while the inputs were made";
        g_seen.lastCycle = sim::now();
        g_seen.lastTicks = flash_work::word("tickCount");
        g_seen.lastSysTicks = sim::cpu::times_taken(sim::cpu::kSysTick);
    }

    void SetUp() override
    {
        const sim::Fault* fault = sim::current_fault();
        ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);
        ASSERT_NE(g_seen.compactionMet, SIZE_MAX);
        ASSERT_NE(g_seen.buttonMet, SIZE_MAX);
    }

    static const Operation& met(size_t index) { return g_seen.operations.at(index); }
};

TEST_F(FlashWork, EveryBitOfCardsAt250UsIsReadInAnEraseAndAcrossACompaction)
{
    const auto cards = cardPulses();
    ASSERT_EQ(cards.size(), 3u);
    for (const auto& card : cards)
        EXPECT_EQ(card.size(), 26u);
    for (uint64_t pulse : cards[0])
        EXPECT_TRUE(within(pulse, met(g_seen.eraseMet))) << "the first card inside the erase";
    for (uint64_t pulse : cards[1])
        EXPECT_TRUE(within(pulse, met(g_seen.compactionMet))) << "the second inside the compaction's erase";
    // The third across the copies: inside the compacting append, over several programmes.
    size_t programmes = 0;
    for (size_t i = g_seen.compactionMet + 1; i < g_seen.operations.size(); ++i) {
        const Operation& op = g_seen.operations[i];
        bool holds = false;
        for (uint64_t pulse : cards[2])
            holds = holds || within(pulse, op);
        programmes += holds && !op.erase;
    }
    EXPECT_GE(programmes, 4u);
    for (uint64_t pulse : cards[2])
        EXPECT_LT(pulse, g_seen.compactionEnded) << "before the compaction's end";

    const std::string id = "ID: " + std::to_string(kCard) + "\r";
    EXPECT_EQ(panel::count_line("ACCEPTED ID\r"), 3u);
    EXPECT_EQ(panel::count_line(id), 3u);
    EXPECT_EQ(panel::count_line("DENIED ID\r"), 0u);
}

TEST_F(FlashWork, EveryModuleByteReachesTheRing)
{
    const std::string received = receivedByChip();
    EXPECT_NE(received.find(pattern('a')), std::string::npos);
    EXPECT_NE(received.find(pattern('A')), std::string::npos);
    // Sent during the erase, they took most of it.
    const uint64_t character = sim::serial_line(3).character_cycles();
    EXPECT_LT(met(g_seen.eraseMet).start + 1 * kMs + kModuleBytes * character, met(g_seen.eraseMet).end);

    ASSERT_EQ(flash_work::word("UART3Count"), received.size());
    std::string ring;
    for (uint32_t i = 0; i < received.size(); ++i)
        ring += static_cast<char>(flash_work::byte("UART3Buffer", i));
    EXPECT_EQ(ring, received);
    EXPECT_EQ(flash_work::word("UART3Status") & kOverrun, 0u) << "no byte was lost to a full FIFO";
}

TEST_F(FlashWork, ADoorOpenFor30MsInAnEraseIsLatched)
{
    EXPECT_EQ(panel::count_line("Puerta abierta\r"), 1u);
    uint64_t opened = 0, closed = 0;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && r.name == "P0.1")
            (r.level == 0 ? opened : closed) = r.cycle;
    EXPECT_TRUE(within(opened, met(g_seen.eraseMet)) && within(closed, met(g_seen.eraseMet)));
    EXPECT_EQ(closed - opened, 30 * kMs);
}

TEST_F(FlashWork, ButtonPressesInAnEraseAreTakenAfterTheirQuietAndOnlyThen)
{
    EXPECT_EQ(g_seen.armedBetweenPresses, 0) << "the first press taken at once, the second refused";
    EXPECT_EQ(g_seen.armedAfterPresses, 1) << "the third, after 60 ms of quiet, taken";
    std::vector<uint64_t> presses;
    for (const sim::trace::Record& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin && r.name == "P2.12" && r.level == 0)
            presses.push_back(r.cycle);
    ASSERT_EQ(presses.size(), 3u);
    for (uint64_t press : presses)
        EXPECT_TRUE(within(press, met(g_seen.buttonMet))) << "each press inside the erase";
}

TEST_F(FlashWork, TheCallerKeepsTheProcessorAndTheKernelMissesNoTick)
{
    size_t erases = 0;
    for (const Operation& op : g_seen.operations) {
        EXPECT_EQ(op.pendsv, 0u) << "no context switch inside an IAP call";
        if (op.erase && op.start >= g_seen.firstCycle) {
            ++erases;
            EXPECT_GE(op.systick, 100u) << "a tick every 0.99 ms of a 100 ms erase";
        }
    }
    EXPECT_GE(erases, 3u);
    // Every tick of the chip was a tick of the panel's count, and the kernel's count is the
    // panel's whenever a task looks.
    const uint64_t sysTicks = g_seen.lastSysTicks - g_seen.firstSysTicks;
    EXPECT_EQ(g_seen.lastTicks - g_seen.firstTicks, sysTicks);
    EXPECT_NEAR(static_cast<double>(sysTicks), static_cast<double>(g_seen.lastCycle - g_seen.firstCycle) / kTick, 1.0);
    EXPECT_EQ(flash_work::word("g_flash_work", 2), 0u) << "the kernel's tick count and the panel's";
    EXPECT_EQ(flash_work::word("g_flash_work", 1), 0u) << "refused appends";
}

#if defined(CORVANE_FLASH_WORK_IMAGE)
// On the board image, whose engine times the masks.
TEST_F(FlashWork, InterruptsAreNeverHeldOffForTheLengthOfAnOperation)
{
    ASSERT_TRUE(g_seen.operations.front().masks);
    flash_work::Masks erases{}, programmes{};
    for (const Operation& op : g_seen.operations) {
        if (!op.masks)
            continue;  // the last, which the run's end cut short
        flash_work::Masks& longest = op.erase ? erases : programmes;
        longest.primask = std::max(longest.primask, op.masks->primask);
        longest.basepri = std::max(longest.basepri, op.masks->basepri);
    }
    printf("longest PRIMASK around an erase %.1f us, a programme %.1f us; BASEPRI %.1f us, %.1f us\n",
           sim::us_from_cycles(erases.primask), sim::us_from_cycles(programmes.primask),
           sim::us_from_cycles(erases.basepri), sim::us_from_cycles(programmes.basepri));
    EXPECT_LT(erases.primask, sim::cycles_from_us(20));
    EXPECT_LT(programmes.primask, sim::cycles_from_us(20));
    // The kernel's mask is up while it takes the ticks of the call; the card reader, the button
    // and the UARTs are above it.
    EXPECT_LT(erases.basepri, sim::cycles_from_us(200));
    EXPECT_LT(programmes.basepri, sim::cycles_from_us(20));
}
#endif

}  // namespace

// Pads, pin connect and GPIO ports, through the device header and the bus.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "LPC17xx.h"
#include "sim/board/trace.h"
#include "sim/core/machine.h"
#include "sim/core/registers.h"
#include "sim/periph/pads.h"
#include "sim/periph/pins.h"

namespace {

// Checks the level a pad takes and what software sees of it. The tests set pin function, pull
// mode, direction and latch through the device registers or raw bus accesses, apply outside levels
// through the pin model, and compare the pad, the port registers and the contention flag. Table
// cases cover the order of precedence between output, outside drive and pull; other tests cover
// masking, narrow accesses, change notices and the pin connect registers. Each test powers up
// first, so pads start as inputs with pull-ups.
constexpr int kPin = 7;  // P0.7, an observed pad
constexpr uint32_t kBit = 1u << kPin;
// Outside levels are 0 and 1, so -1 can mark a pad that nothing outside drives.
constexpr int kNoDrive = -1;

// The values are the two-bit codes written to PINMODE, so they can't be renumbered.
enum Mode { kPullUp = 0, kRepeater = 1, kNone = 2, kPullDown = 3 };

struct PadCase {
    const char* what;
    int function;
    int mode;
    bool open_drain;
    bool output;
    int latch;
    int drive;
    bool board_pullup;
    int expected;
    bool contended;
};

// Sets up P0.7 from one table row. The registers are written whole, which puts the other pins they
// cover at 0. Call it right after a power-up: it never releases an earlier outside drive.
void configure_p0_7(const PadCase& c)
{
    // Each pin has two bits in these registers, so pin 7 uses bits 14 and 15.
    LPC_PINCON->PINSEL0 = static_cast<uint32_t>(c.function) << (2 * kPin);
    LPC_PINCON->PINMODE0 = static_cast<uint32_t>(c.mode) << (2 * kPin);
    LPC_PINCON->PINMODE_OD0 = c.open_drain ? kBit : 0u;
    // The latch is set before the direction, so the pad already has its intended level when it
    // becomes an output.
    if (c.latch)
        LPC_GPIO0->FIOSET = kBit;
    else
        LPC_GPIO0->FIOCLR = kBit;
    LPC_GPIO0->FIODIR = c.output ? kBit : 0u;
    if (c.drive != kNoDrive)
        sim::pins::drive(0, kPin, c.drive);
    sim::pins::set_board_pullup(0, kPin, c.board_pullup);
}

class PadLevel : public testing::TestWithParam<PadCase> {};

TEST_P(PadLevel, FollowsDriveThenOutsideThenPull)
{
    sim::power_up();
    const PadCase& c = GetParam();
    configure_p0_7(c);
    EXPECT_EQ(sim::pins::level(0, kPin), c.expected);
    EXPECT_EQ((LPC_GPIO0->FIOPIN & kBit) != 0, c.expected == 1) << "FIOPIN reads the pad";
    // Contention needs an output and an outside drive that disagree. A low output against an
    // outside 1 counts; an open-drain output at 1 has let go of the pad, so an outside 0 isn't a
    // conflict.
    EXPECT_EQ(sim::pins::contended(0, kPin), c.contended);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, PadLevel, testing::Values(
    //        what                              fn mode       od     out    latch drive     board  lvl contended
    PadCase{"output high",                      0, kPullDown, false, true,  1, kNoDrive, false, 1, false},
    PadCase{"output low over a pull-up",        0, kPullUp,   false, true,  0, kNoDrive, false, 0, false},
    PadCase{"output low wins over an outside 1", 0, kPullUp,  false, true,  0, 1,        false, 0, true},
    PadCase{"outside drive equal to output",    0, kPullUp,   false, true,  1, 1,        false, 1, false},
    PadCase{"open drain 0 pulls low",           0, kPullUp,   true,  true,  0, kNoDrive, true,  0, false},
    PadCase{"open drain 1 lets the board pull up", 0, kPullDown, true, true, 1, kNoDrive, true, 1, false},
    PadCase{"open drain 1, pull-down only",     0, kPullDown, true,  true,  1, kNoDrive, false, 0, false},
    PadCase{"open drain 1, outside pulls low",  0, kPullUp,   true,  true,  1, 0,        true,  0, false},
    PadCase{"input with pull-up",               0, kPullUp,   false, false, 0, kNoDrive, false, 1, false},
    PadCase{"input with pull-down",             0, kPullDown, false, false, 1, kNoDrive, false, 0, false},
    PadCase{"input driven low over pull-up",    0, kPullUp,   false, false, 1, 0,        false, 0, false},
    PadCase{"input driven high over pull-down", 0, kPullDown, false, false, 0, 1,        false, 1, false},
    PadCase{"alternate function is no GPIO output", 1, kPullUp, false, true, 0, kNoDrive, false, 1, false}));
// clang-format on

// Without a pull resistor (and with the repeater) a released pad keeps its level.
class FloatingPad : public testing::TestWithParam<int> {};

TEST_P(FloatingPad, KeepsTheLastLevel)
{
    sim::power_up();
    LPC_PINCON->PINMODE0 = static_cast<uint32_t>(GetParam()) << (2 * kPin);
    // Both levels are held, and 0 is tried after 1 as well, so a pad that simply fell back to a
    // fixed level on release would fail.
    for (int level : {0, 1, 0}) {
        sim::pins::drive(0, kPin, level);
        sim::pins::release(0, kPin);
        EXPECT_EQ(sim::pins::level(0, kPin), level);
    }
    // Changing the mode alone must move the pad: it was left holding 0, and the pull-up raises it
    // without a new drive.
    LPC_PINCON->PINMODE0 = 0;  // pull-up again
    EXPECT_EQ(sim::pins::level(0, kPin), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, FloatingPad, testing::Values(kRepeater, kNone));

TEST(Gpio, MaskedBitsReadZeroAndIgnoreWrites)
{
    sim::power_up();
    LPC_GPIO1->FIODIR = 0xFFFFFFFFu;
    LPC_GPIO1->FIOPIN = 0x0000FFFFu;
    // The mask is set after the latch holds 0x0000FFFF, so masked bits have a value to keep. A 1
    // in the mask hides the pin: 0x0000FFFF without 0x00FF00F0 reads 0x0000FF0F.
    LPC_GPIO1->FIOMASK = 0x00FF00F0u;
    EXPECT_EQ(LPC_GPIO1->FIOPIN, 0x0000FF0Fu) << "masked pins read 0";
    // The unmasked part of the value, 0xFF000000, is taken, and the masked latch bits keep their
    // old 0x000000F0. Together they give 0xFF0000F0. Reading FIOSET shows the masked bits too,
    // which makes it the way to see the whole latch here.
    LPC_GPIO1->FIOPIN = 0xFFFF0000u;
    EXPECT_EQ(LPC_GPIO1->FIOSET, 0xFF0000F0u) << "FIOPIN writes only unmasked latch bits";
    LPC_GPIO1->FIOCLR = 0xFFFFFFFFu;
    EXPECT_EQ(LPC_GPIO1->FIOSET, 0x000000F0u) << "FIOCLR clears only unmasked bits";
    // The mask lets 0x0F000F0F through, and the surviving 0xF0 is added, which gives 0x0F000FFF.
    LPC_GPIO1->FIOSET = 0x0F0F0F0Fu;
    EXPECT_EQ(LPC_GPIO1->FIOSET, 0x0F000FFFu) << "FIOSET sets only unmasked bits";
    LPC_GPIO1->FIOMASK = 0;
    EXPECT_EQ(LPC_GPIO1->FIOPIN, 0x0F000FFFu);
}

TEST(Gpio, FiosetReadsTheLatchNotThePad)
{
    sim::power_up();
    LPC_PINCON->PINMODE_OD0 = 1u << 6;
    LPC_GPIO0->FIODIR = 1u << 6;
    LPC_GPIO0->FIOSET = 1u << 6;  // released
    // An open-drain output at 1 doesn't hold the pad up, so the outside 0 wins on the pad while
    // the latch stays 1.
    sim::pins::drive(0, 6, 0);
    EXPECT_EQ(LPC_GPIO0->FIOSET & (1u << 6), 1u << 6);
    EXPECT_EQ(LPC_GPIO0->FIOPIN & (1u << 6), 0u);
}

// Byte and half-word aliases reach their lanes of the port registers.
TEST(Gpio, NarrowAccessesReachTheirLanes)
{
    sim::power_up();
    const uint32_t port2 = LPC_GPIO2_BASE;
    sim::bus_write(port2 + 0x00, 0xFF, 1);           // FIO2DIR0: pins 0..7 out
    sim::bus_write(port2 + 0x01, 0x3F, 1);           // FIO2DIR1: pins 8..13 out
    EXPECT_EQ(LPC_GPIO2->FIODIR, 0x3FFFu);
    // The value stands in the low bits of the argument and the address picks the lane: 0x05 at
    // offset 0x19 sets bits 8 and 10. With bit 7 from the next write the latch is 0x0580.
    sim::bus_write(port2 + 0x19, 0x05, 1);           // FIO2SET1: pins 8 and 10
    sim::bus_write(port2 + 0x18, 0x80, 1);           // FIO2SET0: pin 7
    EXPECT_EQ(LPC_GPIO2->FIOSET, 0x0580u);
    // A write to FIOPIN replaces the bits of its lanes, so pins 7 and 8 go to 0 while pin 10 stays
    // set.
    sim::bus_write(port2 + 0x14, 0x0400, 2);         // FIO2PINL: pin 10 only
    EXPECT_EQ(LPC_GPIO2->FIOSET, 0x0400u);
    sim::bus_write(port2 + 0x1D, 0x04, 1);           // FIO2CLR1: pin 10
    EXPECT_EQ(LPC_GPIO2->FIOSET, 0u);
    EXPECT_EQ(sim::bus_read(port2 + 0x16, 2), 0xFFFFu) << "FIO2PINU: pins 16..31 pulled up";
    EXPECT_EQ(sim::bus_read(port2 + 0x01, 1), 0x3Fu);
}

TEST(Pins, ChangesReachTheObserversAndTheTraceOfObservedPads)
{
    sim::power_up();
    // The lambda captures nothing and stays registered, so the list it appends to must have static
    // storage.
    static std::vector<std::tuple<int, int, int>> seen;  // the observer outlives the test
    sim::pins::observe([](int port, int pin, int level) { seen.emplace_back(port, pin, level); });
    // Turning the pins into outputs with a latch of 0 pulls both pads from 1 to 0. These are the
    // first two changes expected, the lower pin first.
    LPC_GPIO0->FIODIR = kBit | (1u << 3);  // P0.7 observed, P0.3 not
    // Separates the falling changes from the rising ones in time, so the cycle check below can
    // tell which change the last record belongs to.
    sim::run_for(1000);
    const uint64_t t = sim::now();
    LPC_GPIO0->FIOSET = kBit | (1u << 3);
    LPC_GPIO0->FIOSET = kBit;  // no change: no call
    const std::vector<std::tuple<int, int, int>> expected = {{0, 3, 0}, {0, 7, 0}, {0, 3, 1}, {0, 7, 1}};
    EXPECT_EQ(seen, expected);

    std::vector<std::tuple<std::string, int>> pins;
    uint64_t last_cycle = 0;
    // The trace also holds other kinds of record, so only pin records are compared. P0.3 reached
    // the observer but must be absent here, and last_cycle ends up as the time of the rise.
    for (const auto& r : sim::trace::records())
        if (r.kind == sim::trace::Kind::Pin) {
            pins.emplace_back(r.name, r.level);
            last_cycle = r.cycle;
        }
    const std::vector<std::tuple<std::string, int>> traced = {{"P0.7", 0}, {"P0.7", 1}};
    EXPECT_EQ(pins, traced);
    EXPECT_GE(last_cycle, t);
    EXPECT_LE(last_cycle, sim::now());
}

TEST(PinConnect, RegistersResetToZeroAndHoldTheirValues)
{
    sim::power_up();
    std::vector<uint32_t> offsets;
    for (uint32_t o = 0x00; o <= 0x28; o += 4)
        offsets.push_back(o);
    for (uint32_t o = 0x40; o <= 0x78; o += 4)
        offsets.push_back(o);
    for (uint32_t o : offsets) {
        const uint32_t a = LPC_PINCON_BASE + o;
        // Each register is checked for 0 just before its own write, so a write that leaked into a
        // later register would show up here. The offset mixed into the value makes the patterns
        // differ.
        EXPECT_EQ(sim::bus_read(a, 4), 0u) << std::hex << o;
        sim::bus_write(a, 0xA5A5A5A5u ^ o, 4);
        EXPECT_EQ(sim::bus_read(a, 4), 0xA5A5A5A5u ^ o) << std::hex << o;
    }
    // This register keeps only its low four bits, so it can't go through the loop above, which
    // expects 32 bits back.
    LPC_PINCON->I2CPADCFG = 0xFFu;
    EXPECT_EQ(LPC_PINCON->I2CPADCFG, 0xFu);
    sim::bus_write(LPC_PINCON_BASE + 0x30, 0xFFFFFFFFu, 4);
    EXPECT_EQ(sim::bus_read(LPC_PINCON_BASE + 0x30, 4), 0u) << "reserved";
}

}  // namespace

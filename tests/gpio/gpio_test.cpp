// Pads through the pin-connect and GPIO register models.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "LPC17xx.h"
#include "gpio.h"
#include "sim/core/bus.h"
#include "sim/core/machine.h"
#include "sim/periph/pins.h"

namespace {

// The registers Gpio_config may touch, by chip address.
enum Reg { SEL0, SEL1, SEL2, SEL3, SEL4, SEL5, MODE0, MODE1, MODE2, MODE3, MODE4, MODE5, DIR0, DIR1, DIR2, kRegs };

// Indexed by Reg, so the order must match the enum's: a swapped entry would compare the logged
// writes with the wrong register. It holds the raw addresses that the bus log reports, while reg()
// gives access to the same registers. The direction registers sit at offset 0 of their port's
// block.
constexpr uint32_t kAddress[kRegs] = {
    LPC_PINCON_BASE + 0x00, LPC_PINCON_BASE + 0x04, LPC_PINCON_BASE + 0x08, LPC_PINCON_BASE + 0x0C,
    LPC_PINCON_BASE + 0x10, LPC_PINCON_BASE + 0x14, LPC_PINCON_BASE + 0x40, LPC_PINCON_BASE + 0x44,
    LPC_PINCON_BASE + 0x48, LPC_PINCON_BASE + 0x4C, LPC_PINCON_BASE + 0x50, LPC_PINCON_BASE + 0x54,
    LPC_GPIO0_BASE,         LPC_GPIO1_BASE,         LPC_GPIO2_BASE,
};

// Gives the live register, not a copy, so the fixture can preset through it and the test can read
// back. The default branch serves DIR2; kRegs is a count and must not be passed.
reg32& reg(Reg r)
{
    switch (r) {
    case SEL0: return LPC_PINCON->PINSEL0;
    case SEL1: return LPC_PINCON->PINSEL1;
    case SEL2: return LPC_PINCON->PINSEL2;
    case SEL3: return LPC_PINCON->PINSEL3;
    case SEL4: return LPC_PINCON->PINSEL4;
    case SEL5: return LPC_PINCON->PINSEL5;
    case MODE0: return LPC_PINCON->PINMODE0;
    case MODE1: return LPC_PINCON->PINMODE1;
    case MODE2: return LPC_PINCON->PINMODE2;
    case MODE3: return LPC_PINCON->PINMODE3;
    case MODE4: return LPC_PINCON->PINMODE4;
    case MODE5: return LPC_PINCON->PINMODE5;
    case DIR0: return LPC_GPIO0->FIODIR;
    case DIR1: return LPC_GPIO1->FIODIR;
    default: return LPC_GPIO2->FIODIR;
    }
}

// One field of one register. `value` is already shifted into place and must lie within `mask`,
// because the test ORs it in without masking it again.
struct Change {
    Reg reg;
    uint32_t mask;
    uint32_t value;  // the bits under `mask` afterwards
};

// `pad` numbers the pins across ports as port * 32 + pin, so P1.30 is 62.
struct ConfigCase {
    const char* name;
    uint8_t pad;
    gpio_mode_operation mode;
    // The registers written, in order; every bit outside the changes keeps its value.
    std::vector<Change> changes;
};

// googletest finds this overload by argument type and prints the case's name in a failure rather
// than the struct's raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kIn = GPIO_IN;
constexpr auto kOut = GPIO_OUT;

// A function or pull field is two bits wide, 16 pins to a register. For pad 81, 81 = 2 * 32 + 17
// gives P2.17; pin 17 is in the upper half, so SEL5 and MODE5 apply, at bit (17 - 16) * 2 = 2, and
// the direction is bit 17 of DIR2. Outputs on ports 0 and 1 list no MODE change, so a write to
// their pull fails the case; the port 2 output expects pull-down.
const ConfigCase kConfigCases[] = {
    {"P0_1_in", 1, kIn, {{SEL0, 0x3u << 2, 0}, {MODE0, 0x3u << 2, 0x3u << 2}, {DIR0, 1u << 1, 0}}},
    {"P0_7_out_keeps_pull", 7, kOut, {{SEL0, 0x3u << 14, 0}, {DIR0, 1u << 7, 1u << 7}}},
    {"P0_31_in_upper_half", 31, kIn, {{SEL1, 0x3u << 30, 0}, {MODE1, 0x3u << 30, 0x3u << 30}, {DIR0, 1u << 31, 0}}},
    {"P1_0_in", 32, kIn, {{SEL2, 0x3u, 0}, {MODE2, 0x3u, 0x3u}, {DIR1, 1u, 0}}},
    {"P1_16_in", 48, kIn, {{SEL3, 0x3u, 0}, {MODE3, 0x3u, 0x3u}, {DIR1, 1u << 16, 0}}},
    {"P1_30_out_keeps_pull", 62, kOut, {{SEL3, 0x3u << 28, 0}, {DIR1, 1u << 30, 1u << 30}}},
    {"P2_10_in", 74, kIn, {{SEL4, 0x3u << 20, 0}, {MODE4, 0x3u << 20, 0x3u << 20}, {DIR2, 1u << 10, 0}}},
    {"P2_17_out_gets_pull_down", 81, kOut, {{SEL5, 0x3u << 2, 0}, {MODE5, 0x3u << 2, 0x3u << 2}, {DIR2, 1u << 17, 1u << 17}}},
};

// SetUp runs before each parameter's test, so a case does not start from the fields an earlier one
// left behind.
class GpioConfig : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override
    {
        sim::power_up();
        // Every function field at 11 and every pull at 00 (pull-up), so a cleared or set
        // field shows; directions opposite to what the case writes.
        for (int r = SEL0; r <= SEL5; ++r)
            reg(static_cast<Reg>(r)) = 0xFFFFFFFFu;
        for (int r = MODE0; r <= MODE5; ++r)
            reg(static_cast<Reg>(r)) = 0;
        for (int r = DIR0; r <= DIR2; ++r)
            reg(static_cast<Reg>(r)) = GetParam().mode == GPIO_IN ? 0xFFFFFFFFu : 0u;
    }
};

TEST_P(GpioConfig, WritesTheStatedFieldsInOrderAndNothingElse)
{
    const ConfigCase& c = GetParam();
    uint32_t before[kRegs];
    // Expectations start from what the registers read back, not from the presets, so a bit that
    // does not hold its preset is still compared correctly.
    for (int r = 0; r < kRegs; ++r)
        before[r] = reg(static_cast<Reg>(r));

    // Recording starts after the snapshot and stops before the final comparison, so the test's own
    // register reads stay out of the log. The log is a local, so it must be detached before the
    // test returns.
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(Gpio_config(c.pad, c.mode), GPIO_NON_ERROR);
    sim::record_bus(nullptr);

    std::vector<uint32_t> written;
    for (const sim::BusAccess& a : log)
        if (a.write)
            written.push_back(a.address);
    std::vector<uint32_t> expected_writes;
    for (const Change& ch : c.changes)
        expected_writes.push_back(kAddress[ch.reg]);
    // Comparing whole vectors checks count as well as order: an extra write to a listed register
    // fails even if the final value is right.
    EXPECT_EQ(written, expected_writes) << "one read-modify-write per field: function, pull, direction";

    // Registers without a change must equal their snapshot. For P0_7_out_keeps_pull, SEL0 goes
    // from 0xFFFFFFFF to 0xFFFF3FFF, DIR0 from 0 to 0x80, and MODE0 stays 0.
    for (int r = 0; r < kRegs; ++r) {
        uint32_t expected = before[r];
        for (const Change& ch : c.changes)
            if (ch.reg == r)
                expected = (expected & ~ch.mask) | ch.value;
        EXPECT_EQ(static_cast<uint32_t>(reg(static_cast<Reg>(r))), expected) << "register " << r;
    }
}

// The case name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ModesByPort, GpioConfig, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `mode` is a plain integer so that a case can hold values that are not enumerators; the test
// casts it at the call.
struct RefusedCase {
    const char* name;
    uint8_t pad;
    uint32_t mode;
    gipo_error result;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// An unknown mode gives GPIO_NON_ERROR whatever the port: pad 255 is refused with GPIO_OUT but not
// with mode 2. The return value therefore does not tell whether a pad was configured.
const RefusedCase kRefusedCases[] = {
    {"P3_0_in", 96, GPIO_IN, GPIO_ERROR_NOT_SUPPORTED},
    {"P4_28_out", 156, GPIO_OUT, GPIO_ERROR_NOT_SUPPORTED},
    {"P7_31_out", 255, GPIO_OUT, GPIO_ERROR_NOT_SUPPORTED},
    {"unknown_mode_port0", 1, 2, GPIO_NON_ERROR},
    {"unknown_mode_port2", 74, 7, GPIO_NON_ERROR},
    {"unknown_mode_port7", 255, 2, GPIO_NON_ERROR},
};

class GpioRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(GpioRefused, WritesNoRegister)
{
    sim::power_up();
    const RefusedCase& c = GetParam();
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(Gpio_config(c.pad, static_cast<gpio_mode_operation>(c.mode)), c.result);
    sim::record_bus(nullptr);
    // Reads are allowed here; a write fails and shows its address.
    for (const sim::BusAccess& a : log)
        EXPECT_FALSE(a.write) << std::hex << "write to 0x" << a.address;
}

INSTANTIATE_TEST_SUITE_P(PortsAndModes, GpioRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GpioValue, FollowsThePadLevelOnPorts0And1)
{
    sim::power_up();
    struct {
        uint8_t pad;
        int port, pin;
    } const pads[] = {{1, 0, 1}, {5, 0, 5}, {52, 1, 20}};
    for (const auto& p : pads) {
        ASSERT_EQ(Gpio_config(p.pad, GPIO_IN), GPIO_NON_ERROR);
        sim::pins::drive(p.port, p.pin, 0);
        EXPECT_EQ(GPIO_getValue(p.pad), 0) << int(p.pad);
        sim::pins::drive(p.port, p.pin, 1);
        EXPECT_EQ(GPIO_getValue(p.pad), 1) << int(p.pad);
        // The pad was high just before, so the 0 read next comes from the pull-down that GPIO_IN
        // selected, not from an earlier level.
        sim::pins::release(p.port, p.pin);
        EXPECT_EQ(GPIO_getValue(p.pad), 0) << "pull-down of pad " << int(p.pad);
    }
}

TEST(GpioValue, PadsBeyondPort1ReadOneWithoutABusAccess)
{
    sim::power_up();
    ASSERT_EQ(Gpio_config(74, GPIO_IN), GPIO_NON_ERROR);
    // The pad is held low so that a real read would give 0; the 1 below can then only be a fixed
    // answer.
    sim::pins::drive(2, 10, 0);
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    EXPECT_EQ(GPIO_getValue(74), 1) << "port 2 answers as ports 3 to 7";
    EXPECT_EQ(GPIO_getValue(96), 1);
    EXPECT_EQ(GPIO_getValue(255), 1);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
}

TEST(GpioSet, OneStoreToSetOrClearDrivesThePad)
{
    sim::power_up();
    ASSERT_EQ(Gpio_config(9, GPIO_OUT), GPIO_NON_ERROR);
    ASSERT_EQ(Gpio_config(8, GPIO_OUT), GPIO_NON_ERROR);
    // The neighbour is raised first, so a clear that reached beyond pad 9 would pull it low.
    Gpio_set(8, 1);

    // The value 7 must act like 1. The level reverses at the second and third steps, so a store
    // without effect shows.
    struct {
        uint8_t val;
        uint32_t address;
        int level;
    } const steps[] = {{7, LPC_GPIO0_BASE + 0x18, 1}, {0, LPC_GPIO0_BASE + 0x1C, 0}, {1, LPC_GPIO0_BASE + 0x18, 1}};
    for (const auto& s : steps) {
        std::vector<sim::BusAccess> log;
        sim::record_bus(&log);
        Gpio_set(9, s.val);
        sim::record_bus(nullptr);
        // A read-modify-write would log two accesses. The assertion also guards log[0] below.
        ASSERT_EQ(log.size(), 1u) << "val " << int(s.val);
        EXPECT_TRUE(log[0].write);
        EXPECT_EQ(log[0].address, s.address);
        EXPECT_EQ(log[0].value, 1u << 9) << "only the pad's own bit";
        EXPECT_EQ(sim::pins::level(0, 9), s.level);
        EXPECT_EQ(sim::pins::level(0, 8), 1) << "the port's other pins are unaffected";
    }
    ASSERT_EQ(Gpio_config(30 + 32, GPIO_OUT), GPIO_NON_ERROR);
    Gpio_set(62, 1);
    EXPECT_EQ(sim::pins::level(1, 30), 1);
    Gpio_set(62, 0);
    EXPECT_EQ(sim::pins::level(1, 30), 0);
}

// Port 2 is included although Gpio_config accepts it: 69 = 2 * 32 + 5. The empty log rules out
// reads as well as writes.
TEST(GpioSet, PadsBeyondPort1AreIgnored)
{
    sim::power_up();
    std::vector<sim::BusAccess> log;
    sim::record_bus(&log);
    Gpio_set(200, 1);
    Gpio_set(69, 0);  // P2.5
    Gpio_set(96, 1);
    sim::record_bus(nullptr);
    EXPECT_TRUE(log.empty());
}

TEST(GpioSet, OpenDrainPadIsReleasedHighThroughTheBoardPullUp)
{
    sim::power_up();
    sim::pins::set_board_pullup(0, 0, true);
    ASSERT_EQ(Gpio_config(0, GPIO_OUT), GPIO_NON_ERROR);
    // In open-drain mode a 1 stops driving the pad instead of driving it high, so the high level
    // below has to come from a pull-up.
    LPC_PINCON->PINMODE_OD0 |= 1u << 0;

    Gpio_set(0, 0);
    EXPECT_EQ(sim::pins::level(0, 0), 0);
    EXPECT_EQ(GPIO_getValue(0), 0);
    Gpio_set(0, 1);
    EXPECT_EQ(sim::pins::level(0, 0), 1) << "released: the pull-up holds it high";
    EXPECT_EQ(GPIO_getValue(0), 1);
}

}  // namespace

namespace {

TEST(GpioSetInterrupt, EnablesTheChosenEdgeOnPorts0And2Only)
{
    sim::power_up();
    struct {
        uint32_t pad, mode;
        uint32_t address;  // 0: nothing written
        uint32_t bit;
    } const cases[] = {
        {74, GPIO_INTERRUPT_FE, LPC_GPIOINT_BASE + 0x34, 1u << 10},  // IO2IntEnF
        {76, GPIO_INTERRUPT_RE, LPC_GPIOINT_BASE + 0x30, 1u << 12},  // IO2IntEnR
        {1, GPIO_INTERRUPT_FE, LPC_GPIOINT_BASE + 0x14, 1u << 1},    // IO0IntEnF
        {2, GPIO_INTERRUPT_RE, LPC_GPIOINT_BASE + 0x10, 1u << 2},    // IO0IntEnR
        {40, GPIO_INTERRUPT_FE, 0, 0},                               // port 1 has no GPIO interrupts
        {74, 5, 0, 0},                                               // unknown edge
    };
    for (const auto& c : cases) {
        std::vector<sim::BusAccess> log;
        sim::record_bus(&log);
        GPIOSetInterrupt(c.pad, c.mode);
        sim::record_bus(nullptr);
        std::vector<sim::BusAccess> writes;
        // Reads are dropped because the enable may be set by a read-modify-write; just the store
        // is judged.
        for (const sim::BusAccess& a : log)
            if (a.write)
                writes.push_back(a);
        if (c.address == 0) {
            EXPECT_TRUE(writes.empty()) << "pad " << c.pad;
            continue;
        }
        ASSERT_EQ(writes.size(), 1u) << "pad " << c.pad;
        EXPECT_EQ(writes[0].address, c.address) << "pad " << c.pad;
        EXPECT_NE(writes[0].value & c.bit, 0u) << "pad " << c.pad;
    }
    // Pads 74 and 76 share port 2 but chose different edges, so the falling-edge register must
    // hold bit 10 and not bit 12. This relies on the loop having run both cases without a new
    // power-up.
    EXPECT_EQ(LPC_GPIOINT->IO2IntEnF & ((1u << 10) | (1u << 12)), 1u << 10) << "edges kept apart";
}

}  // namespace

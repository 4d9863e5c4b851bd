// The flash model and the boot ROM's IAP commands: the sector layout, the statuses of each
// command's parameters, programming as a clearing of bits once per unit, the erase and
// programme times during which flash is busy, the erase counts.
#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <map>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"
#include "sim/periph/flash.h"

namespace {

using sim::flash::Status;

// Sends the simulated flash the five-word commands a boot ROM caller would pass, and checks the
// status, the result words, the flash bytes and the simulated time. Tests that issue commands
// power the machine up, then go through call, or through prepared_call when sectors must be
// unlocked first and the operation must run to its end. Copies and comparisons take their data
// from a small RAM object owned by the test. Fault tests run the offending command in a child
// process, and the last group interrupts an erase or a programme and counts the bits left behind.
constexpr uint32_t kRam = 0x10000000;
constexpr uint32_t kCclkKhz = 100'000;

// The caller's RAM: 8 KiB at 0x10000000.
class TestRam final : public sim::flash::Ram {
public:
    TestRam() : bytes_(8192, 0) {}
    bool read(uint32_t address, uint8_t* out, uint32_t size) override
    {
        // The test against kRam comes first so that the subtraction can't wrap. Size is compared
        // with the space left rather than added to the address, which could overflow. For
        // 0x60000000 the offset is 0x50000000, far above 8192, so the read fails and the
        // copy_from_no_ram case gets its status.
        if (address < kRam || address - kRam > bytes_.size() || size > bytes_.size() - (address - kRam))
            return false;
        memcpy(out, bytes_.data() + (address - kRam), size);
        return true;
    }
    // The offset counts from the start of the RAM, not from address 0, and nothing checks the
    // range: offset plus size must stay within 8192.
    void fill(uint32_t offset, uint8_t value, uint32_t size) { memset(bytes_.data() + offset, value, size); }

private:
    std::vector<uint8_t> bytes_;
};

struct Outcome {
    uint32_t result[5];
    uint64_t cycles;
};

Outcome call(TestRam& ram, std::array<uint32_t, 5> command)
{
    // Zeroing first means a result word that the command does not write reads as 0 instead of
    // garbage.
    Outcome o{};
    o.cycles = sim::flash::call(command.data(), o.result, ram);
    return o;
}

// Prepares the sectors, then runs the command and waits until flash is done.
Outcome prepared_call(TestRam& ram, uint32_t first, uint32_t last, std::array<uint32_t, 5> command)
{
    // The preparation is a command of its own, because a successful copy or erase protects the
    // sectors again. EXPECT is used since the ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_EQ(call(ram, {50, first, last, 0, 0}).result[0], sim::flash::kCmdSuccess);
    const Outcome o = call(ram, command);
    // The command returns with its work still in progress, and moving the clock on by its cycle
    // count brings flash to idle so that the next command isn't refused as busy. A refused command
    // reports 0 cycles, so the clock then stays put.
    sim::run_for(o.cycles);
    return o;
}

uint32_t flash_word(uint32_t address)
{
    uint32_t word;
    // Reads the model's bytes directly, so no command or busy state is involved. The copy gives
    // the word in host byte order: the restore test expects byte 0x78105 in bits 8 to 15 of the
    // word at 0x78104.
    memcpy(&word, sim::flash::bytes() + address, 4);
    return word;
}

TEST(Flash, SectorsAreSixteenOf4KiBThenFourteenOf32KiB)
{
    const struct {
        int sector;
        uint32_t base;
        uint32_t size;
    } cases[] = {{0, 0x0, 0x1000}, {15, 0xF000, 0x1000}, {16, 0x10000, 0x8000}, {29, 0x78000, 0x8000}};
    // The first and the last byte of a sector must both map back to it, which pins the boundaries
    // on either side of the change in size: 0xFFFF belongs to sector 15 and 0x10000 to sector 16.
    for (const auto& c : cases) {
        EXPECT_EQ(sim::flash::sector_base(c.sector), c.base) << c.sector;
        EXPECT_EQ(sim::flash::sector_size(c.sector), c.size) << c.sector;
        EXPECT_EQ(sim::flash::sector_of(c.base), c.sector);
        EXPECT_EQ(sim::flash::sector_of(c.base + c.size - 1), c.sector);
    }
    // The end of the last sector must be the end of flash: 0x78000 + 0x8000 = 0x80000, or 512 KiB.
    EXPECT_EQ(sim::flash::sector_base(29) + sim::flash::sector_size(29), sim::flash::kSize);
}

TEST(Flash, ErasedFlashIsBlankAndTheIdentityCommandsAnswer)
{
    sim::power_up();
    TestRam ram;
    EXPECT_EQ(flash_word(0x78000), 0xFFFFFFFFu);
    EXPECT_EQ(call(ram, {53, 0, 29, 0, 0}).result[0], sim::flash::kCmdSuccess);
    const Outcome id = call(ram, {54, 0, 0, 0, 0});
    EXPECT_EQ(id.result[0], sim::flash::kCmdSuccess);
    EXPECT_EQ(id.result[1], 0x26013F37u);
    const Outcome serial = call(ram, {58, 0, 0, 0, 0});
    EXPECT_EQ(serial.result[0], sim::flash::kCmdSuccess);
    // The OR is nonzero if at least one of the four words is, so the test asks for a serial number
    // without fixing its value.
    EXPECT_NE(serial.result[1] | serial.result[2] | serial.result[3] | serial.result[4], 0u);
    EXPECT_EQ(call(ram, {55, 0, 0, 0, 0}).result[0], sim::flash::kCmdSuccess);
}

// One row of the status table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct StatusCase {
    const char* name;
    std::array<uint32_t, 5> command;
    bool prepare_sector_29;
    uint32_t status;
};

class IapStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(IapStatus, EachParameterIsChecked)
{
    sim::power_up();
    TestRam ram;
    const StatusCase& c = GetParam();
    // Only sector 29 is ever prepared here, so a row that also names another sector meets one that
    // is still protected.
    if (c.prepare_sector_29) {
        ASSERT_EQ(call(ram, {50, 29, 29, 0, 0}).result[0], sim::flash::kCmdSuccess);
    }
    const Outcome o = call(ram, c.command);
    EXPECT_EQ(o.result[0], c.status);
    // A refused command must cost no time, which shows that no erase or programme was started.
    // Successful rows leave the duration to the timing tests below.
    if (c.status != sim::flash::kCmdSuccess) {
        EXPECT_EQ(o.cycles, 0u) << "a refused command leaves flash alone";
    }
}

// Each refused row breaks one rule, mostly just past its limit: 0x78080 lies half a 256-byte unit
// into the sector, 0x80000 is the first address after flash, and a compare count of 6 is no
// multiple of 4. The row erase_unprepared asks for sectors 28 and 29 with only 29 prepared, so one
// protected sector refuses the whole range. Sector 30 is reported as invalid even though nothing
// was prepared, so the range check takes precedence over the protection check.
INSTANTIATE_TEST_SUITE_P(
    Cases, IapStatus,
    testing::Values(StatusCase{"unknown_command", {49, 0, 0, 0, 0}, false, Status::kInvalidCommand},
                    StatusCase{"prepare_end_before_start", {50, 5, 4, 0, 0}, false, Status::kInvalidSector},
                    StatusCase{"prepare_past_sector_29", {50, 29, 30, 0, 0}, false, Status::kInvalidSector},
                    StatusCase{"copy", {51, 0x78000, kRam, 256, kCclkKhz}, true, Status::kCmdSuccess},
                    StatusCase{"copy_unprepared", {51, 0x78000, kRam, 256, kCclkKhz}, false, Status::kSectorNotPrepared},
                    StatusCase{"copy_off_a_unit", {51, 0x78080, kRam, 256, kCclkKhz}, true, Status::kDstAddrError},
                    StatusCase{"copy_from_unaligned", {51, 0x78000, kRam + 2, 256, kCclkKhz}, true, Status::kSrcAddrError},
                    StatusCase{"copy_100_bytes", {51, 0x78000, kRam, 100, kCclkKhz}, true, Status::kCountError},
                    StatusCase{"copy_past_flash", {51, 0x80000, kRam, 256, kCclkKhz}, true, Status::kDstAddrNotMapped},
                    StatusCase{"copy_from_no_ram", {51, 0x78000, 0x60000000, 256, kCclkKhz}, true,
                               Status::kSrcAddrNotMapped},
                    StatusCase{"erase", {52, 29, 29, kCclkKhz, 0}, true, Status::kCmdSuccess},
                    StatusCase{"erase_unprepared", {52, 28, 29, kCclkKhz, 0}, true, Status::kSectorNotPrepared},
                    StatusCase{"erase_sector_30", {52, 30, 30, kCclkKhz, 0}, false, Status::kInvalidSector},
                    StatusCase{"blank_check_sector_30", {53, 0, 30, 0, 0}, false, Status::kInvalidSector},
                    StatusCase{"compare_unaligned", {56, 0x78002, kRam, 4, 0}, false, Status::kDstAddrError},
                    StatusCase{"compare_odd_count", {56, 0x78000, kRam, 6, 0}, false, Status::kCountError},
                    StatusCase{"compare_no_ram", {56, 0x78000, 0x60000000, 4, 0}, false, Status::kSrcAddrNotMapped}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(Flash, ProgrammingClearsBitsAndTakesAMillisecondPer256Bytes)
{
    sim::power_up();
    TestRam ram;
    ram.fill(0, 0x5A, 1024);
    // 1024 bytes are four units of 256, hence 4 ms. The words checked below are the first one
    // written, the last one at 0x78000 + 1024 - 4 = 0x783FC, and the first untouched one at
    // 0x78400.
    const Outcome o = prepared_call(ram, 29, 29, {51, 0x78000, kRam, 1024, kCclkKhz});
    EXPECT_EQ(o.result[0], sim::flash::kCmdSuccess);
    EXPECT_EQ(o.cycles, sim::cycles_from_ms(4));
    EXPECT_EQ(flash_word(0x78000), 0x5A5A5A5Au);
    EXPECT_EQ(flash_word(0x783FC), 0x5A5A5A5Au);
    EXPECT_EQ(flash_word(0x78400), 0xFFFFFFFFu);
    const Outcome blank = call(ram, {53, 29, 29, 0, 0});
    EXPECT_EQ(blank.result[0], sim::flash::kSectorNotBlank);
    EXPECT_EQ(blank.result[1], 0u) << "the first non-blank word's offset in the sector";
    EXPECT_EQ(blank.result[2], 0x5A5A5A5Au);
    EXPECT_EQ(call(ram, {56, 0x78000, kRam, 1024, 0}).result[0], sim::flash::kCmdSuccess);
    // Only RAM changes here, after the same comparison has succeeded. The mismatch is therefore at
    // 0x104, counted in bytes from the start of the compared range.
    ram.fill(0x104, 0x00, 4);
    const Outcome differ = call(ram, {56, 0x78000, kRam, 1024, 0});
    EXPECT_EQ(differ.result[0], sim::flash::kCompareError);
    EXPECT_EQ(differ.result[1], 0x104u);
}

TEST(Flash, AnEraseSetsEveryBitOfItsSectorsAndTakes100MsASector)
{
    sim::power_up();
    TestRam ram;
    // The RAM is still zero, so this clears the first 4 KiB of sector 16, which the erase below
    // must leave alone. The sectors are prepared anew for the second copy because the first one's
    // success protects them.
    prepared_call(ram, 16, 29, {51, 0x10000, kRam, 4096, kCclkKhz});
    prepared_call(ram, 16, 29, {51, 0x78000, kRam, 256, kCclkKhz});
    const Outcome o = prepared_call(ram, 28, 29, {52, 28, 29, kCclkKhz, 0});
    EXPECT_EQ(o.result[0], sim::flash::kCmdSuccess);
    EXPECT_EQ(o.cycles, sim::cycles_from_ms(200));
    EXPECT_EQ(flash_word(0x78000), 0xFFFFFFFFu);
    EXPECT_EQ(flash_word(0x10000), 0u) << "sector 16 is not erased";
    const auto counts = sim::flash::erase_counts();
    // Sector 28 was blank already, yet its erase counts. Sector 16 was only programmed, which adds
    // nothing to its count and keeps it out of the report.
    EXPECT_EQ(counts[28], 1u);
    EXPECT_EQ(counts[29], 1u);
    EXPECT_EQ(counts[16], 0u);
    EXPECT_EQ(sim::flash::erase_report(),
              "flash sector 28 (0x70000, 32 KiB): erased 1 time\nflash sector 29 (0x78000, 32 KiB): erased 1 time\n");
}

TEST(Flash, WhileBusyFlashIsUnreadableAndACommandIsRefused)
{
    sim::power_up();
    TestRam ram;
    ASSERT_EQ(call(ram, {50, 29, 29, 0, 0}).result[0], sim::flash::kCmdSuccess);
    // Read before the erase is issued, so that the end of the busy time can be checked to the
    // exact cycle.
    const uint64_t start = sim::now();
    ASSERT_EQ(call(ram, {52, 29, 29, kCclkKhz, 0}).result[0], sim::flash::kCmdSuccess);
    EXPECT_TRUE(sim::flash::busy());
    EXPECT_EQ(sim::flash::busy_until(), start + sim::cycles_from_ms(100));
    EXPECT_EQ(call(ram, {54, 0, 0, 0, 0}).result[0], sim::flash::kBusy);
    // The busy time excludes its end: flash is still busy one cycle before busy_until and idle at
    // that cycle.
    sim::run_until(start + sim::cycles_from_ms(100) - 1);
    EXPECT_TRUE(sim::flash::busy());
    sim::run_until(start + sim::cycles_from_ms(100));
    EXPECT_FALSE(sim::flash::busy());
}

TEST(Flash, ASuccessfulCommandProtectsTheSectorsAgain)
{
    sim::power_up();
    TestRam ram;
    prepared_call(ram, 29, 29, {51, 0x78000, kRam, 256, kCclkKhz});
    // The target is the next unit, which is still blank, so the refusal can come only from the
    // lost preparation and not from programming a unit twice.
    EXPECT_EQ(call(ram, {51, 0x78100, kRam, 256, kCclkKhz}).result[0], sim::flash::kSectorNotPrepared);
}

TEST(Flash, AUnitProgrammedTwiceBetweenErasesIsAFault)
{
    sim::power_up();
    TestRam ram;
    // Two units are programmed, the sector is erased, and the first unit is programmed again. That
    // second pass must raise no fault, because the erase lies between the two.
    prepared_call(ram, 29, 29, {51, 0x78000, kRam, 512, kCclkKhz});
    prepared_call(ram, 29, 29, {52, 29, 29, kCclkKhz, 0});
    prepared_call(ram, 29, 29, {51, 0x78000, kRam, 256, kCclkKhz});
    EXPECT_EQ(sim::current_fault(), nullptr) << "after the erase, a unit may be programmed again";
    // The block runs in a child process, so the abort leaves the test's own flash state as it was.
    // If no fault came, exit(0) would end the child normally and the check for SIGABRT would fail.
    // The pattern uses (.|\n)* because the address may stand on a later line of the message.
    EXPECT_EXIT(
        {
            prepared_call(ram, 29, 29, {51, 0x78000, kRam, 256, kCclkKhz});
            exit(0);
        },
        testing::KilledBySignal(SIGABRT), "programmed twice between erases(.|\n)*address 0x00078000");
}

TEST(Flash, AFileOfFlashCountsItsWrittenUnitsAsProgrammed)
{
    sim::power_up();
    TestRam ram;
    std::vector<uint8_t> contents(sim::flash::kSize, 0xFF);
    // A single cleared bit is enough to mark its whole unit, 0x78100 to 0x781FF, as programmed.
    // The next unit, at 0x78200, is still all ones and accepts a copy.
    contents[0x78105] = 0x7F;
    sim::flash::restore(contents);
    EXPECT_EQ(flash_word(0x78104), 0xFFFF7FFFu);
    EXPECT_EXIT(
        {
            prepared_call(ram, 29, 29, {51, 0x78100, kRam, 256, kCclkKhz});
            exit(0);
        },
        testing::KilledBySignal(SIGABRT), "programmed twice");
    EXPECT_EQ(prepared_call(ram, 29, 29, {51, 0x78200, kRam, 256, kCclkKhz}).result[0], sim::flash::kCmdSuccess);
}

// How a cut comes: the supply, the RESET pin, the watchdog (each stops the ROM alike).
enum class Cut { Power, Pin, Watchdog };

// Interrupts whatever flash is doing. It doesn't call power_up, so the callers can inspect the
// contents and the erase counts that survive the cut.
void cut(Cut how)
{
    switch (how) {
    case Cut::Power:
        sim::reset::power_off();
        // The supply stays off for one cycle, so the loss and the return of power are separate
        // moments.
        sim::run_for(1);
        sim::reset::power_on();
        break;
    case Cut::Pin: sim::reset::request(sim::reset::Cause::Pin); break;
    case Cut::Watchdog: sim::reset::request(sim::reset::Cause::Watchdog); break;
    }
    sim::run_for(1);
}

// Counts the ones in a range of flash, read straight from the model's bytes. An erased range gives
// size * 8, and one programmed with zeros gives 0.
size_t bits_set(uint32_t address, uint32_t size)
{
    size_t n = 0;
    for (uint32_t i = 0; i < size; ++i)
        n += static_cast<size_t>(__builtin_popcount(sim::flash::bytes()[address + i]));
    return n;
}

class TornFlash : public testing::TestWithParam<Cut> {};

TEST_P(TornFlash, ACutHalfWayThroughAnEraseLeavesAboutHalfItsBitsSet)
{
    sim::power_up();
    TestRam ram;  // zeros
    // Clearing the sector first means that the ones found after the cut were set by the
    // interrupted erase.
    prepared_call(ram, 15, 15, {51, 0xF000, kRam, 4096, kCclkKhz});
    ASSERT_EQ(bits_set(0xF000, 4096), 0u);
    ASSERT_EQ(call(ram, {50, 15, 15, 0, 0}).result[0], sim::flash::kCmdSuccess);
    // Sent with call, because prepared_call would run the clock to the end of the erase and leave
    // nothing to cut.
    ASSERT_EQ(call(ram, {52, 15, 15, kCclkKhz, 0}).result[0], sim::flash::kCmdSuccess);
    sim::run_for(sim::cycles_from_ms(50));
    cut(GetParam());
    EXPECT_FALSE(sim::flash::busy());
    const size_t set = bits_set(0xF000, 4096);
    // The sector has 4096 * 8 = 32768 bits, so the accepted range is about 13107 to 19660, or 40
    // to 60 percent. The share is a range because the test doesn't depend on which bits are set.
    EXPECT_GT(set, 4096 * 8 * 4 / 10);
    EXPECT_LT(set, 4096 * 8 * 6 / 10);
    // An erase that was cut short still counts as one.
    EXPECT_EQ(sim::flash::erase_counts()[15], 1u);
}

TEST_P(TornFlash, ACutInAProgrammeLeavesTheUnitsBeforeDoneTheOneUnderWayTornAndTheRestBlank)
{
    sim::power_up();
    TestRam ram;  // zeros
    ASSERT_EQ(call(ram, {50, 29, 29, 0, 0}).result[0], sim::flash::kCmdSuccess);
    ASSERT_EQ(call(ram, {51, 0x78000, kRam, 4096, kCclkKhz}).result[0], sim::flash::kCmdSuccess);
    // The 4096 bytes are 16 units at 1 ms each, so after 5.5 ms units 0 to 4 are complete and unit
    // 5 is in progress.
    sim::run_for(sim::cycles_from_ms(5) + sim::cycles_from_ms(1) / 2);  // half-way through unit 5
    cut(GetParam());
    EXPECT_EQ(bits_set(0x78000, 5 * 256), 0u) << "units 0-4 programmed";
    const size_t torn = bits_set(0x78000 + 5 * 256, 256);
    // A unit has 2048 bits. The limits of 512 and 1536 are wider than those of the erase test, as
    // the sample is much smaller.
    EXPECT_GT(torn, 256u * 8 / 4);
    EXPECT_LT(torn, 256u * 8 * 3 / 4);
    EXPECT_EQ(bits_set(0x78000 + 6 * 256, 10 * 256), 10u * 256 * 8) << "units 6-15 still erased";

    // The sector is prepared again after the cut. Unit 6 must count as unprogrammed although the
    // interrupted copy included it.
    EXPECT_EQ(prepared_call(ram, 29, 29, {51, 0x78000 + 6 * 256, kRam, 256, kCclkKhz}).result[0],
              sim::flash::kCmdSuccess)
        << "a unit the cut never reached may be programmed";
    EXPECT_EXIT(
        {
            prepared_call(ram, 29, 29, {51, 0x78000 + 5 * 256, kRam, 256, kCclkKhz});
            exit(0);
        },
        testing::KilledBySignal(SIGABRT), "programmed twice")
        << "the torn unit was programmed, in part";
}

// Both tornado-free outcomes must hold for each kind of cut, so the two tests run three times,
// with the kind in the test's name.
INSTANTIATE_TEST_SUITE_P(Cuts, TornFlash, testing::Values(Cut::Power, Cut::Pin, Cut::Watchdog),
                         [](const testing::TestParamInfo<Cut>& info) {
                             return std::string(info.param == Cut::Power ? "power" : info.param == Cut::Pin ? "pin" : "watchdog");
                         });

}  // namespace

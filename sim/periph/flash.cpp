/*
 * Models the flash memory and the boot ROM's commands that prepare, erase, programme and check it.
 * call() runs one command; an erase or a programme only starts there, and its bytes change when
 * the scheduled complete() runs, or partly in tear() if a reset or stop() comes first. One
 * operation runs at a time, and observers hear that flash is unreadable for as long as it lasts.
 * The programmed marks, erase counts and preparation are updated at the start of an operation, not
 * at its end, so tear() has to correct the marks of units a programme never reached.
 */
#include "sim/periph/flash.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <bitset>
#include <optional>

#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/random.h"
#include "sim/core/reset.h"

namespace sim::flash {
namespace {

constexpr uint32_t kUnits = kSize / kUnit;
constexpr uint64_t kEraseCycles = cycles_from_ms(100);  // a sector, whatever its size
constexpr uint64_t kUnitCycles = cycles_from_ms(1);     // 256 bytes programmed
constexpr uint32_t kBootCodeVersion = 0x0100;           // this model's ROM: 1.0
constexpr uint32_t kSerialNumber[4] = {0x5C0A7E00u, 0x0000C0DEu, 0x26013F37u, 0x00000001u};

enum Command : uint32_t {
    kPrepare = 50,
    kCopyRamToFlash = 51,
    kErase = 52,
    kBlankCheck = 53,
    kReadPartId = 54,
    kReadBootCodeVersion = 55,
    kCompare = 56,
    kReinvokeIsp = 57,
    kReadSerialNumber = 58,
};

// An erase or a programme under way: its steps (sectors, units) are done one after the
// other, each in `step_cycles`.
struct Operation {
    bool erase = false;
    uint64_t start = 0;
    uint64_t step_cycles = 0;
    struct Step {
        uint32_t begin;
        uint32_t size;
    };
    std::vector<Step> steps;
    std::vector<uint8_t> data;  // a programme's bytes, from the first step's address on
    // Kept so that tear() can cancel the completion event.
    EventId done = 0;
    uint64_t end() const { return start + step_cycles * steps.size(); }
};

struct Flash {
    // Keeps its size for good: bytes() hands out a pointer into it, which a reallocation would
    // leave dangling.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0xFF);
    std::bitset<kUnits> programmed;  // since the unit's last erase
    std::bitset<kUnits> image;       // written by program_image()
    // Set by the prepare command, and cleared for all sectors when an operation starts or the chip
    // is reset.
    std::bitset<kSectors> prepared;
    std::array<uint32_t, kSectors> erases{};
    std::optional<Operation> operation;
    std::vector<Observer> observers;
    uint64_t started[2] = {};  // programmes, erases
    std::vector<void (*)(const OperationStart&)> watches;
};

Flash g_flash;

void changed(uint32_t begin, uint32_t end)
{
    for (const Observer& o : g_flash.observers)
        o.changed(begin, end);
}

void readable(bool yes)
{
    for (const Observer& o : g_flash.observers)
        o.readable(yes);
}

// Covers every unit the range touches, even in part: 256 bytes from 0x180 mark units 1 and 2.
void mark_programmed(uint32_t begin, uint32_t size, bool yes)
{
    for (uint32_t unit = begin / kUnit; unit < (begin + size + kUnit - 1) / kUnit; ++unit)
        g_flash.programmed[unit] = yes;
}

// Step `step` of the operation, done as far as `fraction` (1: whole): each bit it changes
// changes with that chance, drawn from `random`.
void apply(const Operation& op, size_t step, double fraction, SplitMix64& random)
{
    const Operation::Step& s = op.steps[step];
    uint8_t* at = g_flash.bytes.data() + s.begin;
    // The data is one run from the first step's address on, so a later step finds its bytes at its
    // distance from that address.
    const uint8_t* data = op.erase ? nullptr : op.data.data() + (s.begin - op.steps[0].begin);
    for (uint32_t i = 0; i < s.size; ++i) {
        // Programming can only clear bits, hence the AND: 0xF0 programmed with 0x3C becomes 0x30.
        // Only an erase brings ones back.
        const uint8_t target = op.erase ? 0xFF : static_cast<uint8_t>(at[i] & data[i]);
        uint8_t done = 0xFF;  // the bits of this byte that reach their target
        if (fraction < 1.0) {
            done = 0;
            // The upper 53 bits of the draw, scaled by 2^-53, give an even value from 0 up to but
            // not including 1. A fraction of 0 therefore changes no bit.
            for (int bit = 0; bit < 8; ++bit)
                if (static_cast<double>(random.next() >> 11) * 0x1.0p-53 < fraction)
                    done |= static_cast<uint8_t>(1u << bit);
        }
        // Bits in `done` take the target and the others keep their value: a byte of 0x30 in a torn
        // erase with `done` 0x81 becomes 0xB1.
        at[i] = static_cast<uint8_t>((at[i] & ~done) | (target & done));
    }
    changed(s.begin, s.begin + s.size);
}

void finish()
{
    // Cleared before the observers are told, so that busy() is already false when they run. It
    // also destroys the Operation, so callers must not use their reference to it afterwards.
    g_flash.operation.reset();
    readable(true);
}

void complete()
{
    Operation& op = *g_flash.operation;
    // A whole step draws no random number, so the seed has no effect.
    SplitMix64 unused(0);
    for (size_t i = 0; i < op.steps.size(); ++i)
        apply(op, i, 1.0, unused);
    finish();
}

// A reset or a power cut in the middle: the steps before are done, the one under way in part,
// the ones after not at all.
void tear()
{
    Operation& op = *g_flash.operation;
    // Left scheduled, complete() would later run on an operation that no longer exists.
    cancel(op.done);
    const uint64_t elapsed = g_clock.now - op.start;
    // Three sectors cut after 150 ms give step 1 and a fraction of 0.5: the first is erased, about
    // half of the second's bits are set where they were not, and the third is untouched. A cut
    // exactly at the end gives a step past the last one, which the loop bounds exclude.
    const size_t step = static_cast<size_t>(elapsed / op.step_cycles);
    // Seeding from the clock makes a cut at the same cycle tear the same bits in each run.
    SplitMix64 random(g_clock.now);
    for (size_t i = 0; i < op.steps.size() && i <= step; ++i)
        apply(op, i, i < step ? 1.0 : static_cast<double>(elapsed % op.step_cycles) / op.step_cycles, random);
    if (op.erase && step < op.steps.size())
        mark_programmed(op.steps[step].begin, op.steps[step].size, false);
    // copy_ram_to_flash() marked the whole range at the start. For 1024 bytes cut after 1.5 ms,
    // the last two units lose their mark, while the half-written second keeps it and needs an
    // erase before it is programmed again.
    for (size_t i = step + 1; !op.erase && i < op.steps.size(); ++i)
        mark_programmed(op.steps[i].begin, op.steps[i].size, false);  // never reached: still erased
    finish();
}

// The operation needs at least one step, as its first address is reported to the watches.
void start(Operation op)
{
    op.start = g_clock.now;
    op.done = schedule_at(op.end(), complete);
    // Filled in before the counter goes up and `op` is moved away; the + 1 makes the first
    // operation number 1.
    const OperationStart started{operations() + 1, op.erase, op.steps.front().begin, op.start, op.end()};
    ++g_flash.started[op.erase ? 1 : 0];
    g_flash.operation = std::move(op);
    readable(false);
    for (const auto watch : g_flash.watches)
        watch(started);
}

bool valid_sectors(uint32_t first, uint32_t last) { return first <= last && last < kSectors; }

bool all_prepared(uint32_t first, uint32_t last)
{
    for (uint32_t s = first; s <= last; ++s)
        if (!g_flash.prepared[s])
            return false;
    return true;
}

// The bytes [address, address + size) of flash or of the caller's RAM.
bool read_any(uint32_t address, uint8_t* out, uint32_t size, Ram& ram)
{
    // Comparing with the room left avoids an overflow of address + size. A range that runs past
    // the end of flash is passed on to the caller's RAM as a whole.
    if (address < kSize && size <= kSize - address) {
        memcpy(out, g_flash.bytes.data() + address, size);
        return true;
    }
    return ram.read(address, out, size);
}

uint32_t copy_ram_to_flash(const uint32_t command[5], Ram& ram)
{
    const uint32_t destination = command[1];
    const uint32_t source = command[2];
    const uint32_t count = command[3];
    if (destination % kUnit != 0)
        return kDstAddrError;
    if (source % 4 != 0)
        return kSrcAddrError;
    if (count != 256 && count != 512 && count != 1024 && count != 4096)
        return kCountError;
    if (destination >= kSize || count > kSize - destination)
        return kDstAddrNotMapped;
    Operation op;
    // The source is copied now, so what the firmware writes to that RAM during the programming
    // does not reach flash.
    op.data.resize(count);
    if (!ram.read(source, op.data.data(), count))
        return kSrcAddrNotMapped;
    if (!all_prepared(static_cast<uint32_t>(sector_of(destination)), static_cast<uint32_t>(sector_of(destination + count - 1))))
        return kSectorNotPrepared;
    // All units are checked before any state changes: on a fault the collected steps are dropped,
    // and neither the marks nor the preparation are touched. A count of 4096 gives 16 steps, or 16
    // ms.
    for (uint32_t at = destination; at < destination + count; at += kUnit) {
        if (g_flash.programmed[at / kUnit]) {
            raise_fault("a 256-byte unit of flash programmed twice between erases", at);
            return kCmdSuccess;
        }
        op.steps.push_back({at, kUnit});
    }
    mark_programmed(destination, count, true);
    op.step_cycles = kUnitCycles;
    // Uses up the preparation of every sector, not just those written, so the next copy or erase
    // needs a new prepare command.
    g_flash.prepared.reset();
    start(std::move(op));
    return kCmdSuccess;
}

uint32_t erase(const uint32_t command[5])
{
    const uint32_t first = command[1];
    const uint32_t last = command[2];
    if (!valid_sectors(first, last))
        return kInvalidSector;
    if (!all_prepared(first, last))
        return kSectorNotPrepared;
    Operation op;
    op.erase = true;
    op.step_cycles = kEraseCycles;
    for (uint32_t s = first; s <= last; ++s) {
        const int sector = static_cast<int>(s);
        op.steps.push_back({sector_base(sector), sector_size(sector)});
        mark_programmed(sector_base(sector), sector_size(sector), false);
        // Counted as the erase starts, so one that is cut short counts too.
        ++g_flash.erases[s];
    }
    g_flash.prepared.reset();
    start(std::move(op));
    return kCmdSuccess;
}

uint32_t blank_check(const uint32_t command[5], uint32_t result[5])
{
    const uint32_t first = command[1];
    const uint32_t last = command[2];
    if (!valid_sectors(first, last))
        return kInvalidSector;
    const uint32_t begin = sector_base(static_cast<int>(first));
    const uint32_t end = sector_base(static_cast<int>(last)) + sector_size(static_cast<int>(last));
    for (uint32_t at = begin; at < end; at += 4) {
        uint32_t word;
        memcpy(&word, g_flash.bytes.data() + at, 4);
        if (word != 0xFFFFFFFFu) {
            // The offset is from the start of the first sector asked for, not from address 0.
            result[1] = at - begin;
            result[2] = word;
            return kSectorNotBlank;
        }
    }
    return kCmdSuccess;
}

// Either side may lie in flash or in RAM. On a mismatch, result[1] is the offset of the first
// differing word from the start of both ranges.
uint32_t compare(const uint32_t command[5], uint32_t result[5], Ram& ram)
{
    const uint32_t destination = command[1];
    const uint32_t source = command[2];
    const uint32_t count = command[3];
    if (destination % 4 != 0)
        return kDstAddrError;
    if (source % 4 != 0)
        return kSrcAddrError;
    if (count % 4 != 0)
        return kCountError;
    std::vector<uint8_t> a(count);
    std::vector<uint8_t> b(count);
    if (!read_any(destination, a.data(), count, ram))
        return kDstAddrNotMapped;
    if (!read_any(source, b.data(), count, ram))
        return kSrcAddrNotMapped;
    for (uint32_t at = 0; at < count; at += 4)
        if (memcmp(a.data() + at, b.data() + at, 4) != 0) {
            result[1] = at;
            return kCompareError;
        }
    return kCmdSuccess;
}

uint32_t execute(const uint32_t command[5], uint32_t result[5], Ram& ram)
{
    // Even commands that only read are refused while an operation runs.
    if (g_flash.operation)
        return kBusy;
    switch (command[0]) {
    case kPrepare:
        if (!valid_sectors(command[1], command[2]))
            return kInvalidSector;
        // Adds to the sectors already prepared, so several prepare commands can build up a set.
        for (uint32_t s = command[1]; s <= command[2]; ++s)
            g_flash.prepared[s] = true;
        return kCmdSuccess;
    case kCopyRamToFlash: return copy_ram_to_flash(command, ram);
    case kErase: return erase(command);
    case kBlankCheck: return blank_check(command, result);
    case kReadPartId: result[1] = kPartId; return kCmdSuccess;
    case kReadBootCodeVersion: result[1] = kBootCodeVersion; return kCmdSuccess;
    case kCompare: return compare(command, result, ram);
    case kReinvokeIsp:
        raise_fault("the firmware reinvoked the boot ROM's ISP (IAP command 57), which the board does not model");
        return kCmdSuccess;
    case kReadSerialNumber:
        // The four words fill result[1] to result[4], the whole space after the status.
        std::copy(std::begin(kSerialNumber), std::end(kSerialNumber), result + 1);
        return kCmdSuccess;
    default: return kInvalidCommand;
    }
}

}  // namespace

// Writes through this pointer bypass the programmed marks and the observers.
uint8_t* bytes() { return g_flash.bytes.data(); }

// Loads an image at once, taking no emulated time. Bytes are replaced rather than ANDed, so no
// erase is needed first; an image that does not fit is ignored whole.
void program_image(uint32_t address, const uint8_t* data, size_t size)
{
    if (address >= kSize || size > kSize - address)
        return;
    memcpy(g_flash.bytes.data() + address, data, size);
    mark_programmed(address, static_cast<uint32_t>(size), true);
    for (uint32_t unit = address / kUnit; unit < (address + size + kUnit - 1) / kUnit; ++unit)
        g_flash.image[unit] = true;
    changed(address, static_cast<uint32_t>(address + size));
}

void restore(const std::vector<uint8_t>& contents)
{
    if (contents.size() != kSize)
        return;
    std::copy(contents.begin(), contents.end(), g_flash.bytes.begin());  // the engines map these bytes
    // The marks are worked out from the contents: a unit of nothing but 0xFF counts as erased,
    // even if it had been programmed with those bytes. The image marks stay as they are.
    for (uint32_t unit = 0; unit < kUnits; ++unit)
        g_flash.programmed[unit] = !std::all_of(contents.begin() + unit * kUnit, contents.begin() + (unit + 1) * kUnit,
                                                [](uint8_t b) { return b == 0xFF; });
    changed(0, kSize);
}

// Gives the lowest differing address within the units program_image() wrote, and in unit 0 in any
// case. It compares with the current bytes, so it belongs before restore(), after which nothing
// differs. Contents of the wrong size skip the loop and report no difference.
std::optional<uint32_t> differs_from_image(const std::vector<uint8_t>& contents)
{
    for (uint32_t unit = 0; unit < kUnits && contents.size() == kSize; ++unit) {
        if (unit != 0 && !g_flash.image[unit])
            continue;
        for (uint32_t at = unit * kUnit; at < (unit + 1) * kUnit; ++at)
            if (contents[at] != g_flash.bytes[at])
                return at;
    }
    return std::nullopt;
}

void stop()
{
    if (g_flash.operation)
        tear();
}

void observe(const Observer& observer) { g_flash.observers.push_back(observer); }

bool busy() { return g_flash.operation.has_value(); }

std::string entry_fault(int exception)
{
    // With the vector table outside flash, an exception can be taken during an operation, so there
    // is nothing to report.
    if (!g_flash.operation || cpu::vector_table() >= kSize)
        return "";
    return std::string(cpu::exception_name(exception)) + " (exception " + std::to_string(exception) +
           ") taken while flash is being " + (g_flash.operation->erase ? "erased" : "programmed") +
           ": the vector table lies in flash";
}
uint64_t busy_until() { return g_flash.operation ? g_flash.operation->end() : 0; }

// Returns the cycles until the running operation ends: 200 ms worth for a new erase of two
// sectors, the time left when the answer is kBusy, and 0 when none runs. `command` and `result`
// must be separate arrays, because the results are cleared before the command is read.
uint64_t call(const uint32_t command[5], uint32_t result[5], Ram& ram)
{
    for (int i = 1; i < 5; ++i)
        result[i] = 0;
    result[0] = execute(command, result, ram);
    return g_flash.operation ? g_flash.operation->end() - g_clock.now : 0;
}

std::array<uint32_t, kSectors> erase_counts() { return g_flash.erases; }

std::string erase_report()
{
    std::string out;
    for (int s = 0; s < kSectors; ++s) {
        if (!g_flash.erases[s])
            continue;
        char line[120];
        snprintf(line, sizeof line, "flash sector %2d (0x%05X, %2u KiB): erased %u time%s\n", s,
                 static_cast<unsigned>(sector_base(s)), static_cast<unsigned>(sector_size(s) / 1024),
                 static_cast<unsigned>(g_flash.erases[s]), g_flash.erases[s] == 1 ? "" : "s");
        out += line;
    }
    return out.empty() ? "flash: no sector erased\n" : out;
}

void watch_operations(void (*watch)(const OperationStart& operation)) { g_flash.watches.push_back(watch); }

uint64_t operations() { return g_flash.started[0] + g_flash.started[1]; }

std::string operation_report()
{
    const auto programmes = static_cast<unsigned long long>(g_flash.started[0]);
    const auto erases = static_cast<unsigned long long>(g_flash.started[1]);
    char line[120];
    snprintf(line, sizeof line, "flash: %llu operation%s, %llu erase%s and %llu programme%s\n", erases + programmes,
             erases + programmes == 1 ? "" : "s", erases, erases == 1 ? "" : "s", programmes, programmes == 1 ? "" : "s");
    return line;
}

void install()
{
    // A reset tears the operation under way and forgets the preparation; the bytes, marks and
    // erase counts live on.
    reset::on_reset([](reset::Cause) {
        if (g_flash.operation)
            tear();
        g_flash.prepared.reset();
    });
}

}  // namespace sim::flash

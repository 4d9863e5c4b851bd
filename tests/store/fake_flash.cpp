/*
 * Keeps the flash as an array of bytes plus a state for each unit, and answers the store's port
 * calls from the two. An erase or a programme goes through fails(), which numbers the step and
 * lets it pass, fails it, or tears it and throws PowerCut. The states are kept apart from the
 * bytes because a unit can read blank and still be unfit to programme. Everything sits in one
 * global that reset() rebuilds, so a test calls reset() before it loads contents or arms a cut or
 * a failure.
 */
#include "fake_flash.h"

#include <string.h>

#include "flash_port.h"

namespace fake_flash {

namespace {

// What a unit may take: a programme only when it is erased and untouched since.
enum class Unit : uint8_t { kErased, kProgrammed, kTornErase };

struct Flash {
    Geometry geometry{};
    std::vector<uint8_t> bytes;
    std::vector<Unit> units;
    std::vector<uint32_t> erases;
    std::vector<std::string> violations;
    uint64_t steps = 0;
    bool cutArmed = false;
    uint64_t cutStep = 0;
    double cutDone = 0.0;
    Random cutRandom{0};
    bool failureArmed = false;
    uint64_t failedStep = 0;
    Failure failure = Failure::kRefused;
};

Flash flash;

uint32_t unitsPerSector() { return flash.geometry.sectorBytes / FLASH_UNIT_BYTES; }

size_t offsetOf(uint32_t sector, uint32_t unit)
{
    return static_cast<size_t>(sector) * flash.geometry.sectorBytes + static_cast<size_t>(unit) * FLASH_UNIT_BYTES;
}

// Starts a step; returns whether the flash fails it. At the cut, `change(bit)` is applied
// to a seeded part of the bits and the power goes.
template <typename Change>
bool fails(size_t offset, size_t size, Change change)
{
    // The step takes its number before the count rises, so a cut set at steps() hits the very next
    // operation.
    const uint64_t step = flash.steps++;
    if (flash.cutArmed && step == flash.cutStep) {
        // Disarmed before the throw, so that later steps run without this cut.
        flash.cutArmed = false;
        // Each bit takes one draw, whether or not the operation would change it. A `done` of 0.0
        // changes nothing, as unit() is never below 0; 1.0 applies the whole change.
        for (size_t i = offset; i < offset + size; ++i)
            for (int bit = 0; bit < 8; ++bit)
                if (flash.cutRandom.unit() < flash.cutDone)
                    change(i, static_cast<uint8_t>(1u << bit));
        throw PowerCut{};
    }
    return flash.failureArmed && step == flash.failedStep;
}

}  // namespace

uint64_t Random::next()
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t Random::below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

// The top 53 bits over 2^53 fit a double exactly, so the largest result is still below 1.
double Random::unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

void reset(Geometry geometry)
{
    flash = Flash{};
    flash.geometry = geometry;
    flash.bytes.assign(static_cast<size_t>(geometry.sectors) * geometry.sectorBytes, 0xFFu);
    // unitsPerSector() reads the stored geometry, so that is set first.
    flash.units.assign(static_cast<size_t>(geometry.sectors) * unitsPerSector(), Unit::kErased);
    flash.erases.assign(geometry.sectors, 0u);
}

void cutAt(uint64_t step, double done, uint64_t seed)
{
    flash.cutArmed = true;
    flash.cutStep = step;
    flash.cutDone = done;
    flash.cutRandom = Random{seed};
}

void noCut() { flash.cutArmed = false; }

void failAt(uint64_t step, Failure failure)
{
    flash.failureArmed = true;
    flash.failedStep = step;
    flash.failure = failure;
}

uint64_t steps() { return flash.steps; }

uint32_t erases(uint32_t sector) { return flash.erases.at(sector); }

const std::vector<std::string>& violations() { return flash.violations; }

const std::vector<uint8_t>& bytes() { return flash.bytes; }

void load(const std::vector<uint8_t>& contents)
{
    // The loop below reads every unit of the geometry, so `contents` must cover it all. Steps,
    // erase counts and violations carry on from before.
    flash.bytes = contents;
    for (size_t u = 0; u < flash.units.size(); ++u) {
        const uint8_t* unit = flash.bytes.data() + u * FLASH_UNIT_BYTES;
        bool blank = true;
        for (size_t i = 0; i < FLASH_UNIT_BYTES; ++i)
            blank = blank && unit[i] == 0xFFu;
        flash.units[u] = blank ? Unit::kErased : Unit::kProgrammed;
    }
}

}  // namespace fake_flash

using fake_flash::flash;
using fake_flash::Unit;

uint32_t flashPortSectorCount(void) { return flash.geometry.sectors; }

uint32_t flashPortSectorBytes(void) { return flash.geometry.sectorBytes; }

const uint8_t* flashPortUnit(uint32_t sector, uint32_t unit)
{
    return flash.bytes.data() + fake_flash::offsetOf(sector, unit);
}

uint8_t flashPortErase(uint32_t sector)
{
    const size_t offset = fake_flash::offsetOf(sector, 0);
    const size_t units = fake_flash::unitsPerSector();
    Unit* state = flash.units.data() + static_cast<size_t>(sector) * units;
    try {
        // Either kind of failure makes an erase do nothing: the bytes, the unit states and the
        // erase count stay as they were.
        if (fake_flash::fails(offset, flash.geometry.sectorBytes,
                              [](size_t i, uint8_t bit) { flash.bytes[i] = static_cast<uint8_t>(flash.bytes[i] | bit); }))
            return 0;
    } catch (const fake_flash::PowerCut&) {
        // The whole sector is marked, even units whose bytes all read 0xFF, until an erase
        // completes.
        for (size_t u = 0; u < units; ++u)
            state[u] = Unit::kTornErase;
        throw;
    }
    memset(flash.bytes.data() + offset, 0xFF, flash.geometry.sectorBytes);
    for (size_t u = 0; u < units; ++u)
        state[u] = Unit::kErased;
    ++flash.erases[sector];
    return 1;
}

uint8_t flashPortProgram(uint32_t sector, uint32_t unit, const uint32_t* words)
{
    const size_t offset = fake_flash::offsetOf(sector, unit);
    Unit& state = flash.units[static_cast<size_t>(sector) * fake_flash::unitsPerSector() + unit];
    const std::string where = "unit " + std::to_string(unit) + " of sector " + std::to_string(sector);
    if (state == Unit::kProgrammed)
        flash.violations.push_back(where + " programmed twice between erases");
    else if (state == Unit::kTornErase)
        flash.violations.push_back(where + " programmed after a cut erase, not erased since");
    // Marked before the step runs, so a programme that is cut or refused uses up its unit too,
    // even with no bit changed.
    state = Unit::kProgrammed;
    uint8_t data[FLASH_UNIT_BYTES];
    memcpy(data, words, sizeof data);
    // A programme clears the bits that are 0 in the data, and only those.
    const bool failed = fake_flash::fails(offset, FLASH_UNIT_BYTES, [&](size_t i, uint8_t bit) {
        if (!(data[i - offset] & bit))
            flash.bytes[i] = static_cast<uint8_t>(flash.bytes[i] & ~bit);
    });
    if (failed && flash.failure == fake_flash::Failure::kRefused)
        return 0;
    for (size_t i = 0; i < FLASH_UNIT_BYTES; ++i)
        flash.bytes[offset + i] &= data[i];
    if (failed) {
        // Worn: the first bit it had to clear stays set.
        size_t i = 0;
        // Data that is all 0xFF has no bit to clear, so `i` reaches the end and nothing is spoilt.
        while (i < FLASH_UNIT_BYTES && data[i] == 0xFFu)
            ++i;
        if (i < FLASH_UNIT_BYTES) {
            // Picks the lowest such bit: data 0xF3 gives toClear 0x0C, and 0x0C & -0x0C is 0x04.
            const uint8_t toClear = static_cast<uint8_t>(~data[i]);
            flash.bytes[offset + i] |= static_cast<uint8_t>(toClear & (0u - toClear));
        }
    }
    // A worn programme returns 1 as well, so only reading the unit back shows the bit that stayed
    // set.
    return 1;
}

// A model of the chip's flash behind the record store's port (flash_port.h), with its rules
// checked and its power cut at any step.
//
// Erased bytes read 0xFF and a programme only clears bits. A unit programmed twice between
// erases, or programmed in a sector whose erase a cut left unfinished, is a violation the
// tests fail on, even when the first programme changed no bit. A cut is set at a step (each
// erase and each programme is one): that operation is left torn, `done` of the bits it was
// to change changed (each one drawn from a seeded generator), and PowerCut is thrown, so
// nothing runs after it until the test starts the store again.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fake_flash {

struct Geometry {
    uint32_t sectors;
    uint32_t sectorBytes;
};

struct PowerCut {};

// Blank flash of this shape; no cut, no refusal, no violation, counts at 0.
void reset(Geometry geometry);

// Cuts the power when step `step` (counted from the reset) begins.
void cutAt(uint64_t step, double done, uint64_t seed);
void noCut();
// How the flash fails a step: it refuses it (an erase does nothing, a programme changes
// nothing), or, worn, takes a programme and leaves one of the bits it was to clear set.
enum class Failure { kRefused, kWorn };
void failAt(uint64_t step, Failure failure);

// Steps so far, and erases of one sector.
uint64_t steps();
uint32_t erases(uint32_t sector);

// What broke the chip's rules so far, one line each.
const std::vector<std::string>& violations();

// The bytes as they are; and flash filled with `contents` (its size), as a programmer or an
// earlier life left it: every unit that is not blank counts as programmed.
const std::vector<uint8_t>& bytes();
void load(const std::vector<uint8_t>& contents);

// A deterministic generator for tests: splitmix64.
struct Random {
    uint64_t state;
    uint64_t next();
    uint32_t below(uint32_t bound);
    double unit();  // in [0, 1)
};

}  // namespace fake_flash

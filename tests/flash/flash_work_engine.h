// The program of tests/flash/flash_work.cpp on one engine, for flash_work_test.cpp: its boot
// and its memory. Native: the program linked into the test (flash_work_native.cpp); emulated:
// its board image (tests/emu/flash_work_emulated.cpp).
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace flash_work {

// Powers the board up and boots the program; sim::run_until() then runs it. False, with
// `error`, when it cannot.
bool boot(std::string& error);

// The word `index` of the program's variable `symbol` as the program sees it now.
uint32_t word(const char* symbol, uint32_t index = 0);
// Its byte `index`.
uint8_t byte(const char* symbol, uint32_t index);

// The longest stretches, in cycles, that PRIMASK and BASEPRI held interrupts off since the
// last call; the measure starts again. Empty on an engine that does not time the masks.
struct Masks {
    uint64_t primask, basepri;
};
std::optional<Masks> masks_since_last();

}  // namespace flash_work

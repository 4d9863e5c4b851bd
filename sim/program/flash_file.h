// corvane-sim --flash FILE: the board's flash kept in a file between runs, so that each run
// meets the board the last one left. The file is the flash's 512 KiB, byte for byte, as a
// flash programmer would read them back.
#pragma once

#include <stdint.h>

#include <string>

namespace sim::program {

// Once the firmware is on the board, before it runs: the flash as FILE holds it. An absent
// FILE leaves the image alone. Returns an empty text, or why FILE is refused (its size, or
// another image in it) or cannot be read.
std::string load_flash(const std::string& path);

// After the run: the flash into FILE (an erase or a programme still under way stops there,
// torn). Returns an empty text, or why FILE cannot be written.
std::string save_flash(const std::string& path);

// The flash's kSize bytes as they stood at some moment into FILE; as save_flash.
std::string write_flash(const std::string& path, const uint8_t* bytes);

}  // namespace sim::program

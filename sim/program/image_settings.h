// corvane-sim --image FILE.elf: a board image built from other settings than this program
// joins no network of its board and mails no relay of it. Each build's settings header
// holds a digest, one short hash per setting and no value (tools/settings_header.py); the
// board image carries it as a text, which is found among the file's bytes.
#pragma once

#include <string>
#include <string_view>

namespace sim::program {

// Empty when the image's settings are this program's, or when the file holds no digest
// (a test program, not the firmware) or cannot be read (the engine says so); else why it
// is refused, naming each setting that differs.
std::string image_settings_mismatch(const std::string& path);

// The same for an image's bytes and a program's digest.
std::string settings_mismatch(std::string_view image, std::string_view own_digest);

}  // namespace sim::program

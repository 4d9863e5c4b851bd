/*
 * Moves the whole flash between the simulated board and a file. load_flash restores the flash only
 * once the file's size and contents have passed, so a refused file changes nothing on the board.
 * save_flash writes the board's own bytes through write_flash, which takes any buffer of kSize
 * bytes.
 */
#include "sim/program/flash_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "sim/periph/flash.h"

namespace sim::program {

std::string load_flash(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return "";  // a board whose flash holds the image alone
        return strerror(errno);
    }
    const std::vector<uint8_t> contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return "cannot be read";
    if (contents.size() != flash::kSize)
        return "holds " + std::to_string(contents.size()) + " bytes, not the " + std::to_string(flash::kSize) +
               " of the board's flash";
    if (const auto at = flash::differs_from_image(contents)) {
        char where[16];
        snprintf(where, sizeof where, "0x%08X", static_cast<unsigned>(*at));
        return std::string("holds another image: it differs at ") + where + " from what this run's firmware puts in flash";
    }
    flash::restore(contents);
    return "";
}

std::string save_flash(const std::string& path)
{
    // Comes before the bytes are read, so that the file holds the flash as the stop left it.
    flash::stop();
    return write_flash(path, flash::bytes());
}

std::string write_flash(const std::string& path, const uint8_t* bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), flash::kSize);
    // Pushes out the buffered bytes now, so that a failed write shows in the stream state tested
    // next.
    out.flush();
    return out ? "" : "cannot be written";
}

}  // namespace sim::program

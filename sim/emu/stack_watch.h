// Stack high-water of the board image, read from memory: SRAM holds a known pattern from
// power-up on (the main stack is never cleared), and each task's stack is filled with it
// when the kernel creates the task; at the end of a run, the deepest word that no longer
// holds the pattern gives each stack's deepest use.
//
// The engine tells it of two kernel calls as they start: xTaskGenericCreate (the task's
// name and stack depth in words) and pxPortInitialiseStack (the top of that stack). The
// bounds it learns so are also the engine's stack guards; the pattern is written only when
// the deepest use is measured.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim/emu/elf_image.h"

namespace sim::emu {

constexpr uint32_t kStackPattern = 0xA5A5A5A5u;

class StackWatch {
public:
    void start(const ElfImage& image, uint8_t* sram, uint32_t sram_base, uint32_t sram_size,
               const uint8_t* flash, uint32_t flash_size, bool fill);
    // The entry addresses of the two kernel calls (none when the image has no kernel).
    std::vector<uint32_t> creation_points() const;
    // One of them starts, with its first three arguments.
    void creation_call(uint32_t address, uint32_t r0, uint32_t r1, uint32_t r2);
    // The chip was reset: its tasks will be created again. After a power-up, whose pattern
    // is another one, the main stack is filled with the watch's pattern again.
    void restart(bool power_up);

    struct Use {
        std::string name;
        uint32_t size_bytes;
        uint32_t deepest_bytes;
        bool overflowed;  // no word at its bottom holds the pattern any more
    };
    std::vector<Use> uses() const;
    std::string report() const;

    struct Stack {
        std::string name;
        uint32_t low;     // first word watched
        uint32_t high;    // one past the last word
        uint32_t size;    // what the stack was given, in bytes
        uint32_t bottom;  // its lowest word (the buffer's first, 8-byte aligned as the heap gives it)
    };
    // The main stack first (when the image names it), then the tasks as created.
    const std::vector<Stack>& stacks() const { return stacks_; }
    bool is_main(size_t index) const { return has_main_ && index == 0; }

private:
    uint32_t* word(uint32_t address) const;
    std::string string_at(uint32_t address) const;

    uint8_t* sram_ = nullptr;
    uint32_t sram_base_ = 0;
    uint32_t sram_size_ = 0;
    const uint8_t* flash_ = nullptr;
    uint32_t flash_size_ = 0;
    uint32_t create_at_ = 0;
    uint32_t initialise_at_ = 0;
    std::string pending_name_;
    uint32_t pending_depth_ = 0;
    std::vector<Stack> stacks_;  // the main stack first, then the tasks as created
    bool has_main_ = false;
    bool fill_ = false;
};

}  // namespace sim::emu

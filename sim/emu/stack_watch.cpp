/*
 * Finds where the main stack and the task stacks lie, then measures their deepest use by looking
 * for the lowest word that lost the fill pattern. start() takes the main stack and two kernel
 * entry addresses from the image's symbols. creation_call() adds a task's stack in two stages,
 * keeping the name and depth from the first call until the second brings the top. uses() scans
 * memory afresh each time, and restart() drops the tasks but keeps the main stack.
 */
#include "sim/emu/stack_watch.h"

#include <stdio.h>
#include <string.h>

namespace sim::emu {

void StackWatch::start(const ElfImage& image, uint8_t* sram, uint32_t sram_base, uint32_t sram_size,
                       const uint8_t* flash, uint32_t flash_size, bool fill)
{
    fill_ = fill;
    sram_ = sram;
    sram_base_ = sram_base;
    sram_size_ = sram_size;
    flash_ = flash;
    flash_size_ = flash_size;
    const auto top = image.value_of("_vStackTop");
    const auto size = image.value_of("__main_stack_size");
    // A size above the top would make the subtraction below wrap, so such an image counts as
    // having no main stack.
    has_main_ = top && size && *size <= *top;
    if (has_main_)
        stacks_.push_back({"main stack", *top - *size, *top, *size, *top - *size});
    if (const auto create = image.find("xTaskGenericCreate"))
        create_at_ = create->address;
    if (const auto initialise = image.find("pxPortInitialiseStack"))
        initialise_at_ = initialise->address;
}

std::vector<uint32_t> StackWatch::creation_points() const
{
    if (!create_at_ || !initialise_at_)
        return {};
    return {create_at_, initialise_at_};
}

uint32_t* StackWatch::word(uint32_t address) const
{
    // The subtraction is unsigned: an address below SRAM wraps to a huge offset and fails the same
    // comparison.
    if (address % 4 != 0 || address - sram_base_ > sram_size_ - 4)
        return nullptr;
    return reinterpret_cast<uint32_t*>(sram_ + (address - sram_base_));
}

std::string StackWatch::string_at(uint32_t address) const
{
    std::string out;
    // An address in neither memory reads as 0, which ends the string; 32 characters is the limit.
    for (uint32_t at = address; out.size() < 32; ++at) {
        char c = 0;
        if (at < flash_size_)
            c = static_cast<char>(flash_[at]);
        else if (at - sram_base_ < sram_size_)
            c = static_cast<char>(sram_[at - sram_base_]);
        if (c == 0)
            break;
        out += c;
    }
    return out;
}

void StackWatch::creation_call(uint32_t address, uint32_t r0, uint32_t r1, uint32_t r2)
{
    if (address == create_at_) {
        pending_name_ = string_at(r1);
        pending_depth_ = r2;
        return;
    }
    if (address != initialise_at_ || pending_depth_ == 0)
        return;
    // The kernel aligns the top down from the stack's last word by at most one word; the
    // word below the lowest one counted may be the heap's, so it is left alone.
    const uint32_t top = r0;
    // With a buffer at 0x10000000 and 127 words, top is 0x100001F8; low lies 125 words down at
    // 0x10000004, and bottom becomes 0x10000000 because low is not a multiple of 8.
    const uint32_t low = top - (pending_depth_ - 2) * 4;
    if (fill_)
        for (uint32_t at = low; at <= top; at += 4)
            if (uint32_t* w = word(at))
                *w = kStackPattern;
    stacks_.push_back({pending_name_, low, top + 4, pending_depth_ * 4, low % 8 ? low - 4 : low});
    pending_depth_ = 0;
}

void StackWatch::restart(bool power_up)
{
    if (!has_main_) {
        stacks_.clear();
        return;
    }
    stacks_.resize(1);
    if (power_up && fill_)
        for (uint32_t at = stacks_[0].low; at < stacks_[0].high; at += 4)
            if (uint32_t* w = word(at))
                *w = kStackPattern;
}

std::vector<StackWatch::Use> StackWatch::uses() const
{
    std::vector<Use> out;
    for (const Stack& s : stacks_) {
        uint32_t deepest = s.high;
        // The scan goes upwards, so the first changed word is the deepest; an untouched stack
        // leaves deepest at high, a use of 0 bytes.
        for (uint32_t at = s.low; at < s.high; at += 4) {
            const uint32_t* w = word(at);
            if (w && *w != kStackPattern) {
                deepest = at;
                break;
            }
        }
        out.push_back({s.name, s.size, s.high - deepest, deepest == s.low});
    }
    return out;
}

std::string StackWatch::report() const
{
    std::string out;
    for (const Use& u : uses()) {
        char line[160];
        snprintf(line, sizeof line, "stack %-18s %5u of %5u bytes used (%.0f %%)%s\n", (u.name + ":").c_str(),
                 static_cast<unsigned>(u.deepest_bytes), static_cast<unsigned>(u.size_bytes),
                 100.0 * u.deepest_bytes / (u.size_bytes ? u.size_bytes : 1),
                 u.overflowed ? ", reached its bottom: it may have overflowed" : "");
        out += line;
    }
    return out;
}

}  // namespace sim::emu

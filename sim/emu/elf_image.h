// A board image as the emulated engine loads it: the loadable segments of a 32-bit
// little-endian ARM ELF (placed at their load addresses, as a flash programmer writes
// them) and its symbols, for naming addresses in reports.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace sim::emu {

struct Segment {
    uint32_t load_address;  // where the bytes go (flash for code, constants and .data's image)
    std::vector<uint8_t> bytes;
};

struct Symbol {
    uint32_t address;  // Thumb bit cleared for functions
    uint32_t size;
    bool function;
    std::string name;  // demangled
};

class ElfImage {
public:
    // Reads `path`; false with `error` set when it is no such image.
    bool load(const std::string& path, std::string& error);

    const std::vector<Segment>& segments() const { return segments_; }

    // "name+0x12" for the symbol that holds `address`, else the address in hex.
    std::string describe(uint32_t address) const;
    std::optional<Symbol> symbol_at(uint32_t address) const;
    // A symbol by its demangled name, or by the start of it up to '(' ("main" finds main).
    std::optional<Symbol> find(const std::string& name) const;
    // The value of any named symbol, linker-script symbols included ("_vStackTop").
    std::optional<uint32_t> value_of(const std::string& name) const;

private:
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;  // functions and objects, sorted by address
    std::vector<std::pair<std::string, uint32_t>> values_;  // every named symbol, as written
};

}  // namespace sim::emu

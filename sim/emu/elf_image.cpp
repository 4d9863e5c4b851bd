/*
 * Reads a 32-bit little-endian ARM executable into loadable segments and symbol lists, then
 * answers look-ups by address or name. load() must come first: it sorts symbols_ by address, which
 * the binary search in symbol_at() needs, and describe() builds on that search. A bad header or
 * segment fails the load with a message, while symbols that cannot be read are left out, so a load
 * can succeed without them.
 */
#include "sim/emu/elf_image.h"

#include <cxxabi.h>
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace sim::emu {
namespace {

// A name that does not demangle, such as a plain C one, comes back as it is; _ZN3sim4bootEv
// becomes sim::boot(). The demangler allocates its result with malloc, hence the free().
std::string demangle(const char* name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && plain ? plain : name;
    free(plain);
    return out;
}

template <typename T>
bool read_at(const std::vector<uint8_t>& file, uint64_t offset, T& out)
{
    // Subtracting only after the first test keeps a huge offset from wrapping. In a 100-byte file,
    // a 32-byte header at offset 90 fails because 10 < 32.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

}  // namespace

bool ElfImage::load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf32_Ehdr eh;
    if (!read_at(file, 0, eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        error = path + " is not an ELF file";
        return false;
    }
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM ||
        eh.e_type != ET_EXEC) {
        error = path + " is not a 32-bit little-endian ARM executable";
        return false;
    }
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        if (!read_at(file, uint64_t{eh.e_phoff} + uint64_t{i} * eh.e_phentsize, ph)) {
            error = path + ": program headers cut short";
            return false;
        }
        // A segment with no bytes in the file, such as zero-initialised data alone, has nothing to
        // copy.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0)
            continue;
        if (uint64_t{ph.p_offset} + ph.p_filesz > file.size()) {
            error = path + ": a segment lies outside the file";
            return false;
        }
        // The physical address says where the bytes are loaded; for initialised data it can differ
        // from the address the program uses at run time.
        Segment segment{ph.p_paddr, {}};
        segment.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        segments_.push_back(std::move(segment));
    }
    if (segments_.empty()) {
        error = path + " has nothing to load";
        return false;
    }
    // Symbols: the first SYMTAB section and its string table.
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        if (!read_at(file, uint64_t{eh.e_shoff} + uint64_t{i} * eh.e_shentsize, sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf32_Shdr strings;
        // In a symbol table's header, sh_link is the section index of its string table.
        if (!read_at(file, uint64_t{eh.e_shoff} + uint64_t{sh.sh_link} * eh.e_shentsize, strings))
            break;
        for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            if (!read_at(file, uint64_t{sh.sh_offset} + off, sym))
                break;
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || sym.st_name >= strings.sh_size ||
                uint64_t{strings.sh_offset} + strings.sh_size > file.size())
                continue;
            const char* name = reinterpret_cast<const char*>(file.data() + strings.sh_offset + sym.st_name);
            // The name must end inside the string table, or building a string from it would read
            // past the table.
            if (memchr(name, 0, strings.sh_size - sym.st_name) == nullptr)
                continue;
            // Kept under the raw name with the value unchanged, before the type filter, so untyped
            // symbols such as linker labels can be found by value_of() too.
            values_.emplace_back(name, sym.st_value);
            if (type != STT_FUNC && type != STT_OBJECT)
                continue;
            const bool function = type == STT_FUNC;
            // Bit 0 of a function's value marks Thumb code; cleared, 0x101 becomes the instruction
            // address 0x100.
            symbols_.push_back({function ? sym.st_value & ~1u : sym.st_value, sym.st_size, function, demangle(name)});
        }
        break;
    }
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return true;
}

std::optional<Symbol> ElfImage::symbol_at(uint32_t address) const
{
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    while (it != symbols_.begin()) {
        --it;
        // A nearer symbol may end before the address while an earlier, longer one covers it: with
        // 0x100 size 0x40 and 0x110 size 4, address 0x120 passes the second and finds the first.
        // Size 0 counts as 1, so such a symbol matches its own address alone.
        if (address - it->address < std::max<uint32_t>(it->size, 1))
            return *it;
        // Ends the walk once a symbol starts more than 64 KiB below, so an address in a wide gap
        // does not scan the whole table.
        if (address - it->address > 0x10000)
            break;
    }
    return std::nullopt;
}

std::string ElfImage::describe(uint32_t address) const
{
    char text[32];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(address));
    const auto symbol = symbol_at(address);
    if (!symbol)
        return text;
    char offset[16];
    snprintf(offset, sizeof offset, "+0x%X", static_cast<unsigned>(address - symbol->address));
    return std::string(text) + " " + symbol->name + offset;
}

std::optional<Symbol> ElfImage::find(const std::string& name) const
{
    // A demangled function matches without its parameter list: "sim::boot" finds "sim::boot()" but
    // not "sim::boot_executor(...)". Among overloads, the one earliest in the sorted list wins.
    for (const Symbol& s : symbols_)
        if (s.name == name || (s.name.starts_with(name) && s.name.size() > name.size() && s.name[name.size()] == '('))
            return s;
    return std::nullopt;
}

// Needs the name as the file spells it, mangled for C++, and returns a function's value with its
// Thumb bit still set.
std::optional<uint32_t> ElfImage::value_of(const std::string& name) const
{
    for (const auto& [symbol, value] : values_)
        if (symbol == name)
            return value;
    return std::nullopt;
}

}  // namespace sim::emu

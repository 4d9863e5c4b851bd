#include "sim/core/host_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// Present in sanitizer builds: symbolises with file and line.
extern "C" __attribute__((weak)) void __sanitizer_symbolize_pc(void* pc, const char* format, char* out,
                                                                size_t out_size);

namespace sim {
namespace {

constexpr int kFrames = 48;

// The program's own function symbols, read from its ELF file once a report needs them: the
// build without the sanitizers has no symboliser, and most of the firmware's functions are
// local ones that the dynamic symbol table leaves out.
class ProgramSymbols {
public:
    // The function holding `address` (an address of this run), or null.
    const char* name_of(uintptr_t address)
    {
        load();
        const uintptr_t at = address - bias_;
        auto it = std::upper_bound(symbols_.begin(), symbols_.end(), at,
                                   [](uintptr_t a, const Entry& e) { return a < e.begin; });
        if (it == symbols_.begin())
            return nullptr;
        --it;
        if (at >= it->begin + std::max<uint64_t>(it->size, 1))
            return nullptr;
        offset_ = at - it->begin;
        return it->name;
    }
    uintptr_t offset() const { return offset_; }

private:
    struct Entry {
        uintptr_t begin;
        uint64_t size;
        const char* name;  // in the mapped file, which stays mapped
    };

    void load()
    {
        if (loaded_)
            return;
        loaded_ = true;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* bias) {
                *static_cast<uintptr_t*>(bias) = info->dlpi_addr;
                return 1;  // the first object is the program itself
            },
            &bias_);
        const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
            if (fd >= 0)
                close(fd);
            return;
        }
        void* const mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED)
            return;
        const auto* file = static_cast<const unsigned char*>(mapped);
        const auto size = static_cast<uint64_t>(st.st_size);
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file);
        if (header->e_shoff == 0 || header->e_shoff + uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > size)
            return;
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header->e_shoff);
        for (unsigned i = 0; i < header->e_shnum; ++i) {
            const Elf64_Shdr& table = sections[i];
            if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum)
                continue;
            const Elf64_Shdr& strings = sections[table.sh_link];
            if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size)
                continue;
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + table.sh_offset);
            const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
            for (uint64_t s = 0; s < table.sh_size / sizeof(Elf64_Sym); ++s)
                if (ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC && symbols[s].st_value != 0 &&
                    symbols[s].st_name < strings.sh_size)
                    symbols_.push_back({symbols[s].st_value, symbols[s].st_size, names + symbols[s].st_name});
        }
        std::sort(symbols_.begin(), symbols_.end(), [](const Entry& a, const Entry& b) { return a.begin < b.begin; });
    }

    bool loaded_ = false;
    uintptr_t bias_ = 0;
    uintptr_t offset_ = 0;
    std::vector<Entry> symbols_;
};

ProgramSymbols g_symbols;

std::string demangled(const char* name)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : name;
    free(readable);
    return out;
}

std::string hex_address(const void* pc)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pc)));
    return text;
}

// A frame as a report shows it, and whether it is of the simulator's own code or of the C++
// library: by its source file where the symboliser gives one, else by its function's
// namespace (a template's name begins with its return type, left aside).
struct Frame {
    std::string line;
    bool simulator;
};

bool of_the_simulator(std::string_view function)
{
    const size_t space = function.find(' ');
    if (space != std::string_view::npos && space < function.find('(') && space < function.find("::"))
        function.remove_prefix(space + 1);
    return function.starts_with("sim::") || function.starts_with("std::");
}

// The frames at `pc`, the innermost inlined function first: a register access or a
// sim point is inlined into the firmware's function, which must still be shown.
std::vector<Frame> frames_at(const void* pc)
{
    if (__sanitizer_symbolize_pc) {
        // One string per inlined frame, the last one empty.
        char text[4096] = {};
        __sanitizer_symbolize_pc(const_cast<void*>(pc), "%s|%F %L", text, sizeof text - 1);
        std::vector<Frame> frames;
        for (const char* at = text; *at && at < text + sizeof text - 1; at += strlen(at) + 1) {
            const std::string_view entry = at;
            const size_t bar = entry.find('|');
            const std::string_view source = entry.substr(0, bar);
            const bool simulator = (source.find("/sim/") != std::string_view::npos &&
                                    source.find("/tests/") == std::string_view::npos) ||
                                   source.find("/c++/") != std::string_view::npos;
            frames.push_back({std::string(bar == std::string_view::npos ? entry : entry.substr(bar + 1)), simulator});
        }
        if (!frames.empty())
            return frames;
    }
    const std::string symbol = host_symbol(pc);
    return {{"in " + symbol, of_the_simulator(symbol)}};
}

// Frames `frames[first..count)`, each a return address but the first when `exact`.
std::string lines_of(void* const* frames, int count, bool exact_first)
{
    std::vector<Frame> described;
    for (int i = 0; i < count; ++i) {
        // A return address lies after its call: the call's own line is one byte before.
        const auto* pc = static_cast<const char*>(frames[i]);
        for (Frame& f : frames_at(exact_first && i == 0 ? pc : pc - 1))
            described.push_back(std::move(f));
    }
    size_t first = 0;
    while (first < described.size() && described[first].simulator)
        ++first;
    if (first == described.size())
        first = 0;  // the simulator's own fault: all of it
    std::string out;
    for (size_t i = first; i < described.size(); ++i)
        out += "    " + described[i].line + "\n";
    return out;
}

}  // namespace

std::string host_symbol(const void* pc)
{
    const auto address = reinterpret_cast<uintptr_t>(pc);
    if (const char* name = g_symbols.name_of(address)) {
        char offset[24];
        snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(g_symbols.offset()));
        return demangled(name) + offset;
    }
    Dl_info info{};
    if (dladdr(pc, &info) && info.dli_sname) {
        char offset[24];
        snprintf(offset, sizeof offset, "+0x%llx",
                 static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        return demangled(info.dli_sname) + offset;
    }
    return hex_address(pc);
}

std::string host_stack()
{
    void* frames[kFrames];
    const int count = backtrace(frames, kFrames);
    return lines_of(frames + 1, count - 1, false);  // this function's own frame left out
}

std::string host_stack_from(const void* pc)
{
    void* frames[kFrames];
    const int count = backtrace(frames, kFrames);
    int first = 0;
    while (first < count && frames[first] != pc)
        ++first;
    if (first == count)
        return lines_of(const_cast<void* const*>(&pc), 1, true) + "    (the frames that led there cannot be read)\n";
    return lines_of(frames + first, count - first, true);
}

}  // namespace sim

/*
 * Writes pin records as a VCD text: a header naming one wire per observed pad, the power-up levels
 * at time 0, then the changes in record order. A pad's index in observed_pads() selects both its
 * identifier and its initial level, so the two lists must agree in order. Records must come in
 * time order, as VCD times may not go back.
 */
#include "sim/program/vcd.h"

namespace sim::program {
namespace {

constexpr uint64_t kCyclesPerUs = 100;

void time_line(std::string& out, uint64_t us)
{
    out += '#';
    out += std::to_string(us);
    out += '\n';
}

// One printable identifier character per signal ('!' onwards), as VCD allows.
char identifier(size_t index) { return static_cast<char>('!' + index); }

}  // namespace

std::string vcd_signal_name(const ObservedPad& pad)
{
    std::string name(pad.name);
    for (char& c : name)
        if (c == '.')
            c = '_';
    return name + "_" + std::string(pad.role);
}

std::string write_vcd(const std::vector<int>& initial, const std::vector<sim::trace::Record>& records,
                      uint64_t end_cycle)
{
    const auto& pads = observed_pads();
    std::string out;
    out += "$version corvane-sim $end\n";
    out += "$timescale 1us $end\n";
    out += "$scope module board $end\n";
    for (size_t i = 0; i < pads.size(); ++i)
        out += std::string("$var wire 1 ") + identifier(i) + " " + vcd_signal_name(pads[i]) + " $end\n";
    out += "$upscope $end\n";
    out += "$enddefinitions $end\n";
    out += "#0\n$dumpvars\n";
    for (size_t i = 0; i < pads.size(); ++i) {
        const int level = i < initial.size() ? initial[i] : 0;
        out += (level ? '1' : '0');
        out += identifier(i);
        out += '\n';
    }
    out += "$end\n";

    uint64_t written_us = 0;
    for (const auto& r : records) {
        if (r.kind != sim::trace::Kind::Pin)
            continue;
        size_t index = pads.size();
        for (size_t i = 0; i < pads.size(); ++i)
            if (pads[i].name == r.name)
                index = i;
        // A pin that isn't among the observed pads has no declared wire, so its change is left
        // out.
        if (index == pads.size())
            continue;
        const uint64_t us = r.cycle / kCyclesPerUs;
        // Changes within one microsecond share a time line: cycles 1210 and 1250 both give 12.
        // Those in microsecond 0 follow the "#0" already written.
        if (us != written_us) {
            time_line(out, us);
            written_us = us;
        }
        out += (r.level ? '1' : '0');
        out += identifier(index);
        out += '\n';
    }
    const uint64_t end_us = end_cycle / kCyclesPerUs;
    // A closing time line stretches the last levels to the run's end; it is left out when that
    // time is already written.
    if (end_us > written_us)
        time_line(out, end_us);
    return out;
}

}  // namespace sim::program

// The waveform writer: a VCD that GTKWave reads, naming every observed pad.
#include "sim/program/vcd.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace sim::program {
namespace {

using sim::trace::Kind;
using sim::trace::Record;

Record pin(uint64_t cycle, const char* name, int level)
{
    // The empty braces zero every field not set below, so a test record carries no stray values.
    Record r{};
    r.cycle = cycle;
    r.kind = Kind::Pin;
    r.name = name;
    r.level = level;
    return r;
}

// A newline at the end of the text adds no empty last line, since getline stops at the end of
// input.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The identifier of the $var line naming `signal`.
std::string id_of(const std::string& vcd, const std::string& signal)
{
    // The first match wins. A line with fewer than five words fails the extraction and is skipped,
    // and an unknown signal gives an empty string, which callers can test for.
    for (const auto& l : lines(vcd)) {
        std::istringstream w(l);
        std::string var, type, width, id, name;
        if ((w >> var >> type >> width >> id >> name) && var == "$var" && name == signal)
            return id;
    }
    return "";
}

TEST(Vcd, HeaderDeclaresEveryPadWithItsInitialLevel)
{
    const auto& pads = observed_pads();
    std::vector<int> initial;
    // Levels alternate 0, 1, 0, 1 by pad index, so a level written against a neighbouring pad
    // shows up.
    for (size_t i = 0; i < pads.size(); ++i)
        initial.push_back(static_cast<int>(i % 2));
    const std::string vcd = write_vcd(initial, {}, 100);
    const auto l = lines(vcd);

    EXPECT_NE(vcd.find("$timescale 1us $end\n"), std::string::npos);
    const auto pos = [&](const std::string& s) { return vcd.find(s); };
    EXPECT_LT(pos("$scope module"), pos("$var"));
    EXPECT_LT(pos("$var"), pos("$upscope $end"));
    EXPECT_LT(pos("$upscope $end"), pos("$enddefinitions $end"));
    EXPECT_LT(pos("$enddefinitions $end"), pos("#0\n$dumpvars"));

    std::set<std::string> ids;
    for (size_t i = 0; i < pads.size(); ++i) {
        const std::string id = id_of(vcd, vcd_signal_name(pads[i]));
        ASSERT_FALSE(id.empty()) << pads[i].name;
        ids.insert(id);
        // The newlines on both sides make the search match a whole line, such as a 1 and the
        // identifier for pad 1; otherwise an identifier that begins a longer one could match too.
        std::string dumped(1, '\n');
        dumped += static_cast<char>('0' + i % 2);
        dumped += id;
        dumped += '\n';
        EXPECT_NE(vcd.find(dumped), std::string::npos) << pads[i].name;
    }
    // The set drops duplicates, so equal sizes mean that no two pads share an identifier.
    EXPECT_EQ(ids.size(), pads.size());
}

TEST(Vcd, NamesThePadsOfTheBoard)
{
    std::set<std::string> names;
    for (const auto& p : observed_pads())
        names.insert(std::string(p.name));
    EXPECT_EQ(names, (std::set<std::string>{"P0.0", "P0.6", "P0.7", "P0.8", "P0.9", "P1.30", "P2.10", "P2.11",
                                            "P2.12", "P0.1", "P0.2"}));
    EXPECT_EQ(vcd_signal_name(observed_pads()[2]), "P0_7_alarm_a");
}

TEST(Vcd, ChangesFollowTimeInMicroseconds)
{
    const std::vector<int> initial(observed_pads().size(), 0);
    Record console{};
    console.kind = Kind::Console;
    console.text = "x";
    // At 100 cycles per microsecond, 150'000 cycles become #1500 and 420'000 become #4200. The end
    // time of 1'000'000 gives the closing #10000, though nothing changes there.
    const std::vector<Record> records = {
        pin(150'000, "P0.7", 1),  // 1500 us
        pin(150'000, "P0.8", 1),  // same time: one #1500 line
        console,
        pin(150'099, "P5.5", 1),  // not an observed pad
        pin(420'000, "P0.7", 0),
    };
    const std::string vcd = write_vcd(initial, records, 1'000'000);
    const std::string a = id_of(vcd, "P0_7_alarm_a");
    const std::string b = id_of(vcd, "P0_8_alarm_b");
    // The first $end after $dumpvars closes the initial values; adding 5 skips "$end" and its
    // newline, leaving only the changes.
    const std::string body = vcd.substr(vcd.find("$end\n", vcd.find("$dumpvars")) + 5);
    EXPECT_EQ(body, "#1500\n1" + a + "\n1" + b + "\n#4200\n0" + a + "\n#10000\n");
}

TEST(Vcd, TimeLinesOnlyIncrease)
{
    std::vector<Record> records;
    // Steps are about 1233 cycles, so times rarely fall on a whole microsecond: i = 1 gives 1233
    // cycles, or 12 us.
    for (int i = 0; i < 50; ++i)
        records.push_back(pin(static_cast<uint64_t>(i) * 37 * 100 / 3, i % 2 ? "P2.10" : "P2.11", i % 2));
    // The end time 0 lies before nearly all records, so a closing time line must not step back.
    const std::string vcd = write_vcd(std::vector<int>(observed_pads().size(), 1), records, 0);
    // Starting at -1 lets #0 pass the strict comparison.
    long last = -1;
    for (const auto& l : lines(vcd)) {
        if (l.empty() || l[0] != '#')
            continue;
        const long t = std::stol(l.substr(1));
        EXPECT_GT(t, last);
        last = t;
    }
}

}  // namespace
}  // namespace sim::program

#include "sim/program/flash_cut.h"

#include <stdio.h>

#include <optional>
#include <vector>

#include "sim/core/events.h"
#include "sim/core/random.h"
#include "sim/core/reset.h"
#include "sim/periph/flash.h"
#include "sim/program/flash_file.h"
#include "sim/program/scenario.h"
#include "sim/program/shown_text.h"

namespace sim::program {
namespace {

struct Cut {
    FlashCut asked;
    std::optional<flash::OperationStart> operation;  // once it has started
    uint64_t at = 0;
    std::vector<uint8_t> before;  // the flash as the operation began
    std::vector<uint8_t> after;   // as the supply came back
};

Cut g_cut;

// Strictly after the operation's start and before its end, so that it is torn. Each step
// draws its own instant from the seed, so one seed spreads over the phases of the steps.
uint64_t instant_within(const flash::OperationStart& operation, uint64_t seed)
{
    SplitMix64 random(seed ^ (operation.number * 0xD1B54A32D192ED03ull));
    const uint64_t inside = operation.end - operation.start - 1;
    return operation.start + 1 + random.next() % inside;
}

void watch(const flash::OperationStart& operation)
{
    if (operation.number != g_cut.asked.step || operation.end - operation.start < 2)
        return;
    g_cut.operation = operation;
    g_cut.at = instant_within(operation, g_cut.asked.seed);
    g_cut.before.assign(flash::bytes(), flash::bytes() + flash::kSize);  // the operation changes nothing yet
    schedule_at(g_cut.at, [] {
        reset::power_off();
        schedule_in(kFlashCutPauseCycles, [] {
            // Nothing runs while the chip is held: the flash is what the power-up reads.
            g_cut.after.assign(flash::bytes(), flash::bytes() + flash::kSize);
            reset::power_on();
        });
    });
}

}  // namespace

void arm_flash_cut(const FlashCut& cut)
{
    g_cut.asked = cut;
    flash::watch_operations(watch);
}

std::string flash_cut_report()
{
    const unsigned long long step = g_cut.asked.step;
    char line[240];
    if (!g_cut.operation) {
        snprintf(line, sizeof line, "flash: no cut: the run made %llu operation%s, not %llu\n",
                 static_cast<unsigned long long>(flash::operations()), flash::operations() == 1 ? "" : "s", step);
        return line;
    }
    const flash::OperationStart& o = *g_cut.operation;
    snprintf(line, sizeof line,
             "flash: operation %llu (%s at 0x%05X, from %s to %s) cut at %s, the supply back at %s\n", step,
             o.erase ? "an erase" : "a programme", static_cast<unsigned>(o.address), format_time(o.start).c_str(),
             format_time(o.end).c_str(), format_time(g_cut.at).c_str(),
             format_time(g_cut.at + kFlashCutPauseCycles).c_str());
    return line;
}

std::string write_flash_cut_files(const std::string& before, const std::string& after)
{
    const struct {
        const std::string& path;
        const std::vector<uint8_t>& bytes;
        const char* option;
    } files[] = {{before, g_cut.before, "--flash-before-cut"}, {after, g_cut.after, "--flash-after-cut"}};
    for (const auto& file : files) {
        if (file.path.empty() || file.bytes.size() != flash::kSize)
            continue;
        if (const std::string why = write_flash(file.path, file.bytes.data()); !why.empty())
            return std::string(file.option) + " " + shown_text(file.path, kShownNameBytes) + ": " + why;
    }
    return "";
}

}  // namespace sim::program

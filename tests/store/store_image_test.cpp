// The record store on a board image (tests/store/store_image.cpp): the board's flash port and
// the boot ROM's IAP entry on the emulated engine, with the kernel's tick running. The power
// is cut in several lives, during erases and programmes; each life finds, in order, every
// record the lives before it completed, and nothing outside the store's sectors is erased.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/events.h"
#include "sim/core/fault.h"
#include "sim/core/machine.h"
#include "sim/core/reset.h"
#include "sim/emu/elf_image.h"
#include "sim/emu/engine.h"
#include "sim/periph/flash.h"

namespace {

constexpr int kFirstStoreSector = 22;
constexpr uint32_t kAppendsPerLife = 200;
constexpr uint32_t kEmpty = 1;  // the report's start for blank sectors
constexpr uint32_t kIntact = 0;

// The image's `g_life`, word by word.
struct Life {
    uint32_t start, found, next, disordered, missing, appended, failed, done;
};

Life lifeOf(const sim::emu::ElfImage& image)
{
    const auto symbol = image.find("g_life");
    EXPECT_TRUE(symbol) << "g_life";
    uint32_t words[8] = {};
    for (uint32_t i = 0; symbol && i < 8; ++i)
        words[i] = sim::emu::read_word(symbol->address + 4 * i).value_or(0xDEADu);
    return {words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]};
}

TEST(StoreImage, PowerCutsDuringErasesAndProgrammesLoseNoRecord)
{
    sim::emu::ElfImage image;
    std::string error;
    ASSERT_TRUE(image.load(CORVANE_STORE_IMAGE, error)) << error;
    sim::power_up();
    ASSERT_TRUE(sim::emu::boot_image(CORVANE_STORE_IMAGE, {}, error)) << error;

    // Milliseconds from each power-up to its cut; the last life runs to its end.
    const std::vector<uint64_t> cuts = {60, 240, 45, 170, 330, 120};
    uint32_t completed = 0;  // records the lives so far completed
    uint32_t cutsInErases = 0, cutsInProgrammes = 0;
    for (size_t life = 0; life <= cuts.size(); ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        const uint64_t born = sim::now();
        Life seen{};
        if (life < cuts.size()) {
            sim::schedule_at(born + sim::cycles_from_ms(cuts[life]), [&] {
                seen = lifeOf(image);
                if (sim::flash::busy())
                    ++(sim::flash::busy_until() - sim::now() > sim::cycles_from_ms(2) ? cutsInErases : cutsInProgrammes);
                sim::reset::power_off();
            });
            sim::schedule_at(born + sim::cycles_from_ms(cuts[life] + 5), [] { sim::reset::power_on(); });
            sim::run_until(born + sim::cycles_from_ms(cuts[life] + 5));
        } else {
            sim::run_until(born + sim::cycles_from_ms(1500));
            seen = lifeOf(image);
            EXPECT_EQ(seen.done, 1u);
            EXPECT_EQ(seen.appended, kAppendsPerLife);
        }
        const sim::Fault* fault = sim::current_fault();
        ASSERT_EQ(fault, nullptr) << sim::fault_report(*fault);

        if (life == 0) {
            EXPECT_EQ(seen.start, kEmpty);
        } else if (completed > 0) {
            EXPECT_EQ(seen.start, kIntact);
        }
        printf("life %zu: start %u, found %u, next %u, appended %u\n", life, seen.start, seen.found, seen.next,
               seen.appended);
        // The record under way at the cut may be there, whole.
        EXPECT_TRUE(seen.next == completed || seen.next == completed + 1) << seen.next << " after " << completed;
        EXPECT_EQ(seen.disordered, 0u);
        EXPECT_EQ(seen.missing, 0u);
        EXPECT_EQ(seen.failed, 0u);
        completed = seen.next + seen.appended;
    }
    EXPECT_GT(cutsInErases, 0u) << "the fixture cut no erase";
    EXPECT_GT(cutsInProgrammes, 0u) << "the fixture cut no programme";

    const auto erases = sim::flash::erase_counts();
    uint32_t storeErases = 0;
    for (int s = 0; s < sim::flash::kSectors; ++s) {
        if (s < kFirstStoreSector) {
            EXPECT_EQ(erases[s], 0u) << "sector " << s << " holds the image";
        } else {
            storeErases += erases[s];
        }
    }
    EXPECT_GE(storeErases, cuts.size());
}

}  // namespace

// The board image as the emulated engine reads it: segments at their load addresses,
// symbols for the reports.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sim/emu/elf_image.h"

namespace {

using sim::emu::ElfImage;

TEST(ElfImage, PlacesTheSegmentsAtTheirLoadAddresses)
{
    ElfImage image;
    std::string error;
    ASSERT_TRUE(image.load(CORVANE_IMAGE, error)) << error;
    bool vectors = false;
    bool data_image_in_flash = false;
    for (const auto& s : image.segments()) {
        // The segment at address 0 holds the vector table, which the core reads from there at
        // reset.
        vectors = vectors || s.load_address == 0;
        // .data runs in SRAM and is loaded behind the code, where the start-up copies it from.
        data_image_in_flash = data_image_in_flash || (s.load_address > 0 && s.load_address < 0x80000);
        // A load address in these 32 KB would mean that the run address had been taken instead.
        EXPECT_FALSE(s.load_address >= 0x10000000 && s.load_address < 0x10008000) << "SRAM is not loaded";
    }
    EXPECT_TRUE(vectors);
    EXPECT_TRUE(data_image_in_flash);
}

TEST(ElfImage, NamesAddressesBySymbolAndOffset)
{
    ElfImage image;
    std::string error;
    ASSERT_TRUE(image.load(CORVANE_IMAGE, error)) << error;
    const auto main = image.find("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->function);
    // The text starts with the address and a space, 2 + 8 + 1 = 11 characters, which are skipped
    // here.
    EXPECT_EQ(image.describe(main->address + 4).substr(11), "main+0x4");
    // The lookup takes the bare name, while the symbol found keeps its parameter list.
    EXPECT_EQ(image.find("checkPeripherals")->name, "checkPeripherals(void*)") << "demangled";
    EXPECT_EQ(image.value_of("_vStackTop"), 0x10007FE0u) << "a linker-script symbol (below the boot ROM's words)";
    EXPECT_EQ(image.describe(0x00FFFFF0), "0x00FFFFF0") << "no symbol there";
}

TEST(ElfImage, RefusesWhatIsNoArmExecutable)
{
    const std::string path = testing::TempDir() + "not_an_image.elf";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // load() reads it.
    std::ofstream(path) << "plain text, no ELF header";
    ElfImage image;
    std::string error;
    EXPECT_FALSE(image.load(path, error));
    EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
    // No file was written under this name, so reading fails before any header check.
    EXPECT_FALSE(image.load(path + ".missing", error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace

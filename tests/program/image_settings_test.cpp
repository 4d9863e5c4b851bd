// corvane-sim --image with an image of other settings: found by the digest both carry,
// and refused naming the settings that differ, never a value.
#include "sim/program/image_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "corvane_settings.h"

namespace sim::program {
namespace {

const std::string kOwn = CORVANE_SETTINGS_DIGEST;

// An image's bytes around its digest text, as the linker leaves it: NUL-ended among code.
std::string image_with(const std::string& digest)
{
    return std::string("\x7F" "ELF\x01\x01\x01\0\0code", 13) + digest + std::string("\0\x10\x20 more", 8);
}

// The digest with one setting's hash changed.
std::string with_other(const std::string& name)
{
    std::string digest = kOwn;
    const size_t at = digest.find(" " + name + "=");
    EXPECT_NE(at, std::string::npos) << name;
    const size_t hash = at + name.size() + 2;
    digest[hash] = digest[hash] == '0' ? '1' : '0';
    return digest;
}

TEST(ImageSettings, AnImageOfTheSameSettingsRuns)
{
    EXPECT_EQ(settings_mismatch(image_with(kOwn), kOwn), "");
}

TEST(ImageSettings, AnImageOfOtherSettingsNamesWhatDiffers)
{
    EXPECT_EQ(settings_mismatch(image_with(with_other("WLAN_SSID")), kOwn),
              "built from other settings than this corvane-sim (WLAN_SSID differs): build both from one settings file");
    const std::string two = settings_mismatch(image_with(with_other("ACCEPTED_IDS") + ""), with_other("SMTP_PWD_B64"));
    EXPECT_NE(two.find("(SMTP_PWD_B64, ACCEPTED_IDS differ)"), std::string::npos) << two;
}

// An image of a build that had a setting this one does not know differs in it too.
TEST(ImageSettings, ASettingOnlyOneOfThemKnowsDiffers)
{
    const std::string why = settings_mismatch(image_with(kOwn + " DOOR_DELAY_S=0123abcd"), kOwn);
    EXPECT_NE(why.find("(DOOR_DELAY_S differs)"), std::string::npos) << why;
}

// A test program, not the firmware, carries no digest; an unreadable file is the
// engine's to report.
TEST(ImageSettings, AnImageWithoutDigestOrNoFileIsNotJudged)
{
    EXPECT_EQ(settings_mismatch(image_with("no digest here"), kOwn), "");
    EXPECT_EQ(image_settings_mismatch("no/such/image.elf"), "");
}

TEST(ImageSettings, TheFileIsReadWhole)
{
    const std::string path = testing::TempDir() + "image_settings_test.elf";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(100000, '\0') << image_with(with_other("MAIL_RETRY_S"));
    }
    EXPECT_NE(image_settings_mismatch(path).find("(MAIL_RETRY_S differs)"), std::string::npos);
    unlink(path.c_str());
}

}  // namespace
}  // namespace sim::program

// The font families under a configuration of the test's own: one folder of fonts, or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../../zkcommon/test/pathtest_support.h"
#include "zkplatform_fonts.h"

namespace {

// A fontconfig file that reads only `fontFolder` and keeps its cache in the test's folder.
std::string WriteConfig(const pathtest::TempFolder& folder, const std::string& fontFolder) {
    const std::string path = folder.File("fonts.conf");
    std::ofstream out(path);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>" << fontFolder << "</dir>\n  <cachedir>" << folder.File("cache") << "</cachedir>\n</fontconfig>\n";
    return path;
}

TEST(FontFamilies, ListsTheFamiliesOfTheConfiguredFoldersOnceEach) {
    pathtest::TempFolder folder("zkfonts");
    ASSERT_FALSE(folder.Path().empty());
    std::filesystem::create_directory(folder.File("empty"));
    const struct {
        std::string fonts;
        bool dejavu;
    } cases[] = {{"/usr/share/fonts/truetype/dejavu", true}, {folder.File("empty"), false}};
    for (const auto& c : cases) {
        pathtest::EnvGuard config("FONTCONFIG_FILE", WriteConfig(folder, c.fonts).c_str());
        const std::vector<std::string> families = ZKPlatform::FontFamilies();
        EXPECT_EQ(std::find(families.begin(), families.end(), "DejaVu Sans") != families.end(), c.dejavu) << c.fonts;
        EXPECT_EQ(families.empty(), !c.dejavu) << c.fonts;
        EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
        EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end()) << "a family twice";
    }
}

}  // namespace

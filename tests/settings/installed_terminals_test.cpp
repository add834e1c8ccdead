// Finding havrel-term by the agent's rules: beside this program, in the bundle the agent was
// installed from, in a source tree's build.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/installed_terminals.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

namespace fs = std::filesystem;
using havrel::testing::TempHome;

// Creates an empty file and any missing parent folders. Only the file's existence matters to the
// search.
void touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "";
}

// The build output inside a source tree rooted at folder. The test places it at different heights
// above the program.
fs::path sourceTreeBuild(const fs::path& folder)
{
    return folder / "havrel-term" / "vendor" / "wezterm" / "target" / "release" / "wezterm-gui";
}

TEST(InstalledTerminals, HavrelTermWhereTheAgentFindsIt)
{
    TempHome home;
    // self's folder is six levels below the home, so a build at home is six folders above it and
    // one at home/1 is five.
    const fs::path deep = home.path() / "1" / "2" / "3" / "4" / "5" / "6";
    const fs::path self = deep / "havrel-settings";
    EXPECT_FALSE(havrelTermInstalled(self)) << "nothing installed";
    EXPECT_FALSE(havrelTermInstalled(std::nullopt));

    touch(sourceTreeBuild(home.path()));
    EXPECT_FALSE(havrelTermInstalled(self)) << "six folders above is beyond the agent's search";
    touch(sourceTreeBuild(home.path() / "1"));
    EXPECT_TRUE(havrelTermInstalled(self)) << "five folders above, as the agent searches";
    // Removed so that the next check sees only the file beside the program.
    fs::remove_all(home.path() / "1" / "havrel-term");

    touch(deep / "havrel-term");
    EXPECT_TRUE(havrelTermInstalled(self)) << "beside this program, as beside the agent in its bundle";
    fs::remove(deep / "havrel-term");

    // Installed copies of the programs in ~/.claude/bin, and the agent running from its bundle.
    const fs::path bundle = home.path() / "Apps" / "Havrel.app";
    // The record names the bundle path as a JSON string.
    home.write(".havrel/app-install.json", R"({"bundle_path": ")" + bundle.string() + R"("})");
    EXPECT_FALSE(havrelTermInstalled(self)) << "the recorded bundle holds no havrel-term";
    touch(bundle / "Contents" / "MacOS" / "havrel-term");
    EXPECT_TRUE(havrelTermInstalled(self)) << "beside the agent in the recorded bundle";
    EXPECT_TRUE(havrelTermInstalled(std::nullopt));
    // A non-string or empty bundle_path, text that is not JSON, or an array must each make the
    // bundle unrecorded, so the earlier hit disappears.
    for (const char* record : { R"({"bundle_path": 7})", R"({"bundle_path": ""})", "not json", "[]" }) {
        home.write(".havrel/app-install.json", record);
        EXPECT_FALSE(havrelTermInstalled(self)) << record;
    }
}

} // namespace
} // namespace havrel::settings

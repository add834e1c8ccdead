// Pictures of each tab at 860 x 640 with fixed faces, compared with the goldens.
#include <gtest/gtest.h>

#include "settings/window/window_support.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

// One picture case: `name` labels the harness, follows "tab-" in the golden's name and becomes the
// test's suffix; `demo` turns demo mode on before the window opens.
struct TabPicture {
    const char* name;
    SettingsSection section;
    bool demo;
};

class TabPictures : public ::testing::TestWithParam<TabPicture> { };

TEST_P(TabPictures, MatchTheGolden)
{
    const auto& tab = GetParam();
    WindowHarness harness(std::string(tab.name));
    // Written before `open`, so the window reads demo mode as it starts.
    if (tab.demo)
        harness.write(".havrel/demo-mode.json", R"({"enabled": true})");
    auto& window = harness.open(tab.section);
    // A short wait lets pending layout and painting finish before the picture is taken.
    QTest::qWait(50);
    EXPECT_TRUE(matchesGolden(screenshot(&window), std::string("tab-") + tab.name, 24, 40));
}

// Names each case after its tab, for example `Tabs/TabPictures.MatchTheGolden/planning`.
INSTANTIATE_TEST_SUITE_P(Tabs, TabPictures,
    ::testing::Values(TabPicture { "general", SettingsSection::general, false },
        TabPicture { "planning", SettingsSection::planning, true },
        TabPicture { "browser", SettingsSection::browser, true }, TabPicture { "data", SettingsSection::data, false },
        TabPicture { "about", SettingsSection::about, false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace havrel::settings

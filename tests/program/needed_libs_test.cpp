// The programs as built and as bundled. The short-lived modes must start in milliseconds:
// havrel itself links no GUI library. The bundle holds stripped programs, whose debug
// information stays beside the build.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"

namespace havrel {
namespace {

// What `readelf <option> -W <binary>` prints.
std::string readelf(const char* option, const std::string& binary)
{
    Command command;
    command.program = "readelf";
    command.args = { option, "-W", binary };
    command.output = ProcessOutput::capture();
    auto result = run_process(command);
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok())
        return {};
    EXPECT_TRUE(result.value().status.success()) << result.value().err;
    return result.value().out;
}

bool has_section(const std::string& binary, std::string_view name)
{
    std::istringstream lines(readelf("-S", binary));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line.substr(line.find(']') == std::string::npos ? 0 : line.find(']') + 1));
        std::string word;
        if (words >> word && word == name)
            return true;
    }
    return false;
}

std::string build_id(const std::string& binary)
{
    std::string notes = readelf("-n", binary);
    auto at = notes.find("Build ID: ");
    if (at == std::string::npos)
        return {};
    return notes.substr(at + 10, notes.find('\n', at) - at - 10);
}

std::vector<std::string> needed_libraries(const std::string& binary)
{
    std::vector<std::string> needed;
    std::istringstream lines(readelf("-d", binary));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos)
            continue;
        auto open = line.find('[');
        auto close = line.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            needed.push_back(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

TEST(NeededLibraries, HavrelLinksNoGuiLibrary)
{
    const char* binary = std::getenv("HAVREL_BIN");
    ASSERT_NE(binary, nullptr) << "HAVREL_BIN names the built havrel";
    for (const std::string& havrel : { std::string(binary), std::string(HAVREL_BUNDLE_PROGRAMS_DIR "/havrel") }) {
        auto needed = needed_libraries(havrel);
        ASSERT_FALSE(needed.empty()) << havrel << ": readelf found no NEEDED entries at all";
        const char* forbidden[] = { "libX", "libxcb", "libGL", "libEGL", "libfreetype", "libharfbuzz", "libfontconfig",
            "libcairo", "libQt", "libatspi", "libdbus", "libglfw", "libsystemd", "libwayland", "libpng", "libglib",
            "libgobject", "libgio", "libgtk", "libgdk", "libatk" };
        for (const auto& lib : needed) {
            for (const char* prefix : forbidden)
                EXPECT_NE(lib.rfind(prefix, 0), 0u)
                    << havrel << ": " << lib << " would make every hook call load a GUI library";
        }
    }
}

TEST(BundlePrograms, AreStrippedWithTheirDebugInformationBesideTheBuild)
{
    std::istringstream programs(HAVREL_BUILT_PROGRAMS);
    for (std::string built; std::getline(programs, built, '|');) {
        const std::string name = std::filesystem::path(built).filename().string();
        SCOPED_TRACE(name);
        const std::string bundled = std::string(HAVREL_BUNDLE_PROGRAMS_DIR) + "/" + name;
        const std::string debug = std::string(HAVREL_DEBUG_DIR) + "/" + name + ".debug";
        EXPECT_FALSE(has_section(bundled, ".debug_info")) << "the bundled program carries no debug information";
        EXPECT_FALSE(has_section(bundled, ".symtab")) << "nor a symbol table";
        ASSERT_TRUE(has_section(bundled, ".gnu_debuglink"));
        std::string link = readelf("--string-dump=.gnu_debuglink", bundled);
        EXPECT_NE(link.find(name + ".debug"), std::string::npos) << link;
        ASSERT_TRUE(std::filesystem::exists(debug));
        if (has_section(built, ".debug_info")) {
            EXPECT_TRUE(has_section(debug, ".debug_info")) << "the debug file beside the build holds it";
        }
        EXPECT_TRUE(has_section(debug, ".symtab"));
        EXPECT_FALSE(build_id(bundled).empty());
        EXPECT_EQ(build_id(debug), build_id(bundled)) << "the debug file is that of the bundled program";
    }
}

} // namespace
} // namespace havrel

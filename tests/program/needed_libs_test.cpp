// The short-lived modes must start in milliseconds: havrel itself links no GUI library.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"

namespace havrel {
namespace {

// Runs `readelf -d -W`; -W keeps long lines untruncated. For each line containing "(NEEDED)" it
// keeps the text between the first '[' and the next ']'. For example, "Shared library:
// [libc.so.6]" yields "libc.so.6". A failed run yields an empty list.
std::vector<std::string> needed_libraries(const std::string& binary)
{
    Command command;
    command.program = "readelf";
    command.args = { "-d", "-W", binary };
    command.output = ProcessOutput::capture();
    auto result = run_process(command);
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok())
        return {};
    EXPECT_TRUE(result.value().status.success()) << result.value().err;
    std::vector<std::string> needed;
    std::istringstream lines(result.value().out);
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
    auto needed = needed_libraries(binary);
    // An empty list would let the prefix loop below pass without checking anything.
    ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entries at all";
    const char* forbidden[] = { "libX", "libxcb", "libGL", "libEGL", "libfreetype", "libharfbuzz", "libfontconfig",
        "libcairo", "libQt", "libatspi", "libdbus", "libglfw", "libsystemd", "libwayland", "libpng", "libglib",
        "libgobject", "libgio", "libgtk", "libgdk", "libatk" };
    // rfind(prefix, 0) == 0 tests whether the name starts with the prefix, case-sensitively. So
    // "libX" matches libX11 and libXext, and "libGL" also matches libGLX and libGLdispatch.
    for (const auto& lib : needed) {
        for (const char* prefix : forbidden)
            EXPECT_NE(lib.rfind(prefix, 0), 0u) << lib << " would make every hook call load a GUI library";
    }
}

} // namespace
} // namespace havrel

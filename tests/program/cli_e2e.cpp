// The command line of the real havrel: the mode dispatch and the single-instance start.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::TempHome;

// Runs havrel with HOME in the temporary folder; a generous bound only keeps a
// broken build from hanging the suite.
ProcessResult run_havrel(const TempHome& home, std::vector<std::string> args)
{
    const char* binary = std::getenv("HAVREL_BIN");
    EXPECT_NE(binary, nullptr) << "HAVREL_BIN names the built havrel";
    Command command;
    command.program = binary ? binary : "havrel";
    command.args = std::move(args);
    command.env = { { "HOME", home.path().string() } };
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = 20s;
    auto result = run_process(command);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.release_value() : ProcessResult {};
}

// Holds ~/.havrel/havrel.lock the way a running agent does.
UniqueFd hold_agent_lock(const TempHome& home)
{
    std::filesystem::create_directories(home.state_dir());
    UniqueFd lock(::open((home.state_dir() / "havrel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(lock.valid());
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    return lock;
}

TEST(CommandLine, HelpPrintsTheUsageText)
{
    TempHome home;
    for (const char* mode : { "-h", "help", "--help" }) {
        auto result = run_havrel(home, { mode, "ignored" });
        EXPECT_TRUE(result.status.success()) << mode;
        EXPECT_EQ(result.err, "") << mode;
        const std::string& text = result.out;
        EXPECT_EQ(text.size(), 1321u) << mode << ": 28 lines, 1,321 bytes";
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28) << mode;
        EXPECT_TRUE(text.starts_with("havrel \u2014 Claude Code notification overlays (SDF + Metal).\n\nUsage:\n"))
            << mode;
        EXPECT_NE(text.find("\n  --status <text>        e.g. \"Stopped\" or \"Needs input\"\n"), std::string::npos)
            << "line 14 spells its quotes and spaces exactly";
        EXPECT_NE(text.find("  --subtitle <text>      project \u00b7 branch\n"), std::string::npos);
        EXPECT_TRUE(text.ends_with("hook stdin: a JSON hook payload from Claude Code or Codex.\n")) << mode;
    }
}

TEST(CommandLine, ShortLivedModesWithoutArgumentsDoNothing)
{
    TempHome home;
    for (const char* mode : { "hook", "plan-update" }) {
        auto result = run_havrel(home, { mode });
        EXPECT_TRUE(result.status.success()) << mode;
        EXPECT_EQ(result.out, "") << mode;
        EXPECT_EQ(result.err, "") << mode;
    }
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "havrel.lock")) << "the short-lived commands take no lock";
}

TEST(CommandLine, AnyOtherFirstArgumentStartsTheAgentWhichHonoursTheLock)
{
    TempHome home;
    UniqueFd lock = hold_agent_lock(home);
    // With the lock taken, an agent start ends at once with its line and status 0,
    // before it touches the socket, the port or the user's files.
    for (std::vector<std::string> args : { std::vector<std::string> {}, { "HELP" }, { "--version" } }) {
        auto result = run_havrel(home, args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_TRUE(result.status.success()) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(result.err, "Havrel: another instance is already running \u2014 exiting.\n") << shown;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".claude")) << "a second agent installs nothing";
}

} // namespace
} // namespace havrel

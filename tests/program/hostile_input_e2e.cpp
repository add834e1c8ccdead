// The real programs against damaged and hostile input, in private namespaces (a /tmp
// and loopback of their own): the agent started from the bundle, under Xvfb, beside a
// settings file nested far too deep, and the hook command with such a payload.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "intake/http_server.h"
#include "intake/socket_server.h"
#include "support/agent_process.h"
#include "support/isolation.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace havrel::testing;

// Bounds each hook-command run in this file, so that a hang shows up as a timeout on `timed_out`
// instead of stalling the suite.
constexpr auto wait_bound = 20s;

// Reads HAVREL_BIN each time it is called. An unset variable gives an empty path.
fs::path havrel_bin()
{
    const char* bin = std::getenv("HAVREL_BIN");
    return bin ? bin : "";
}

// The copy in the application bundle that the build lays out beside havrel: only
// from there does the agent install its hooks.
fs::path bundled_havrel()
{
    // When HAVREL_BIN is unset, parent_path() of the empty path is empty, so this becomes the
    // relative path "Havrel.app/Contents/MacOS/havrel". The exists() check at the top of the agent
    // test then looks for it relative to the current directory.
    return havrel_bin().parent_path() / "Havrel.app" / "Contents" / "MacOS" / "havrel";
}

// Writes depth opening brackets followed by as many closing ones, so the text is well formed but
// deeply nested. For example, depth 3 gives "[[[]]]", six bytes, and depth 100000 gives 200000
// bytes.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Keeps the permission, setuid, setgid and sticky bits (mask 07777). A failed stat() returns 0, so
// a missing file fails the 0600 comparison instead of throwing.
unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(HostileInput, AgentStartsBesideASettingsFileNestedTooDeep)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    if (!fs::exists(bundled_havrel()))
        GTEST_SKIP() << "no bundle beside HAVREL_BIN";
    // The agent is given this server's display, so it can start its window under a virtual X
    // server.
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TempHome home;
    TempDir logs;
    // A valid JSON object whose "x" member is 100000 levels of arrays, ending in a newline. The
    // whole string is compared byte for byte later to show the file was left untouched.
    const std::string settings = "{\"model\":\"opus\",\"x\":" + nested_arrays(100000) + "}\n";
    home.write(".claude/settings.json", settings);
    const auto log_path = logs.path() / "agent.err";
    // The child's stderr is appended to this file, and the test reads it back with slurp() while
    // the agent keeps running.
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(log);

    Command command;
    command.program = bundled_havrel().string();
    // HOME points at the temporary home, so the lock, the settings file and ~/.havrel all resolve
    // inside it.
    command.env
        = { { "HOME", home.path().string() }, { "PATH", "/usr/bin:/bin" }, { "DISPLAY", xvfb.value()->display() } };
    command.error_output = ProcessOutput::to_fd(log.get());
    auto spawned = spawn_child(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // AgentProcess takes charge of the spawned child. stop() at the end is expected to deliver
    // SIGTERM and return its exit status.
    AgentProcess agent(spawned.value());

    // The test waits for this line and then expects the install-failure and HTTP lines to be in
    // the same snapshot. It therefore relies on the agent writing both before its socket line.
    const std::string socket_line = "Island: listening at " + default_island_socket_path().string() + "\n";
    ASSERT_TRUE(wait_until([&] { return slurp(log_path).find(socket_line) != std::string::npos; }))
        << "the agent did not get as far as its hook socket: " << slurp(log_path);
    // One snapshot of the log is taken, so the checks below all see the same text.
    const std::string started = slurp(log_path);
    EXPECT_NE(started.find("Havrel: hook auto-install failed: claude hooks: parse: nesting deeper than 512 "
                           "levels\n"),
        std::string::npos)
        << started;
    EXPECT_NE(
        started.find("Havrel: HTTP server listening on " + std::to_string(default_http_port) + "\n"), std::string::npos)
        << started;
    EXPECT_EQ(home.read(".claude/settings.json"), settings) << "a file the agent refuses stays as it was";
    // mode_of returns 0 for a missing lock file, so this check also fails if the agent never
    // created the lock.
    EXPECT_EQ(mode_of(home.state_dir() / "havrel.lock"), 0600u) << "every file in ~/.havrel is private";

    auto status = agent.stop();
    ASSERT_TRUE(status.has_value()) << "the agent ends on SIGTERM";
    EXPECT_TRUE(status->success());
}

TEST(HostileInput, HookCommandEndsQuietlyOnAToolInputNestedTooDeep)
{
    TempHome home;
    // Two adjacent raw literals form one string. Appending nested_arrays(50000) makes it the value
    // of "tool_input", and "}\n" closes the object.
    const std::string payload = R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash",)"
                                R"("tool_use_id":"t","tool_input":)"
        + nested_arrays(50000) + "}\n";
    Command command;
    command.program = havrel_bin().string();
    command.args = { "hook", "--source", "claude" };
    command.env = { { "HOME", home.path().string() } };
    // The payload reaches the hook command on its standard input.
    command.input = ProcessInput::from_bytes(payload);
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = wait_bound;
    auto result = run_process(command);
    ASSERT_TRUE(result.ok()) << result.error();
    // A run cut off by wait_bound would still give ok() here, so the timeout flag is checked
    // separately.
    EXPECT_FALSE(result.value().timed_out);
    EXPECT_TRUE(result.value().status.success()) << "the hook command always ends with status 0";
    EXPECT_EQ(result.value().out, "");
    EXPECT_EQ(result.value().err, "");
}

TEST(HostileInput, HookCommandEndsQuicklyOnSixtyMegabytesOfEmptyObjects)
{
    TempHome home;
    // A PostToolUse whose tool response is 20 million empty objects.
    std::string payload = R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Bash",)"
                          R"("tool_use_id":"t","tool_input":{"command":"ls"},"tool_response":[)";
    // The first object costs 2 bytes and each later one costs 3 (",{}"). Twenty million objects
    // give 2 + 3 × 19,999,999 = 59,999,999 bytes of array body.
    constexpr std::size_t objects = 20'000'000;
    // Reserves the prefix plus 3N+2 bytes. The loop and the closing "]}" append 3N+1 bytes, so the
    // string does not reallocate while it is built.
    payload.reserve(payload.size() + objects * 3 + 2);
    for (std::size_t i = 0; i < objects; ++i)
        payload += i ? ",{}" : "{}";
    payload += "]}";
    Command command;
    command.program = havrel_bin().string();
    command.args = { "hook", "--source", "claude" };
    command.env = { { "HOME", home.path().string() } };
    command.input = ProcessInput::from_bytes(std::move(payload));
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = wait_bound;
    auto result = run_process(command);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result.value().timed_out);
    EXPECT_TRUE(result.value().status.success()) << "the hook command always ends with status 0";
    EXPECT_EQ(result.value().out, "");
    EXPECT_EQ(result.value().err, "");
    // RUSAGE_CHILDREN covers every child this test process has already waited for, not only this
    // run. ru_maxrss is the peak resident size of the largest such child, in KiB on Linux, so the
    // bound is 64 MiB. That is only a few MiB above one copy of the roughly 57 MiB payload.
    rusage children {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 64 * 1024) << "the payload is never built, nor held whole (KiB)";
}

} // namespace
} // namespace havrel

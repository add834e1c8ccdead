// Tests of launch at login through a stand-in launchctl, and of the process runner under it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/launch_agent.h"
#include "settings/fakes.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

namespace fs = std::filesystem;
using havrel::testing::FakeLaunchctl;
using havrel::testing::TempDir;

TEST(LaunchAgent, IsLoadedWhenALineContainsTheLabel)
{
    struct Case {
        const char* list;
        bool loaded;
    };
    const Case cases[] = {
        { "PID\tStatus\tLabel\n-\t0\tcom.apple.x\n123\t0\tcom.havrel.agent\n", true },
        { "-\t0\tcom.havrel.agent.helper\n", true },
        { "-\t0\tcom.apple.x\n", false },
        { "", false },
        { "com.havrel.agen\nt\n", false },
    };
    FakeLaunchctl launchctl;
    LaunchAgent agent(launchctl.path(), launchctl.job());
    for (const auto& c : cases) {
        launchctl.set_list(c.list);
        EXPECT_EQ(agent.isLoaded(), c.loaded) << c.list;
    }
}

TEST(LaunchAgent, LoadAndUnloadPaths)
{
    FakeLaunchctl launchctl;
    LaunchAgent agent(launchctl.path(), launchctl.job());
    launchctl.set_list("-\t0\tcom.havrel.agent\n");

    EXPECT_FALSE(agent.load()) << "no job file: nothing runs";
    EXPECT_FALSE(agent.unload());
    EXPECT_TRUE(launchctl.calls().empty());

    launchctl.create_job();
    EXPECT_TRUE(agent.load());
    EXPECT_FALSE(agent.unload()) << "launchd still lists the job";
    launchctl.set_list("");
    EXPECT_TRUE(agent.unload());
    std::string job = launchctl.job().string();
    EXPECT_EQ(launchctl.calls(),
        (std::vector<std::string> { "load -w " + job, "list", "unload " + job, "list", "unload " + job, "list" }));
}

TEST(LaunchAgent, MissingLaunchctlReadsOff)
{
    TempDir dir;
    std::ofstream(dir.path() / "job.plist") << "<plist/>";
    LaunchAgent agent((dir.path() / "no-launchctl").string(), dir.path() / "job.plist");
    EXPECT_FALSE(agent.isLoaded());
    EXPECT_FALSE(agent.load());
    EXPECT_TRUE(agent.unload()) << "nothing lists the job";
    if (!fs::exists(LaunchAgent::launchctlPath)) {
        LaunchAgent real;
        EXPECT_FALSE(real.isLoaded()) << "no launchctl on this system: the switch reads off";
    }
}

TEST(ChildProcess, ReadsALargeOutputWhileWaiting)
{
    // Far beyond a pipe's buffer on both streams: a runner that waits before reading stalls.
    auto output
        = runForOutput("/bin/sh", { "-c", "head -c 4000000 /dev/zero | tr '\\0' x; head -c 1000000 /dev/zero >&2" });
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 4000000u);
    EXPECT_EQ(output->find_first_not_of('x'), std::string::npos);
}

TEST(ChildProcess, ReportsAProgramThatCannotStart)
{
    EXPECT_FALSE(runForOutput("/nonexistent/program", {}));
    auto output = runForOutput("/bin/sh", { "-c", "printf 'a b'; exit 3" });
    ASSERT_TRUE(output) << "the exit status is not looked at";
    EXPECT_EQ(*output, "a b");
}

TEST(ChildProcess, DoesNotWaitForADescendantHoldingThePipe)
{
    auto output = runForOutput("/bin/sh", { "-c", "echo done; sleep 3 & exit 0" });
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "done\n");
}

} // namespace
} // namespace havrel::settings

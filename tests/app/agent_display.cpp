// The real agent under Xvfb with a temporary HOME, in private namespaces (its own /tmp and
// loopback): the island window as the X server sees it, GET /window-frame, a permission request
// through a real `havrel hook`, and the quit on SIGTERM. Also the agent without a display.
#include <future>

#include <gtest/gtest.h>

#include "app/agent_support.h"
#include "support/xvfb.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using namespace havrel::testing;

TEST(AgentDisplay, TheIslandOpensForAPermissionRequestAndTheAgentSavesOnSigterm)
{
    if (!in_private_namespaces)
        GTEST_SKIP() << "private namespaces are not allowed here; the agent would use the fixed socket and port";
    auto xvfb = Xvfb::start(1512, 982);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string display = xvfb.value()->display();
    TempHome home;
    AgentRun agent(home, display);

    ASSERT_TRUE(wait_until([&] { return query_island(display).viewable; })) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("Havrel: HTTP server listening on 18484\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Island: listening at /tmp/havrel-island.sock\n"), std::string::npos) << log;

    // A screen without a notch: the notch is (646, 0, 220, 32); the closed island is
    // (594, 0, 324, 33), its window frame 8 pt wider on each side, and the native window 20 pt
    // beyond that on the sides, 16 above and 24 below.
    ServerView closed = query_island(display);
    EXPECT_TRUE(closed.override_redirect) << "no window manager places or focuses the island";
    EXPECT_EQ(closed.x, 566);
    EXPECT_EQ(closed.y, -16);
    EXPECT_EQ(closed.width, 380);
    EXPECT_EQ(closed.height, 73);
    EXPECT_FALSE(closed.has_focus) << "showing the island takes no keyboard focus";
    EXPECT_EQ(window_frame_answer(), R"({"h":33.0,"ok":true,"scale":1.0,"w":340.0,"x":586.0,"y":0.0})");

    // A permission request through the real hook: the island opens for attention (the
    // attention card, 444 pt wide, window frame 472 pt).
    auto pre = run_process(hook_command(home, "claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre.ok()) << pre.error();
    // Held until the agent ends, which closes the connection unanswered.
    auto held = std::async(std::launch::async,
        [command = hook_command(home, "claude-05-PermissionRequest.json")] { return run_process(command); });
    const std::string open_frame = R"({"h":135.0,"ok":true,"scale":1.0,"w":472.0,"x":520.0,"y":0.0})";
    EXPECT_TRUE(wait_until([&] { return window_frame_answer() == open_frame; })) << window_frame_answer();
    EXPECT_TRUE(wait_until([&] { return query_island(display).width == 512; })) << "the native window follows";
    EXPECT_FALSE(query_island(display).has_focus);

    auto status = agent.stop();
    ASSERT_TRUE(status) << "the agent ends on SIGTERM";
    EXPECT_TRUE(status->success());
    const std::string saved = slurp(home.state_dir() / "sessions.json");
    EXPECT_NE(saved.find("f966bd9a-dc11-464b-a0e8-6be031cf7e6b"), std::string::npos)
        << "SIGTERM saves the sessions first: " << saved;
    auto hook = held.get();
    ASSERT_TRUE(hook.ok()) << hook.error();
    EXPECT_FALSE(hook.value().timed_out) << "the held hook ends with the agent";
    EXPECT_EQ(hook.value().out, "") << "and prints nothing: the coding agent asks in the terminal";
}

TEST(AgentDisplay, WithoutADisplayTheAgentEndsBeforeAnyWindow)
{
    if (!in_private_namespaces)
        GTEST_SKIP() << "private namespaces are not allowed here; the agent would use the fixed socket and port";
    TempHome home;
    AgentRun agent(home, std::nullopt);
    auto status = agent.wait_for_end(15s);
    ASSERT_TRUE(status) << "the agent ends by itself: " << agent.log();
    EXPECT_TRUE(status->success());
    const std::string log = agent.log();
    EXPECT_NE(log.find("Havrel: hotkey manager unavailable: DISPLAY is not set\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("Havrel: hotkey manager unavailable: DISPLAY is not set\n"))
        << "nothing after it: " << log;
}

} // namespace
} // namespace havrel

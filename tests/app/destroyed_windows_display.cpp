// The agent's windows destroyed by another client (xdotool windowclose, as a desktop tool or a
// window manager may): the agent survives the errors of its requests on them, makes the windows
// again and keeps the permission request it holds.
#include <future>
#include <string>
#include <vector>

#include "app/agent_harness.h"
#include "app/drawn_allow_button.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace havrel::testing;
using havrel::testing::XTypist;

constexpr unsigned x11_j = 36 + 8;

const std::string allow_answer
    = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
      "\n";

bool xdotool(const std::string& display, std::vector<std::string> args)
{
    Command command;
    command.program = "xdotool";
    command.args = std::move(args);
    command.env = { { "DISPLAY", display } };
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = 10s;
    auto run = run_process(command);
    return run.ok() && run.value().status.success();
}

// A window of ours shown again under a new X id.
bool made_again(const std::string& display, const std::string& title, unsigned long old_id)
{
    return wait_until([&] {
        const ServerView view = query_window(display, title);
        return view.found && view.window != old_id && view.viewable;
    });
}

TEST(DestroyedWindowsDisplay, TheAgentMakesItsWindowsAgainAndKeepsTheHeldRequest)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run({}, { { "HAVREL_FPS", "1" } });
    ASSERT_TRUE(run.ready);
    const std::string& display = run.display;
    AgentRun& agent = *run.agent;
    // Another program's window has the keyboard, as the user's terminal has.
    XTypist terminal(display, XTypist::Focus::Take);
    ASSERT_TRUE(terminal.ok());

    auto pre = run_process(hook_command(run.home, "claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre.ok()) << pre.error();
    auto held = std::async(std::launch::async,
        [command = hook_command(run.home, "claude-05-PermissionRequest.json")] { return run_process(command); });
    ASSERT_TRUE(wait_until([] { return window_frame_answer().find("\"h\":157.0") != std::string::npos; }))
        << "the request's card shows: " << window_frame_answer();

    // The island window goes while it shows the card: it comes back where the agent places the
    // island, the card drawn on it.
    const ServerView before = query_island(display);
    ASSERT_TRUE(xdotool(display, { "windowclose", std::to_string(before.window) }));
    ASSERT_TRUE(made_again(display, "Havrel", before.window)) << agent.log();
    EXPECT_TRUE(wait_until([&] {
        const ServerView after = query_island(display);
        const auto frame = window_frame_rect();
        return frame && after.x == int(frame->x) - 20 && after.y == int(frame->y) - 16
            && after.width == int(frame->w) + 40 && after.height == int(frame->h) + 40;
    })) << "placed at the island's frame "
        << window_frame_answer();
    EXPECT_TRUE(wait_until([&] { return find_allow_button(display).has_value(); })) << "the card is drawn again";
    EXPECT_TRUE(agent.running()) << agent.log();

    // So does the diagnostics window; the island's next frames draw it (the pointer opens the
    // panel and leaves it), so the agent makes requests on it.
    const ServerView diagnostics = query_window(display, "Havrel Diagnostics");
    ASSERT_TRUE(diagnostics.found);
    ASSERT_TRUE(xdotool(display, { "windowclose", std::to_string(diagnostics.window) }));
    const ServerView island = query_island(display);
    terminal.move_to(island.x + island.width / 2, 20);
    std::this_thread::sleep_for(300ms);
    terminal.move_to(756, 900);
    EXPECT_TRUE(made_again(display, "Havrel Diagnostics", diagnostics.window)) << agent.log();
    EXPECT_TRUE(agent.running()) << "the agent goes on: " << agent.log();

    // The request is still held, and the hot key answers it.
    ASSERT_NE(held.wait_for(0s), std::future_status::ready) << "the hook still waits";
    terminal.super_shift(x11_j);
    ASSERT_EQ(held.wait_for(15s), std::future_status::ready) << agent.log();
    auto answered = held.get();
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered.value().out, allow_answer);
    EXPECT_EQ(agent.log().find("X Error"), std::string::npos) << agent.log();

    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

} // namespace
} // namespace havrel

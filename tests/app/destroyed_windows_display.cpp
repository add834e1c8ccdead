// The agent's windows destroyed by another client (xdotool windowclose, as a desktop tool or a
// window manager may): the agent survives the errors of its requests on them, makes the windows
// again and keeps the permission request it holds.
#include <future>
#include <optional>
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

// A window of ours shown again under a new X id.
bool made_again(const std::string& display, const std::string& title, unsigned long old_id)
{
    return wait_until([&] {
        const ServerView view = query_window(display, title);
        return view.found && view.window != old_id && view.viewable;
    });
}

// The island window shown where the agent places the island.
bool placed_at_the_island_frame(const std::string& display)
{
    return wait_until([&] {
        const ServerView island = query_island(display);
        const auto frame = window_frame_rect();
        return island.viewable && frame && island.x == int(frame->x) - 20 && island.y == int(frame->y) - 16
            && island.width == int(frame->w) + 40 && island.height == int(frame->h) + 40;
    });
}

// An agent with the diagnostics window (HAVREL_FPS), a session, and a permission request it
// holds; another program's window has the keyboard, as the user's terminal has.
struct HeldRequest {
    AgentOnDisplay run { {}, { { "HAVREL_FPS", "1" } } };
    std::optional<XTypist> terminal;
    std::future<Result<ProcessResult>> held;

    ::testing::AssertionResult start()
    {
        if (!run.ready)
            return run.ready;
        terminal.emplace(run.display, XTypist::Focus::Take);
        if (!terminal->ok())
            return ::testing::AssertionFailure() << "no typist";
        auto pre = run_process(hook_command(run.home, "claude-04-PreToolUse.json"));
        if (!pre.ok())
            return ::testing::AssertionFailure() << pre.error();
        held = std::async(std::launch::async,
            [command = hook_command(run.home, "claude-05-PermissionRequest.json")] { return run_process(command); });
        if (!wait_until([] { return window_frame_answer().find("\"h\":157.0") != std::string::npos; }))
            return ::testing::AssertionFailure() << "the request's card shows: " << window_frame_answer();
        if (!query_window(run.display, "Havrel Diagnostics").found)
            return ::testing::AssertionFailure() << "no diagnostics window";
        return ::testing::AssertionSuccess();
    }

    // The request is still held, and the hot key answers it; the agent then ends normally.
    void answered_by_the_hot_key()
    {
        AgentRun& agent = *run.agent;
        ASSERT_NE(held.wait_for(0s), std::future_status::ready) << "the hook still waits";
        // A key answers the card once it has stood on screen for the reading time; one that
        // comes while the panel the pointer opened is still closing answers nothing, and the
        // user presses again.
        ASSERT_TRUE(wait_until([&] {
            terminal->super_shift(x11_j);
            return held.wait_for(500ms) == std::future_status::ready;
        })) << agent.log();
        auto answered = held.get();
        ASSERT_TRUE(answered.ok()) << answered.error();
        EXPECT_EQ(answered.value().out, allow_answer);
        EXPECT_EQ(agent.log().find("X Error"), std::string::npos) << agent.log();
        auto status = agent.stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << agent.log();
    }
};

TEST(DestroyedWindowsDisplay, TheAgentMakesItsWindowsAgainAndKeepsTheHeldRequest)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    HeldRequest request;
    ASSERT_TRUE(request.start());
    const std::string& display = request.run.display;
    AgentRun& agent = *request.run.agent;

    // The diagnostics window goes: it comes back.
    const ServerView diagnostics = query_window(display, "Havrel Diagnostics");
    ASSERT_TRUE(xdotool(display, { "windowclose", std::to_string(diagnostics.window) }));
    EXPECT_TRUE(made_again(display, "Havrel Diagnostics", diagnostics.window)) << agent.log();
    ASSERT_TRUE(agent.running()) << "the agent goes on: " << agent.log();

    // So does the island window while it shows the card: it comes back where the agent places
    // the island, the card drawn on it.
    const ServerView before = query_island(display);
    ASSERT_TRUE(xdotool(display, { "windowclose", std::to_string(before.window) }));
    ASSERT_TRUE(made_again(display, "Havrel", before.window)) << agent.log();
    EXPECT_TRUE(placed_at_the_island_frame(display)) << window_frame_answer();
    EXPECT_TRUE(wait_until([&] { return find_allow_button(display).has_value(); })) << "the card is drawn again";

    // The island's next frames draw on both new windows (the pointer opens the panel and
    // leaves it).
    const ServerView island = query_island(display);
    request.terminal->move_to(island.x + island.width / 2, 20);
    EXPECT_TRUE(wait_for_island_at_rest(agent, display, [](const DrawnFrame& f) { return f.view == "Expanded"; }))
        << "the panel opens: " << agent.log();
    request.terminal->move_to(756, 900);
    EXPECT_TRUE(wait_for_island_at_rest(agent, display, [](const DrawnFrame& f) { return f.view != "Expanded"; }))
        << "and closes: " << agent.log();
    EXPECT_TRUE(agent.running()) << agent.log();

    request.answered_by_the_hot_key();
}

// A window manager's or xkill's kill (XKillClient on the diagnostics window) closes the agent's
// whole connection of its windows: the agent connects again and makes its windows again.
TEST(DestroyedWindowsDisplay, AKilledWindowConnectionIsMadeAgainAndTheHeldRequestKept)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    HeldRequest request;
    ASSERT_TRUE(request.start());
    const std::string& display = request.run.display;
    AgentRun& agent = *request.run.agent;

    const ServerView diagnostics = query_window(display, "Havrel Diagnostics");
    ASSERT_TRUE(xdotool(display, { "windowkill", std::to_string(diagnostics.window) }));
    // The server ends the connection with all its windows at once: windows with these titles
    // on the server now are new ones (the server may give them the same ids).
    EXPECT_TRUE(placed_at_the_island_frame(display)) << agent.log();
    EXPECT_TRUE(wait_until([&] { return query_window(display, "Havrel Diagnostics").viewable; })) << agent.log();
    EXPECT_TRUE(wait_until([&] { return find_allow_button(display).has_value(); })) << "the card is drawn again";
    ASSERT_TRUE(agent.running()) << "the agent goes on: " << agent.log();

    request.answered_by_the_hot_key();
}

} // namespace
} // namespace havrel

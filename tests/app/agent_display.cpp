// The real agent under Xvfb with a temporary HOME, in private namespaces (its own /tmp and
// loopback): the island window as the X server sees it, GET /window-frame, a permission request
// through a real `havrel hook`, and the quit on SIGTERM; the island dragged to an edge with
// synthetic pointer events, docked and remembered across a restart. Also the agent without a
// display.
#include <algorithm>
#include <cmath>

#include <sys/stat.h>

#include "agent_harness.h"
#include "common/json.h"
#include "platform/geometry.h"
#include "session/island_event.h"
#include "session/settings_files.h"

namespace havrel {
namespace {

using namespace havrel::testing;

TEST(AgentDisplay, TheIslandOpensForAPermissionRequestAndTheAgentSavesOnSigterm)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    const std::string& display = run.display;
    const TempHome& home = run.home;
    AgentRun& agent = *run.agent;
    const std::string log = agent.log();
    EXPECT_NE(log.find("Havrel: HTTP server listening on 18484\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Island: listening at " + default_island_socket_path().string() + "\n"), std::string::npos)
        << log;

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
    const std::string open_frame = R"({"h":157.0,"ok":true,"scale":1.0,"w":472.0,"x":520.0,"y":0.0})";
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

// Synthetic pointer input through the XTest extension, as a user's mouse would give it.
class SyntheticPointer {
public:
    explicit SyntheticPointer(const std::string& display)
        : m_display(XOpenDisplay(display.c_str()))
    {
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        m_ok = m_display && XTestQueryExtension(m_display, &event, &error, &major, &minor);
    }
    ~SyntheticPointer()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_ok; }

    void move_to(int x, int y)
    {
        XTestFakeMotionEvent(m_display, 0, x, y, 0);
        XSync(m_display, False);
    }
    // Moves in steps of at most `stride` pixels, as a hand does.
    void glide_to(int from_x, int from_y, int x, int y, int stride = 40)
    {
        const int steps = std::max({ 1, std::abs(x - from_x) / stride, std::abs(y - from_y) / stride });
        for (int i = 1; i <= steps; ++i) {
            move_to(from_x + (x - from_x) * i / steps, from_y + (y - from_y) * i / steps);
            std::this_thread::sleep_for(15ms);
        }
    }
    void button(bool pressed)
    {
        XTestFakeButtonEvent(m_display, 1, pressed ? True : False, 0);
        XSync(m_display, False);
    }

private:
    Display* m_display;
    bool m_ok = false;
};

TEST(AgentDisplay, AnIslandDraggedNearTheLeftEdgeDocksThereAndStaysThereAfterARestart)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    auto xvfb = Xvfb::start(1512, 982);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string display = xvfb.value()->display();
    TempHome home;
    SyntheticPointer pointer(display);
    ASSERT_TRUE(pointer.ok()) << "the X server offers no XTest";
    pointer.move_to(756, 700);
    {
        AgentRun agent(home, display);
        ASSERT_TRUE(wait_until([&] { return query_island(display).viewable; })) << agent.log();

        // The pointer over the closed island opens the panel at the notch.
        pointer.glide_to(756, 700, 756, 20);
        const auto opened = wait_for_island_at_rest(
            agent, display, [](const DrawnFrame& f) { return f.frame && f.frame->w == 592 && f.frame->y == 0; });
        ASSERT_TRUE(opened) << window_frame_answer() << agent.log();
        const auto open = opened->frame;

        // A press on the drag handle (22 pt, 10 pt inside the panel's left margin and top), a drag
        // to 15 pt from the left edge, 200 pt down, and the release.
        const int handle_x = int(open->x) + 14 + 32 - 22 + 11;
        const int handle_y = 10 + 11;
        pointer.glide_to(756, 20, handle_x, handle_y);
        ASSERT_TRUE(wait_for_island_input_at(display, handle_x, handle_y)) << "the press is the island's";
        pointer.button(true);
        // The agent takes the drag's hold from where the pointer is when it sees the press.
        ASSERT_TRUE(wait_until([&] {
            const auto frame = last_frame(agent);
            return frame && frame->dragging;
        })) << "the press on the handle starts a drag: "
            << agent.log();
        pointer.glide_to(handle_x, handle_y, 15 + 21, 200 + 21);
        // The release waits until the island has followed the pointer to its last place, near
        // the left edge, where the edge draws it in.
        ASSERT_TRUE(wait_for_island_at_rest(agent, display,
            [](const DrawnFrame& f) { return f.dragging && f.frame && f.frame->x < 20 && f.frame->y > 180; }))
            << "the island follows the pointer: " << window_frame_answer() << agent.log();
        pointer.button(false);

        // Docked at x = 0, lengthened by its 14 pt margin above and below the docked rectangle.
        // The frame can rest at x = 0 with the floating width while the docking move runs, so
        // the wait is for the docked width.
        const auto docked_frame = wait_for_island_at_rest(
            agent, display, [](const DrawnFrame& f) { return f.frame && f.frame->x == 0 && f.frame->w == 564; });
        ASSERT_TRUE(docked_frame) << window_frame_answer() << agent.log();
        const auto docked = docked_frame->frame;
        EXPECT_EQ(docked->y, 200 - 14);
        EXPECT_EQ(docked->w, 564);
        const ServerView view = query_island(display);
        EXPECT_EQ(view.x, -20) << "the X server has the window at the edge";
        EXPECT_EQ(view.y, 200 - 14 - 16);
        EXPECT_EQ(view.width, 564 + 40);

        const auto stored = load_notch_position();
        ASSERT_TRUE(stored) << home.read(".havrel/notch-position.json");
        EXPECT_EQ(*stored, (StoredRect { 0, 200, 564, docked->h - 28, 1512, 982 }))
            << "the docked rectangle and the screen it was docked on";
        for (const auto& entry : std::filesystem::directory_iterator(home.state_dir()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << "the atomic writer leaves no temporary file: " << entry.path();

        pointer.glide_to(15 + 21, 200 + 21, 800, 800);
        auto status = agent.stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }

    // Started again, the closed island is back at the left edge as the docked strip: 33 pt wide,
    // 78 pt long with no sessions, 8 pt margins above and below, at the stored height.
    AgentRun again(home, display);
    ASSERT_TRUE(wait_until([&] { return query_island(display).viewable; })) << again.log();
    const auto rest
        = wait_for_island_at_rest(again, display, [](const DrawnFrame& f) { return f.frame && f.frame->x == 0; });
    ASSERT_TRUE(rest) << window_frame_answer() << again.log();
    EXPECT_EQ(*rest->frame, (RectF { 0, 192, 33, 94 }));
    const ServerView view = query_island(display);
    EXPECT_EQ(view.x, -20);
    EXPECT_EQ(view.y, 192 - 16);
    EXPECT_EQ(view.width, 33 + 40);
    EXPECT_EQ(view.height, 94 + 40);
}

TEST(AgentDisplay, WithoutADisplayTheAgentEndsBeforeAnyWindow)
{
    HAVREL_SKIP_ON_SHARED_HOST();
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

// The run function's steps up to the platform hot-key manager, seen from outside: the demo
// scene is chosen (step 7) before the HTTP thread listens (step 12), then the hook socket is
// bound (step 14), then the hot-key manager is created (step 16), whose failure ends the agent.
TEST(AgentDisplay, StartUpTakesItsStepsInOrderUpToTheHotKeyManager)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    TempHome home;
    AgentRun agent(home, std::nullopt, program_beside_havrel("havrel-agent"), { { "HAVREL_DEMO_SCENE", " Bogus " } });
    auto status = agent.wait_for_end(15s);
    ASSERT_TRUE(status) << "the agent ends by itself: " << agent.log();
    EXPECT_TRUE(status->success());
    std::vector<std::string> lines;
    std::istringstream log(agent.log());
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << agent.log();
    EXPECT_EQ(lines[0],
        "Havrel: unknown HAVREL_DEMO_SCENE=\"bogus\"; ignoring (expected one of: hero, idle, streaming, approval, "
        "compaction, usage, multi, default)");
    EXPECT_EQ(lines[1], "Havrel: HTTP server listening on 18484");
    const std::string listening = "Island: listening at ";
    ASSERT_TRUE(lines[2].starts_with(listening)) << lines[2];
    EXPECT_EQ(lines[3], "Havrel: hotkey manager unavailable: DISPLAY is not set");
    struct stat socket_file { };
    ASSERT_EQ(::stat(lines[2].substr(listening.size()).c_str(), &socket_file), 0) << lines[2];
    EXPECT_TRUE(S_ISSOCK(socket_file.st_mode)) << "the hook socket was bound before the agent ended";
}

} // namespace
} // namespace havrel

// The product's main road under Xvfb: a permission request through a real `havrel hook` opens
// the island's approval card; a synthetic click on its drawn Allow button makes the hook print
// the allow answer, and one on Deny the deny answer. Pointer and clicks go through xdotool.
#include <algorithm>
#include <string>
#include <vector>

#include "app/agent_harness.h"
#include "app/drawn_allow_button.h"
#include "app/reading_time.h"
#include "support/golden.h"
#include "support/png_image.h"
#include "support/x11_capture.h"

// Last: Xlib's macros clash with the headers above.
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace havrel::testing;
using havrel::testing::XTypist;

const std::string deny_line
    = R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied via havrel"},"hookEventName":"PermissionRequest"}})"
      "\n";

// The screen as the X server holds it, written to the test artifacts for a failure's message.
std::string save_screen(const std::string& display_name, const std::string& name)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return "(no screen)";
    auto shot = capture_x11_window(display, DefaultRootWindow(display));
    XCloseDisplay(display);
    const std::filesystem::path path = test_artifacts_dir() / (name + ".png");
    return shot.ok() && write_png(path, shot.value()).ok() ? "screen in " + path.string() : "(no screen)";
}

// The open panel's width on screen: 564 pt, its 14 pt frame margins and the window's 20 pt on
// each side.
constexpr int open_window_width = 564 + 28 + 40;

// Puts the pointer on the island, which opens its panel under it (a pointer on the panel body
// expands the island), and returns the Allow button of the request's card once the panel has
// come to rest. Clicks then stay inside the open panel, whose regions no longer change under them.
std::optional<Point> open_panel_allow_button(const AgentRun& agent, const std::string& display)
{
    const ServerView view = query_island(display);
    if (!view.found)
        return std::nullopt;
    const int x = view.x + view.width / 2;
    const int y = std::max(view.y, 0) + 30;
    if (!xdotool(display, { "mousemove", "--sync", std::to_string(x), std::to_string(y) }))
        return std::nullopt;
    if (!wait_for_island_at_rest(agent, display, [](const DrawnFrame& f) { return f.view == "Expanded"; }))
        return std::nullopt;
    if (query_island(display).width != open_window_width)
        return std::nullopt;
    return wait_for_live_allow_button(agent, display);
}

// A click where the island takes the pointer, once it does.
bool click_at(const std::string& display, Point p)
{
    return wait_for_island_input_at(display, p.x, p.y)
        && xdotool(display, { "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y) })
        && xdotool(display, { "click", "1" });
}

TEST(IslandApprovalDisplay, AllowAndDenyOnTheDrawnCardAnswerTheWaitingHook)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    const std::string& display = run.display;
    const TempHome& home = run.home;
    AgentRun& agent = *run.agent;

    // A request through the real hook: the island opens its attention card, 444 pt wide, with
    // Allow at the card's right end.
    auto pre = run_process(hook_command(home, "claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre.ok()) << pre.error();
    auto allowed = std::async(std::launch::async,
        [command = hook_command(home, "claude-05-PermissionRequest.json")] { return run_process(command); });
    const std::string mini_frame = R"({"h":157.0,"ok":true,"scale":1.0,"w":472.0,"x":520.0,"y":0.0})";
    ASSERT_TRUE(wait_until([&] { return window_frame_answer() == mini_frame; })) << window_frame_answer();
    const auto on_card = wait_for_live_allow_button(agent, display);
    ASSERT_TRUE(on_card) << "the attention card draws Allow: " << agent.log();
    const ServerView mini = query_island(display);
    EXPECT_GT(on_card->x, mini.x + mini.width / 2);

    // With the pointer on the island its panel opens, the request's card at its bottom; a click
    // on the Allow drawn there answers the hook.
    const auto allow = open_panel_allow_button(agent, display);
    ASSERT_TRUE(allow) << "the open panel draws the request's card: " << window_frame_answer();
    ASSERT_TRUE(click_at(display, *allow));
    ASSERT_EQ(allowed.wait_for(event_wait_bound), std::future_status::ready)
        << "the click answers the hook: " << agent.log();
    auto allow_run = allowed.get();
    ASSERT_TRUE(allow_run.ok()) << allow_run.error();
    EXPECT_TRUE(allow_run.value().status.success());
    EXPECT_EQ(allow_run.value().out, allow_answer);
    EXPECT_TRUE(wait_until([&] { return !find_allow_button(display); })) << "the card goes once answered";

    // Once the panel has come to rest at its new size the pointer leaves (a leave while it still
    // shrinks is not a leave), and the island closes again before the next request comes.
    ASSERT_TRUE(wait_for_island_at_rest(
        agent, display, [](const DrawnFrame& f) { return !f.region(action_approval_allow).has_value(); }));
    ASSERT_TRUE(xdotool(display, { "mousemove", "--sync", "756", "900" }));
    const std::string closed_frame = R"({"h":33.0,"ok":true,"scale":1.0,"w":340.0,"x":586.0,"y":0.0})";
    ASSERT_TRUE(wait_until([&] { return window_frame_answer() == closed_frame; })) << window_frame_answer();

    // The next request, answered by Deny: 54 pt left of Allow (a 48 pt button and a 6 pt gap).
    auto pre_again = run_process(hook_command(home, "claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre_again.ok()) << pre_again.error();
    auto denied = std::async(std::launch::async,
        [command = hook_command(home, "claude-05-PermissionRequest.json")] { return run_process(command); });
    ASSERT_TRUE(wait_until([&] { return find_allow_button(display).has_value(); }))
        << save_screen(display, "approval_second_request") << "; " << window_frame_answer() << "; " << agent.log();
    const auto second = open_panel_allow_button(agent, display);
    ASSERT_TRUE(second) << "the second request's card: " << window_frame_answer();
    ASSERT_TRUE(click_at(display, { second->x - 54, second->y }));
    ASSERT_EQ(denied.wait_for(event_wait_bound), std::future_status::ready)
        << "the click answers the hook: " << agent.log();
    auto deny_run = denied.get();
    ASSERT_TRUE(deny_run.ok()) << deny_run.error();
    EXPECT_TRUE(deny_run.value().status.success());
    EXPECT_EQ(deny_run.value().out, deny_line);

    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(IslandApprovalDisplay, APointerRestingOnTheSelfOpenedCardAnswersAndTheKeyboardGoesBack)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    const std::string& display = run.display;
    const TempHome& home = run.home;
    AgentRun& agent = *run.agent;
    // Another client's window has the keyboard, as the user's terminal has.
    XTypist terminal(display, XTypist::Focus::Take);
    ASSERT_TRUE(terminal.ok() && terminal.has_focus());

    // A request opens the small island by itself; the pointer goes to its Allow and rests there
    // half a second, as a person's does, before the click.
    auto pre = run_process(hook_command(home, "claude-04-PreToolUse.json"));
    ASSERT_TRUE(pre.ok()) << pre.error();
    auto allowed = std::async(std::launch::async,
        [command = hook_command(home, "claude-05-PermissionRequest.json")] { return run_process(command); });
    const auto allow = wait_for_live_allow_button(agent, display);
    ASSERT_TRUE(allow) << "the small island draws the request's card: " << agent.log();
    terminal.move_to(allow->x, allow->y);
    ASSERT_TRUE(wait_for_hover(agent, action_approval_allow)) << "the agent sees the pointer on Allow";
    std::this_thread::sleep_for(500ms);
    const auto still = find_allow_button(display);
    EXPECT_TRUE(still && still->x == allow->x && still->y == allow->y)
        << "the card stays under the resting pointer: " << save_screen(display, "resting_on_allow");
    terminal.click_at(allow->x, allow->y);
    const bool answered = allowed.wait_for(event_wait_bound) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the click where Allow is drawn answers: " << save_screen(display, "resting_click") << "; "
                          << window_frame_answer();
    if (answered) {
        auto allow_run = allowed.get();
        ASSERT_TRUE(allow_run.ok()) << allow_run.error();
        EXPECT_EQ(allow_run.value().out, allow_answer);
    }
    EXPECT_TRUE(wait_until([&] { return terminal.has_focus(); }))
        << "the click that answers leaves the keyboard with the other window";

    // A click into the open panel that answers nothing gives the island the keyboard until it
    // closes. The pointer opens the panel first, and leaves once it has settled.
    const ServerView island = query_island(display);
    const int x = island.x + island.width / 2;
    const int y = std::max(island.y, 0) + 20;
    terminal.move_to(x, y);
    ASSERT_TRUE(wait_until([&] { return query_island(display).width == open_window_width; })) << window_frame_answer();
    ASSERT_TRUE(wait_for_island_at_rest(agent, display, [](const DrawnFrame& f) { return f.view == "Expanded"; }));
    ASSERT_TRUE(wait_for_island_input_at(display, x, y));
    terminal.click_at(x, y);
    ASSERT_TRUE(wait_until([&] { return query_island(display).has_focus; }))
        << "a click gives the island the keys: " << save_screen(display, "focus_click");
    ASSERT_TRUE(wait_for_island_at_rest(agent, display));
    terminal.move_to(756, 900);
    const std::string closed_frame = R"({"h":33.0,"ok":true,"scale":1.0,"w":340.0,"x":586.0,"y":0.0})";
    ASSERT_TRUE(wait_until([&] { return window_frame_answer() == closed_frame; })) << window_frame_answer();
    EXPECT_TRUE(wait_until([&] { return terminal.has_focus(); }))
        << "a closed island never holds the keyboard: it goes back to the window that had it";

    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// A session's request through the real hook: its PreToolUse, then the PermissionRequest, held
// until answered. The session works in ~/projects/<folder> and runs `command`. `asked`, when
// given, is set to the moment the PermissionRequest starts.
std::future<Result<ProcessResult>> hold_session_request(const TempHome& home, const std::string& session,
    const std::string& folder, const std::string& command, std::chrono::steady_clock::time_point* asked = nullptr)
{
    const std::filesystem::path cwd = home.path() / "projects" / folder;
    std::filesystem::create_directories(cwd);
    auto vary = [&](std::string payload) {
        const std::vector<std::pair<std::string, std::string>> pairs {
            { "f966bd9a-dc11-464b-a0e8-6be031cf7e6b", session }, { "/home/user/project", cwd.string() },
            { "echo hello > out.txt", command }, { "toolu_01154b07095c2646698af69a", "toolu_" + session.substr(0, 8) }
        };
        for (const auto& [from, to] : pairs) {
            for (auto at = payload.find(from); at != std::string::npos; at = payload.find(from, at + to.size()))
                payload.replace(at, from.size(), to);
        }
        return payload;
    };
    auto pre = run_process(hook_command_with(home, vary(app_payload("claude-04-PreToolUse.json"))));
    EXPECT_TRUE(pre.ok() && pre.value().out.empty());
    if (asked)
        *asked = std::chrono::steady_clock::now();
    return std::async(
        std::launch::async, [command = hook_command_with(home, vary(app_payload("claude-05-PermissionRequest.json")))] {
            return run_process(command);
        });
}

bool held(std::future<Result<ProcessResult>>& hook)
{
    return hook.wait_for(0s) == std::future_status::timeout;
}

constexpr unsigned x11_j = 36 + 8;

// Session A's card is on screen, the pointer resting on its Allow, when session B (another
// project) asks: B's card takes the place under the pointer. A click and Super+Shift+J that come
// 0.3 s after B asked answer nothing, and the buttons show it; once B's card has stood for the
// reading time, the click answers B. The rule is about time: a try where this process came to
// the click only after B's card could have been read proves nothing and is made again with
// another session.
TEST(IslandApprovalDisplay, ACardThatChangesUnderTheRestingPointerAnswersOnlyOnceItHasBeenRead)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    const std::string& display = run.display;
    AgentRun& agent = *run.agent;
    XTypist user(display, XTypist::Focus::Take);
    ASSERT_TRUE(user.ok() && user.super_is_mod4());

    auto a = hold_session_request(run.home, "a1a1a1a1-0000-4000-8000-00000000000a", "alpha", "echo one > one.txt");
    const auto allow = wait_for_live_allow_button(agent, display);
    ASSERT_TRUE(allow) << "A's card, live: " << agent.log();
    user.move_to(allow->x, allow->y);
    ASSERT_TRUE(wait_for_hover(agent, action_approval_allow)) << "the agent sees the pointer on A's Allow";

    // Each changed frame's texts go to the agent's standard error (HAVREL_SCENE_DEBUG): the
    // moment B's card is drawn, and with it the regions the click meets.
    std::future<Result<ProcessResult>> b;
    std::vector<std::future<Result<ProcessResult>>> earlier; // the requests of tries made again
    std::chrono::steady_clock::time_point asked;
    std::vector<IslandPicture> pictures;
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
        const std::string n = std::to_string(attempt);
        const std::string command = "echo two" + n + " > two.txt";
        const std::string session = "b2b2b2b" + n + "-0000-4000-8000-00000000000b";
        if (b.valid())
            earlier.push_back(std::move(b));
        b = hold_session_request(run.home, session, "beta" + n, command, &asked);
        ASSERT_TRUE(wait_until([&] { return agent.log().find(command) != std::string::npos; }))
            << "B's card is drawn: " << agent.log();
        std::this_thread::sleep_until(asked + 300ms);
        user.click_at(allow->x, allow->y);
        user.super_shift(x11_j);
        const auto pressed = std::chrono::steady_clock::now();
        // Pictures of the screen while B's card is new, until one shows its buttons not live or
        // the agent has drawn them live (the frame that drew the card may reach the screen a
        // little after its texts reached the log), looked at afterwards.
        pictures.clear();
        wait_until([&] {
            const auto frame = last_frame(agent);
            const bool live = frame && frame->live == session;
            if (auto picture = capture_island(display))
                pictures.push_back(std::move(*picture));
            return live || (!pictures.empty() && !allow_button_in(pictures.back()));
        });
        // B's card was drawn after B asked: a click and key pressed less than the reading time
        // after the ask came while it was new. A try in which this process, starved by other
        // work, took no picture of the card while it was new is made again too.
        in_time = pressed - asked < std::chrono::milliseconds(answer_reading_time) - 100ms
            && std::any_of(pictures.begin(), pictures.end(),
                [](const IslandPicture& picture) { return !allow_button_in(picture); });
    }
    ASSERT_TRUE(in_time) << "the machine was too slow five times to click while B's card was new, or B's buttons "
                            "were never drawn dimmed";
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(held(b)) << "the click or the hot key answered B, whose card came " << save_screen(display, "b_unread");
    EXPECT_TRUE(held(a)) << "the hot key answered A, whose card had gone";
    EXPECT_TRUE(std::any_of(
        pictures.begin(), pictures.end(), [](const IslandPicture& picture) { return !allow_button_in(picture); }))
        << "B's buttons are drawn as not live yet (" << pictures.size() << " pictures)";

    // Live again in B's card: at the same place, once it has stood for the reading time.
    const auto live = wait_for_live_allow_button(agent, display);
    ASSERT_TRUE(live) << save_screen(display, "b_live");
    EXPECT_TRUE(live->x == allow->x && live->y == allow->y) << "the buttons never moved";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(answer_reading_time));
    user.click_at(allow->x, allow->y);
    ASSERT_EQ(b.wait_for(event_wait_bound), std::future_status::ready) << "the click answers B: " << agent.log();
    auto b_run = b.get();
    ASSERT_TRUE(b_run.ok()) << b_run.error();
    EXPECT_EQ(b_run.value().out, allow_answer);
    EXPECT_TRUE(held(a)) << "A still waits";

    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// A click the moment the card's buttons are drawn live answers it: first with the pointer
// brought there, then with the small card opening under a pointer that rests where its Allow
// is drawn. Nothing but the reading time keeps a click from answering while the island opens.
TEST(IslandApprovalDisplay, AClickTheMomentTheButtonsTurnLiveAnswersTheCardThatOpenedUnderThePointer)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    const std::string& display = run.display;
    AgentRun& agent = *run.agent;
    XTypist user(display, XTypist::Focus::Take);
    ASSERT_TRUE(user.ok());
    const std::string closed_frame = R"({"h":33.0,"ok":true,"scale":1.0,"w":340.0,"x":586.0,"y":0.0})";

    std::optional<Point> allow;
    for (int round = 0; round < 2; ++round) {
        const std::string id = std::string(8, char('c' + round)) + "-0000-4000-8000-00000000000" + char('c' + round);
        if (allow) {
            // The pointer rests where Allow was drawn, outside the closed island.
            user.move_to(allow->x, allow->y);
            ASSERT_TRUE(wait_until([&] { return window_frame_answer() == closed_frame; }))
                << "round " << round << ": " << window_frame_answer();
        }
        auto hook = hold_session_request(run.home, id, "gamma", "echo three > three.txt");
        const auto asked = std::chrono::steady_clock::now();
        std::optional<Point> live;
        while (!(live = find_allow_button(display)) && std::chrono::steady_clock::now() - asked < event_wait_bound) { }
        ASSERT_TRUE(live) << "round " << round << ": the card's Allow turns live: " << agent.log();
        const auto seen = std::chrono::steady_clock::now();
        if (allow)
            EXPECT_TRUE(live->x == allow->x && live->y == allow->y) << "round " << round;
        else
            allow = live;
        user.click_at(live->x, live->y);
        EXPECT_GE(seen - asked, std::chrono::milliseconds(answer_reading_time)) << "round " << round;
        ASSERT_EQ(hook.wait_for(event_wait_bound), std::future_status::ready)
            << "round " << round << ": the click on the live Allow answers: " << save_screen(display, "live_click")
            << "; " << agent.log();
        auto answered = hook.get();
        ASSERT_TRUE(answered.ok()) << answered.error();
        EXPECT_EQ(answered.value().out, allow_answer) << "round " << round;
        user.move_to(756, 900);
    }

    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

} // namespace
} // namespace havrel

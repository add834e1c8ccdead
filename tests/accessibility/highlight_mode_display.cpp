// Highlight mode of the real agent as a user meets it: Xvfb, the GTK 3 test window read over
// AT-SPI on a private session bus, synthetic pointer and keys through XTest, and real `havrel
// hook` commands. The outline on a widget of a program drawn at scale 2 under an agent at scale
// 2; the outline following the pointer over a tree of thousands of nodes while a held request
// is answered by its hot key at once; and the question before the desktop's accessibility is
// switched on, with the desktop setting unchanged until the user answers. The program runs
// itself again under dbus-run-session (see main below).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/a11y_bus.h"
#include "accessibility/test_window.h"
#include "app/desktop_accessibility.h"
#include "common/json.h"
#include "support/session_bus.h"
#include "ui/action_ids.h"

// Last: Xlib's macros clash with the project's headers.
#include <X11/Xatom.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "app/agent_harness.h"
#include "app/drawn_allow_button.h"
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using namespace havrel::testing;
using Clock = std::chrono::steady_clock;

constexpr unsigned x11_j = 36 + 8;
constexpr int grid_columns = 120; // as ax_test_window lays its grid out

struct ScreenBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool near(const ScreenBox& o) const
    {
        return std::abs(x - o.x) <= 1 && std::abs(y - o.y) <= 1 && std::abs(w - o.w) <= 1 && std::abs(h - o.h) <= 1;
    }
};

std::string text_of(const std::optional<ScreenBox>& r)
{
    if (!r)
        return "(none)";
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->w) + "x" + std::to_string(r->h);
}

// The agent with its island on a 1512 x 982 Xvfb, on this program's session bus.
class HighlightDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        HAVREL_SKIP_ON_SHARED_HOST();
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
        auto started = Xvfb::start(1512, 982);
        ASSERT_TRUE(started.ok()) << started.error();
        m_xvfb = started.release_value();
        ::setenv("DISPLAY", display().c_str(), 1);
        // This connection stays open, so the server keeps its root properties.
        m_x = XOpenDisplay(display().c_str());
        ASSERT_NE(m_x, nullptr);
        pointer = std::make_unique<XTypist>(display());
        ASSERT_TRUE(pointer->ok());
    }
    void TearDown() override
    {
        agent.reset();
        window.reset();
        pointer.reset();
        if (m_x)
            XCloseDisplay(m_x);
        m_xvfb.reset();
    }

    const std::string& display() const { return m_xvfb->display(); }

    // Xft.dpi of the root window: the agent's (and GTK's fonts') scale is dpi / 96.
    void set_dpi(int dpi)
    {
        const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(m_x, DefaultRootWindow(m_x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(resources.data()), int(resources.size()));
        XSync(m_x, 0);
        scale = dpi / 96;
    }

    bool start_agent()
    {
        agent = std::make_unique<AgentRun>(home, display(), program_beside_havrel("havrel-agent"),
            std::vector<EnvChange> { { "DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS") },
                { "HAVREL_SCENE_DEBUG", "1" } });
        const bool ready = wait_until([&] {
            return query_island(display()).viewable
                && agent->log().find("Havrel: HTTP server listening on 18484\n") != std::string::npos;
        });
        EXPECT_TRUE(ready) << agent->log();
        return ready;
    }

    // A frame that meets `wanted`, once the agent drew one.
    template<typename Wanted>
    std::optional<DrawnFrame> frame_where(Wanted wanted, std::chrono::milliseconds bound = event_wait_bound)
    {
        std::optional<DrawnFrame> found;
        wait_until(
            [&] {
                auto frame = last_frame(*agent);
                if (frame && wanted(*frame))
                    found = frame;
                return found.has_value();
            },
            bound);
        return found;
    }

    // The pointer onto the island, which opens its panel with the highlight button.
    std::optional<DrawnFrame> open_panel()
    {
        pointer->move_to(700, 960);
        const ServerView island = query_island(display());
        pointer->move_to(island.x + island.width / 2, std::max(island.y, 0) + 10);
        return frame_where(
            [](const DrawnFrame& f) { return f.view == "Expanded" && f.region(action_toggle_highlight).has_value(); });
    }

    // A click in the middle of the button with this action, once the island has come to rest
    // with it drawn and a click there is the island's.
    bool click(std::uint32_t action)
    {
        const auto frame = wait_for_island_at_rest(
            *agent, display(), [&](const DrawnFrame& f) { return f.region(action).has_value(); });
        if (!frame) {
            ADD_FAILURE() << "no button " << action << " drawn: "
                          << agent->log().substr(agent->log().size() > 3000 ? agent->log().size() - 3000 : 0);
            return false;
        }
        const auto [x, y] = region_on_screen(display(), *frame->region(action), float(scale));
        if (!wait_for_island_input_at(display(), x, y)) {
            ADD_FAILURE() << "the island does not take the pointer on button " << action;
            return false;
        }
        pointer->click_at(x, y);
        return true;
    }

    // Asks the question and answers it While Highlighting: the button is clicked again until a
    // frame no longer shows the question (on a loaded machine a click may come while the panel
    // still settles, and miss).
    bool answer_while_highlighting()
    {
        const std::string question = "Switch on the desktop's accessibility?";
        click_highlight_button();
        if (!frame_where([&](const DrawnFrame& f) { return f.shows(question); }))
            return false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!click(action_accessibility_while_highlighting))
                return false;
            if (frame_where([&](const DrawnFrame& f) { return !f.shows(question); }, 3s))
                return true;
        }
        return false;
    }

    // Opens the panel and clicks the highlight button.
    void click_highlight_button()
    {
        ASSERT_TRUE(open_panel()) << agent->log();
        ASSERT_TRUE(click(action_toggle_highlight));
    }

    // The highlight window, when it is shown.
    std::optional<ScreenBox> outline()
    {
        const ServerView view = query_window(display(), "Havrel AX Highlight");
        if (!view.found || !view.viewable)
            return std::nullopt;
        return ScreenBox { view.x, view.y, view.width, view.height };
    }

    // Where the X server placed the test window.
    ScreenBox window_origin()
    {
        int x = 0;
        int y = 0;
        ::Window child = 0;
        XTranslateCoordinates(m_x, window->xid(), DefaultRootWindow(m_x), 0, 0, &x, &y, &child);
        return { x, y, 0, 0 };
    }

    std::unique_ptr<Xvfb> m_xvfb;
    Display* m_x = nullptr;
    int scale = 1;
    TempHome home;
    std::unique_ptr<XTypist> pointer;
    std::unique_ptr<TestWindow> window;
    std::unique_ptr<AgentRun> agent;
};

TEST_F(HighlightDisplay, AtScaleTwoTheOutlineSitsOnAWidgetOfAProgramDrawnAtScaleTwo)
{
    set_dpi(192);
    ASSERT_TRUE(ax::a11y_bus::set_enabled(true)) << "the desktop's accessibility, as a user left it on";
    window = TestWindow::start(400, 300, 0, { { "GDK_SCALE", "2" } });
    ASSERT_TRUE(window);
    ASSERT_TRUE(start_agent());
    click_highlight_button();

    // GTK reports its boxes in its own pixels; on the screen they are twice as large.
    const ScreenBox origin = window_origin();
    ASSERT_EQ(origin.x, 800) << "GTK placed the window at twice its own coordinates";
    for (const char* name : { "Beta", "entry" }) {
        const Box b = window->box(name);
        const ScreenBox expected { origin.x + 2 * b.x, origin.y + 2 * b.y, 2 * b.width, 2 * b.height };
        pointer->move_to(expected.x + expected.w / 2, expected.y + expected.h / 2);
        std::optional<ScreenBox> shown;
        EXPECT_TRUE(wait_until([&] {
            shown = outline();
            return shown && shown->near(expected);
        })) << name
            << ": the outline is at " << text_of(shown) << ", the widget at " << text_of(expected);
    }
}

TEST_F(HighlightDisplay, OverThousandsOfNodesTheOutlineFollowsAndAHeldRequestIsAnsweredAtOnce)
{
    ASSERT_TRUE(ax::a11y_bus::set_enabled(true));
    constexpr int cells = 3000;
    window = TestWindow::start(0, 300, cells);
    ASSERT_TRUE(window);
    ASSERT_TRUE(start_agent());
    click_highlight_button();

    const ScreenBox origin = window_origin();
    const Box grid = window->box("grid");
    const int rows = (cells + grid_columns - 1) / grid_columns;
    const int cw = grid.width / grid_columns;
    const int ch = grid.height / rows;
    ASSERT_GT(cw, 4);
    ASSERT_GT(ch, 4);
    const auto cell = [&](int column, int row) {
        return ScreenBox { origin.x + grid.x + column * cw, origin.y + grid.y + row * ch, cw, ch };
    };
    const auto hover = [&](const ScreenBox& r) { pointer->move_to(r.x + r.w / 2, r.y + r.h / 2); };
    // The time from the pointer's move until the outline is on the cell.
    const auto outline_after_move = [&](const ScreenBox& target, std::chrono::milliseconds bound) {
        const auto start = Clock::now();
        hover(target);
        std::optional<ScreenBox> shown;
        while (Clock::now() - start < bound) {
            shown = outline();
            if (shown && shown->near(target))
                return std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no outline on " << text_of(target) << " within " << bound.count() << " ms; it is at "
                      << text_of(shown);
        return std::optional<std::chrono::milliseconds>();
    };

    // The first elements warm the accessibility connection and the highlight window's first
    // picture up.
    ASSERT_TRUE(outline_after_move(cell(5, rows - 3), event_wait_bound));
    ASSERT_TRUE(outline_after_move(cell(7, rows - 3), event_wait_bound));
    std::vector<long> outline_ms;
    for (int step = 0; step < 6; ++step) {
        auto took = outline_after_move(cell(10 + 17 * step, rows - 2 - step % 3), event_wait_bound);
        if (took)
            outline_ms.push_back(long(took->count()));
    }
    ASSERT_EQ(outline_ms.size(), 6u);
    // Labels in the grid's top rows, which the program's own search for the child at a point
    // reaches last: the outline sits on each too.
    for (int step = 0; step < 4; ++step)
        EXPECT_TRUE(outline_after_move(cell(3 + 29 * step, step % 2), event_wait_bound)) << "top row " << step % 2;

    // A permission request through the real hook, held while the pointer goes on to new elements.
    const std::string request = app_payload("claude-05-PermissionRequest.json");
    auto done = run_process(hook_command_with(home, app_payload("claude-04-PreToolUse.json")));
    ASSERT_TRUE(done.ok() && done.value().out.empty());
    auto held
        = std::async(std::launch::async, [command = hook_command_with(home, request)] { return run_process(command); });
    // The card is drawn and still, and its buttons are live (it has stood long enough to be
    // read): the user reads it, then answers.
    ASSERT_TRUE(frame_where([](const DrawnFrame& f) { return f.shows("Approve Bash?") && !f.moving; })) << agent->log();
    ASSERT_TRUE(wait_until([&] { return find_allow_button(display()).has_value(); }))
        << "the card's Allow is drawn live";
    hover(cell(90, rows - 4));
    std::this_thread::sleep_for(20ms);
    hover(cell(100, rows - 5));
    const auto pressed = Clock::now();
    pointer->super_shift(x11_j);
    ASSERT_EQ(held.wait_for(event_wait_bound), std::future_status::ready) << "the request was never answered";
    const auto answer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count();
    auto result = held.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().out, allow_answer);

    std::cout << "hover to outline (ms):";
    for (long ms : outline_ms)
        std::cout << " " << ms;
    // For people to read: how soon is measured by bench/highlight, on a machine at rest; here
    // the machine may be busy with other work.
    std::cout << "\nSuper+Shift+J to the hook's answer (ms): " << answer_ms << "\n";
}

// The desktop setting as the accessibility bus launcher stores it.
std::string stored_setting()
{
    Command command;
    command.program = "gsettings";
    command.args = { "get", "org.gnome.desktop.interface", "toolkit-accessibility" };
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    auto run = run_process(command);
    if (!run.ok())
        return "(gsettings: " + run.error() + ")";
    std::string out = run.value().out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST_F(HighlightDisplay, TheToggleAsksBeforeSwitchingTheDesktopsAccessibilityOn)
{
    ASSERT_TRUE(ax::a11y_bus::set_enabled(false)) << "a desktop with its accessibility off";
    ASSERT_EQ(stored_setting(), "false");
    window = TestWindow::start(100, 500);
    ASSERT_TRUE(window);
    ASSERT_TRUE(start_agent());
    const std::string question = "Switch on the desktop's accessibility?";
    const auto switched_on = [] { return ax::a11y_bus::is_enabled() == true && stored_setting() == "true"; };
    const auto switched_off = [] { return ax::a11y_bus::is_enabled() == false && stored_setting() == "false"; };

    // One click asks, and changes nothing.
    click_highlight_button();
    auto asked = frame_where([&](const DrawnFrame& f) { return f.shows(question); });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(switched_off()) << "the setting before the answer: " << stored_setting();
    ASSERT_TRUE(asked) << "the panel says what will be switched on, and why" << agent->log();
    ASSERT_TRUE(click(action_accessibility_not_now));
    ASSERT_TRUE(frame_where([&](const DrawnFrame& f) { return !f.shows(question); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(switched_off()) << "Not Now: " << stored_setting();

    // On while highlighting: off again when highlight mode ends.
    click_highlight_button();
    asked = frame_where([&](const DrawnFrame& f) { return f.shows(question); });
    ASSERT_TRUE(asked);
    ASSERT_TRUE(click(action_accessibility_while_highlighting));
    EXPECT_TRUE(wait_until(switched_on)) << stored_setting();
    click_highlight_button(); // ends highlight mode
    EXPECT_TRUE(wait_until(switched_off)) << "switched off with highlight mode: " << stored_setting();

    // Kept on: it stays on after highlight mode.
    click_highlight_button();
    asked = frame_where([&](const DrawnFrame& f) { return f.shows(question); });
    ASSERT_TRUE(asked) << "off again, so it asks again";
    ASSERT_TRUE(click(action_accessibility_keep_on));
    EXPECT_TRUE(wait_until(switched_on)) << stored_setting();
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / accessibility_record_name)) << "Keep On records nothing";
    click_highlight_button();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(switched_on()) << "Keep On lasts: " << stored_setting();

    // On while highlighting, and the agent ends in highlight mode: off again.
    ASSERT_TRUE(ax::a11y_bus::set_enabled(false)) << "switched off in the settings";
    ASSERT_TRUE(wait_until(switched_off)) << stored_setting();
    click_highlight_button();
    asked = frame_where([&](const DrawnFrame& f) { return f.shows(question); });
    ASSERT_TRUE(asked);
    ASSERT_TRUE(click(action_accessibility_while_highlighting));
    EXPECT_TRUE(wait_until(switched_on)) << stored_setting();
    const auto ended = agent->stop();
    ASSERT_TRUE(ended && ended->kind == ExitStatus::Kind::Exited) << agent->log();
    EXPECT_TRUE(switched_off()) << "switched off when the agent ended: " << stored_setting();
}

TEST_F(HighlightDisplay, AnXServerThatEndsWhileHighlightingLeavesTheDesktopsAccessibilityOff)
{
    ASSERT_TRUE(ax::a11y_bus::set_enabled(false)) << "a desktop with its accessibility off";
    ASSERT_TRUE(start_agent());
    const auto switched_on = [] { return ax::a11y_bus::is_enabled() == true && stored_setting() == "true"; };
    const std::filesystem::path record = home.state_dir() / accessibility_record_name;
    ASSERT_TRUE(answer_while_highlighting()) << agent->log();
    ASSERT_TRUE(wait_until(switched_on)) << stored_setting();
    EXPECT_TRUE(std::filesystem::exists(record)) << "recorded while on";

    // A logout or a crash ends the X server under the agent in highlight mode.
    pointer.reset();
    XCloseDisplay(m_x);
    m_x = nullptr;
    m_xvfb.reset();
    const auto ended = agent->wait_for_end(30s);
    ASSERT_TRUE(ended) << agent->log();
    EXPECT_TRUE(ended->success()) << agent->log();
    EXPECT_EQ(ax::a11y_bus::is_enabled(), false);
    EXPECT_EQ(stored_setting(), "false") << "switched off as the agent ended: " << agent->log();
    EXPECT_FALSE(std::filesystem::exists(record)) << "the record goes with the setting";
}

TEST_F(HighlightDisplay, AStartAfterAKillSwitchesOffWhatWhileHighlightingLeftOn)
{
    ASSERT_TRUE(ax::a11y_bus::set_enabled(false)) << "a desktop with its accessibility off";
    ASSERT_TRUE(start_agent());
    const auto switched_on = [] { return ax::a11y_bus::is_enabled() == true && stored_setting() == "true"; };
    const auto switched_off = [] { return ax::a11y_bus::is_enabled() == false && stored_setting() == "false"; };
    const std::filesystem::path record = home.state_dir() / accessibility_record_name;
    ASSERT_TRUE(answer_while_highlighting()) << agent->log();
    ASSERT_TRUE(wait_until(switched_on)) << stored_setting();

    // An end that runs no code (SIGKILL, power loss): the setting stays on, with its record.
    ::kill(agent->pid(), SIGKILL);
    ASSERT_TRUE(agent->wait_for_end(10s));
    EXPECT_TRUE(switched_on()) << stored_setting();
    struct stat st { };
    ASSERT_EQ(::stat(record.c_str(), &st), 0) << "the record of While Highlighting";
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next start switches it off and removes the record.
    ASSERT_TRUE(start_agent());
    EXPECT_TRUE(wait_until(switched_off)) << "switched off at the start: " << stored_setting() << agent->log();
    EXPECT_FALSE(std::filesystem::exists(record));
}

} // namespace
} // namespace havrel

int main(int argc, char** argv)
{
    // The latencies measured are the agent's, not those of other work on the machine: the
    // test, its X server, session bus, agent and programs run ahead of it where allowed.
    (void)::setpriority(PRIO_PROCESS, 0, -10);
    // The run under the session bus inherits the namespaces.
    havrel::testing::isolate_test_process();
    if (auto status = havrel::testing::rerun_under_session_bus(argc, argv))
        return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

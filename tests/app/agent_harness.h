// The real agent under Xvfb for display tests: private namespaces (its own /tmp and loopback),
// a run of havrel-agent with a temporary HOME, the island window as the X server sees it,
// GET /window-frame and real `havrel hook` commands.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "common/json.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "intake/http_server.h"
#include "platform/geometry.h"
#include "support/isolation.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/waits.h"
#include "support/xvfb.h"
#include "ui/scene.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#undef None
#undef Bool
#undef Status

namespace havrel::testing {

using namespace std::chrono_literals;

inline std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string program_beside_havrel(const char* name)
{
    const char* havrel = std::getenv("HAVREL_BIN");
    return havrel ? (std::filesystem::path(havrel).parent_path() / name).string() : name;
}

// What the X server says about the window titled "Havrel".
struct ServerView {
    bool found = false;
    bool override_redirect = false;
    int depth = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
    bool has_focus = false;
    unsigned long window = 0; // the X window id
};

// The top-level window with this title, as the X server sees it.
inline ServerView query_window(const std::string& display_name, const std::string& title)
{
    ServerView view;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return view;
    ::Window root = DefaultRootWindow(display);
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !view.found; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name && title == name) {
                XWindowAttributes attributes;
                XGetWindowAttributes(display, children[i], &attributes);
                view.found = true;
                view.window = children[i];
                view.override_redirect = attributes.override_redirect;
                view.depth = attributes.depth;
                view.viewable = attributes.map_state == IsViewable;
                ::Window child = 0;
                XTranslateCoordinates(display, children[i], root, 0, 0, &view.x, &view.y, &child);
                view.width = attributes.width;
                view.height = attributes.height;
                ::Window focus = 0;
                int revert = 0;
                XGetInputFocus(display, &focus, &revert);
                view.has_focus = focus == children[i];
            }
            if (name)
                XFree(name);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return view;
}

inline ServerView query_island(const std::string& display_name)
{
    return query_window(display_name, "Havrel");
}

inline std::string window_frame_answer()
{
    auto exchange
        = testing::http_exchange(default_http_port, testing::http_request("GET", "/window-frame", "127.0.0.1:18484"));
    return exchange.reply.body;
}

// The island's frame as GET /window-frame reports it; none before the first frame.
inline std::optional<RectF> window_frame_rect()
{
    auto json = parse_json(window_frame_answer());
    if (!json.ok() || !json.value().is_object() || !json.value().value("ok", false))
        return std::nullopt;
    const auto& v = json.value();
    return RectF { v.value("x", 0.0f), v.value("y", 0.0f), v.value("w", 0.0f), v.value("h", 0.0f) };
}

class AgentRun {
public:
    AgentRun(const TempHome& home, std::optional<std::string> display,
        std::string program = program_beside_havrel("havrel-agent"), std::vector<EnvChange> env = {})
        : m_log(m_logs.path() / "agent.err")
    {
        UniqueFd log(::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        Command command;
        command.program = std::move(program);
        // No session bus: the tray never reaches the desktop of the user running the tests.
        // XDG_RUNTIME_DIR stays the test's own (support/isolation.h), where the hook
        // commands the test runs find the agent's socket. Each changed frame goes to the log
        // (HAVREL_SCENE_DEBUG), where the waits on the island read it (last_frame).
        command.env = { { "HOME", home.path().string() }, { "DISPLAY", display },
            { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/havrel-test-bus" }, { "HAVREL_SCENE_DEBUG", "1" } };
        for (EnvChange& change : env)
            command.env.push_back(std::move(change));
        command.error_output = ProcessOutput::to_fd(log.get());
        auto spawned = spawn_child(command);
        EXPECT_TRUE(spawned.ok()) << spawned.error();
        if (spawned.ok())
            m_child = spawned.value();
    }
    ~AgentRun()
    {
        if (m_child && !m_status)
            stop();
    }

    pid_t pid() const { return m_child ? m_child->pid() : 0; }
    std::string log() const { return slurp(m_log); }
    bool running()
    {
        poll();
        return m_child && !m_status;
    }

    // Waits for the agent to end by itself.
    std::optional<ExitStatus> wait_for_end(std::chrono::milliseconds bound)
    {
        wait_until([&] { return !running(); }, bound);
        return m_status;
    }

    std::optional<ExitStatus> stop()
    {
        if (!m_child || m_status)
            return m_status;
        ::kill(m_child->pid(), SIGTERM);
        if (!wait_for_end(10s))
            ::kill(m_child->pid(), SIGKILL);
        return m_status;
    }

private:
    void poll()
    {
        if (!m_child || m_status)
            return;
        auto polled = m_child->try_wait();
        if (!polled.ok())
            m_status = ExitStatus { ExitStatus::Kind::Signaled, 0 };
        else if (polled.value())
            m_status = *polled.value();
    }

    TempDir m_logs;
    std::filesystem::path m_log;
    std::optional<Child> m_child;
    std::optional<ExitStatus> m_status;
};

// The last frame the agent wrote to its log (it writes each changed one with HAVREL_SCENE_DEBUG).
struct DrawnFrame {
    std::string tab;
    std::string view;
    bool moving = false; // the frame animation runs, or its final frame is still to be applied
    std::optional<RectF> frame; // the island's frame in points, as GET /window-frame answers it
    std::optional<std::uint32_t> hover; // the action of the region under the pointer
    bool dragging = false; // the panel is being dragged
    std::optional<std::string> live; // the session whose request's answer buttons it drew live
    std::vector<std::string> texts;
    std::vector<HitRegion> regions;

    bool shows(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
    std::optional<HitRegion> region(std::uint32_t action) const
    {
        for (const HitRegion& r : regions)
            if (r.action == action)
                return r;
        return std::nullopt;
    }
};

inline std::optional<DrawnFrame> last_frame(const AgentRun& agent)
{
    const std::string log = agent.log();
    constexpr std::string_view marker = "scene_dbg ";
    const std::size_t at = log.rfind(marker);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos)
        return std::nullopt; // still being written
    auto json = parse_json(std::string_view(log).substr(at + marker.size(), end - at - marker.size()));
    if (!json.ok())
        return std::nullopt;
    const Json& v = json.value();
    DrawnFrame frame;
    frame.tab = v.value("tab", "");
    frame.view = v.value("view", "");
    frame.moving = v.value("moving", false);
    if (const Json f = v.value("frame", Json()); f.is_array() && f.size() == 4)
        frame.frame = RectF { f[0].get<float>(), f[1].get<float>(), f[2].get<float>(), f[3].get<float>() };
    frame.dragging = v.value("dragging", false);
    if (const Json l = v.value("live", Json()); l.is_string())
        frame.live = l.get<std::string>();
    if (const Json h = v.value("hover", Json()); h.is_number())
        frame.hover = h.get<std::uint32_t>();
    frame.texts = v.value("texts", std::vector<std::string>());
    for (const Json& r : v.value("regions", Json::array()))
        frame.regions.push_back(
            { r[1].get<float>(), r[2].get<float>(), r[3].get<float>(), r[4].get<float>(), r[0].get<std::uint32_t>() });
    return frame;
}

// ---- Waits on the island: what the agent drew, where the X server has its window, where
// its input shape takes the pointer. Each waits for that state, however long a loaded machine
// takes to reach it, up to the generous event_wait_bound.

// What GET /window-frame answers: the island's frame in points and its scale; none before the
// first frame.
struct AppliedFrame {
    RectF rect;
    float scale = 1;
};
inline std::optional<AppliedFrame> applied_window_frame()
{
    auto json = parse_json(window_frame_answer());
    if (!json.ok() || !json.value().is_object() || !json.value().value("ok", false))
        return std::nullopt;
    const auto& v = json.value();
    return AppliedFrame { { v.value("x", 0.0f), v.value("y", 0.0f), v.value("w", 0.0f), v.value("h", 0.0f) },
        v.value("scale", 1.0f) };
}

// Whether the X server has the island's window where this frame puts it (20 pt beyond the frame
// at the sides, 16 above and 24 below, at the scale), on a screen whose monitor starts at 0, 0.
inline bool window_placed_at(const ServerView& view, const AppliedFrame& frame)
{
    const RectF& f = frame.rect;
    const float s = frame.scale;
    auto near = [](int pixels, float points) { return std::abs(float(pixels) - points) <= 1.0f; };
    return view.found && near(view.x, (f.x - 20) * s) && near(view.y, (f.y - 16) * s)
        && near(view.width, (f.w + 40) * s) && near(view.height, (f.h + 40) * s);
}

// Waits until the island has come to rest in a frame that meets `wanted`: the agent's last
// logged frame runs no frame animation and has no final frame still to apply, GET
// /window-frame answers that frame, and the X server has the window there. That frame, or none
// when the island does not come to rest so within the bound.
template<typename Wanted>
std::optional<DrawnFrame> wait_for_island_at_rest(const AgentRun& agent, const std::string& display, Wanted wanted,
    std::chrono::milliseconds bound = event_wait_bound)
{
    std::optional<DrawnFrame> rest;
    wait_until(
        [&] {
            auto frame = last_frame(agent);
            if (!frame || frame->moving || !frame->frame || !wanted(*frame))
                return false;
            const auto applied = applied_window_frame();
            if (!applied || !(applied->rect == *frame->frame) || !window_placed_at(query_island(display), *applied))
                return false;
            rest = std::move(frame);
            return true;
        },
        bound);
    return rest;
}
inline std::optional<DrawnFrame> wait_for_island_at_rest(const AgentRun& agent, const std::string& display)
{
    return wait_for_island_at_rest(agent, display, [](const DrawnFrame&) { return true; });
}

// Waits until the agent has seen the pointer over the region with this action (its frame
// lights that region up): the pointer's move has reached it.
inline bool wait_for_hover(const AgentRun& agent, std::uint32_t action)
{
    return wait_until([&] {
        const auto frame = last_frame(agent);
        return frame && frame->hover == action;
    });
}

// The middle of a region of the frame (window points) on the screen, with the window where the
// X server has it.
inline std::pair<int, int> region_on_screen(const std::string& display, const HitRegion& region, float scale = 1)
{
    const ServerView view = query_island(display);
    return { view.x + int((region.x + region.w / 2) * scale), view.y + int((region.y + region.h / 2) * scale) };
}

// Whether the window's input shape takes the pointer at the window-local pixel (x, y): a click
// there reaches the window.
inline bool input_shape_contains(Display* display, unsigned long window, int x, int y)
{
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    bool inside = false;
    for (int i = 0; i < count && !inside; ++i) {
        const XRectangle& r = rectangles[i];
        inside = x >= r.x && y >= r.y && x < r.x + int(r.width) && y < r.y + int(r.height);
    }
    if (rectangles)
        XFree(rectangles);
    return inside;
}

// Whether a click at this point of the screen is the island's: its window is mapped there and
// its input shape, as the X server has it, covers the point. The agent sets that shape from
// each picture it draws, so it can lag behind the frame the agent reports.
inline bool island_takes_pointer_at(const std::string& display_name, int x, int y)
{
    const ServerView view = query_island(display_name);
    if (!view.viewable || x < view.x || y < view.y || x >= view.x + view.width || y >= view.y + view.height)
        return false;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    const bool inside = input_shape_contains(display, view.window, x - view.x, y - view.y);
    XCloseDisplay(display);
    return inside;
}

// Waits until a click at this point of the screen would be the island's (`takes` true) or would
// pass through to what lies below (false). Send a click only once this holds.
inline bool wait_for_island_input_at(
    const std::string& display, int x, int y, bool takes = true, std::chrono::milliseconds bound = event_wait_bound)
{
    return wait_until([&] { return island_takes_pointer_at(display, x, y) == takes; }, bound);
}

// What `havrel hook` prints for a permission request the user allows.
inline const std::string allow_answer
    = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
      "\n";

// `havrel hook --source claude` with this payload on its standard input.
inline Command hook_command_with(const TempHome& home, std::string payload)
{
    Command command;
    command.program = std::getenv("HAVREL_BIN") ? std::getenv("HAVREL_BIN") : "havrel";
    command.args = { "hook", "--source", "claude" };
    command.env
        = { { "HOME", home.path().string() }, { "WEZTERM_PANE", std::nullopt }, { "ITERM_SESSION_ID", std::nullopt } };
    command.input = ProcessInput::from_bytes(std::move(payload));
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    // A held request waits for the test's answer: as long as any wait of the test.
    command.timeout = event_wait_bound;
    return command;
}

// The same with a payload file of tests/data/app.
inline std::string app_payload(const std::string& file)
{
    return slurp(std::filesystem::path(HAVREL_TEST_DATA_DIR) / "app" / file);
}
inline Command hook_command(const TempHome& home, const std::string& payload_file)
{
    return hook_command_with(home, app_payload(payload_file));
}

// Runs xdotool on the display; false when it fails.
inline bool xdotool(const std::string& display, std::vector<std::string> args)
{
    Command command;
    command.program = "xdotool";
    command.args = std::move(args);
    command.env = { { "DISPLAY", display } };
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = event_wait_bound;
    auto run = run_process(command);
    return run.ok() && run.value().status.success();
}

// Xvfb on a 1512 x 982 screen without a notch, a temporary HOME (filled by `prepare` before the
// agent starts), and the agent on that display, with `env` over its environment, its island
// window shown. Check `ready` (with ASSERT_TRUE) before using the rest.
struct AgentOnDisplay {
    std::unique_ptr<Xvfb> xvfb;
    std::string display;
    TempHome home;
    std::optional<AgentRun> agent;
    ::testing::AssertionResult ready = ::testing::AssertionFailure() << "not started";

    // The screen is 1512 x 982 pixels unless `screen` says otherwise.
    explicit AgentOnDisplay(const std::function<void(const TempHome&)>& prepare = {}, std::vector<EnvChange> env = {},
        std::pair<int, int> screen = { 1512, 982 })
    {
        if (prepare)
            prepare(home);
        auto started = Xvfb::start(screen.first, screen.second);
        if (!started.ok()) {
            ready = ::testing::AssertionFailure() << started.error();
            return;
        }
        xvfb = started.release_value();
        display = xvfb->display();
        agent.emplace(home, display, program_beside_havrel("havrel-agent"), std::move(env));
        if (wait_until([&] { return query_island(display).viewable; }))
            ready = ::testing::AssertionSuccess();
        else
            ready = ::testing::AssertionFailure() << "no island window: " << agent->log();
    }
};

} // namespace havrel::testing

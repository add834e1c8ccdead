// The desktop of the platform layer's end-to-end tests: a private Xvfb with openbox, terminals
// (tests/platform/fake_terminal.cpp and real ones), the real agent on a private session bus and
// a PATH whose macOS tools record any call. Shared by the test files of platform_e2e, whose
// main (in platform_e2e.cpp) runs the program again under dbus-run-session.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "app/session_agent.h"
#include "common/json.h"
#include "support/raw_http.h"
#include "support/x11_capture.h"
#include "support/xvfb.h"
#include "ui/action_ids.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status

namespace havrel::testing {

namespace fs = std::filesystem;

inline void write_program(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

// A folder for PATH whose open, osascript and launchctl write one line per call to calls.log
// and fail, and whose x-terminal-emulator records its folder and arguments. Where the test may
// mount (root in its private mount namespace), the same recorders also stand at the macOS
// paths /usr/bin/open, /usr/bin/osascript and /bin/launchctl (an overlay on /usr/bin, seen only
// by this test program and its children), so a call by absolute path is caught too.
class RecordingTools {
public:
    RecordingTools()
    {
        const std::string recorder = "#!/bin/sh\necho \"$0 $*\" >> '" + calls().string() + "'\nexit 1\n";
        for (const char* tool : { "open", "osascript", "launchctl" })
            write_program(bin() / tool, recorder);
        write_program(bin() / "x-terminal-emulator",
            "#!/bin/sh\n{ pwd; for a; do printf '%s\\n' \"$a\"; done; } >> '" + terminals().string() + "'\n");
        const fs::path upper = m_dir.path() / "usr-bin";
        const fs::path work = m_dir.path() / "usr-bin-work";
        fs::create_directories(upper);
        fs::create_directories(work);
        const std::string options = "lowerdir=/usr/bin,upperdir=" + upper.string() + ",workdir=" + work.string();
        // Never outside the private namespaces: there it would cover the machine's /usr/bin.
        if (in_private_namespaces() && ::geteuid() == 0
            && ::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) == 0) {
            m_trapped = true;
            for (const char* tool : { "open", "osascript", "launchctl" })
                write_program(fs::path("/usr/bin") / tool, recorder);
        }
    }
    ~RecordingTools()
    {
        if (m_trapped)
            ::umount2("/usr/bin", MNT_DETACH);
    }
    fs::path bin() const { return m_dir.path() / "bin"; }
    fs::path calls() const { return m_dir.path() / "calls.log"; }
    // Whether the macOS paths themselves record (see above).
    bool trapped() const { return m_trapped; }
    fs::path terminals() const { return m_dir.path() / "terminals.log"; }
    std::string path_value() const { return bin().string() + ":/usr/bin:/bin"; }

private:
    TempDir m_dir;
    bool m_trapped = false;
};

// The 32-bit items (windows, cardinals) of a window's property of this type, at most `most`;
// none when the window has no such property.
inline std::vector<unsigned long> property_items(
    Display* display, unsigned long window, const char* property, Atom type, long most = 1)
{
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, most, False, type, &actual,
            &format, &count, &after, &data)
            == Success
        && data && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data)
        XFree(data);
    return items;
}

// The X server's side of the desktop, as a pager sees it.
class Desktop {
public:
    explicit Desktop(const std::string& name)
        : m_display(XOpenDisplay(name.c_str()))
    {
    }
    ~Desktop()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

    unsigned long root_window(const char* property)
    {
        const auto items = property_items(m_display, DefaultRootWindow(m_display), property, XA_WINDOW);
        return items.size() == 1 ? items.front() : 0;
    }
    unsigned long active() { return root_window("_NET_ACTIVE_WINDOW"); }
    bool managed() { return root_window("_NET_SUPPORTING_WM_CHECK") != 0; }

    // What a taskbar does when the user picks a window.
    void activate(unsigned long window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(
            m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(m_display, False);
    }

    void move(int x, int y)
    {
        XTestFakeMotionEvent(m_display, 0, x, y, 0);
        XSync(m_display, False);
    }

    // A click as a user's mouse gives it: move, press, release.
    void click(int x, int y)
    {
        move(x, y);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(m_display, 1, True, 0);
        XTestFakeButtonEvent(m_display, 1, False, 0);
        XSync(m_display, False);
    }

    // The status dot of the one session that waits for input, in the island's body (below
    // `top`): the leftmost yellow the island draws there (the card's waveform lies to its
    // right). None while none is drawn.
    std::optional<std::pair<int, int>> waiting_dot(int top)
    {
        auto picture = capture_x11_window(m_display, DefaultRootWindow(m_display));
        if (!picture.ok())
            return std::nullopt;
        const RgbaImage& image = picture.value();
        int left = image.width;
        for (int y = top; y < image.height; ++y) {
            for (int x = 0; x < left; ++x) {
                const std::uint8_t* p = image.at(x, y);
                if (p[0] > 220 && p[1] > 170 && p[1] < 235 && p[2] < 90)
                    left = x;
            }
        }
        if (left == image.width)
            return std::nullopt;
        long sum_x = 0;
        long sum_y = 0;
        long count = 0;
        for (int y = top; y < image.height; ++y) {
            for (int x = left; x < std::min(left + 12, image.width); ++x) {
                const std::uint8_t* p = image.at(x, y);
                if (p[0] > 220 && p[1] > 170 && p[1] < 235 && p[2] < 90) {
                    sum_x += x;
                    sum_y += y;
                    ++count;
                }
            }
        }
        return std::pair(int(sum_x / count), int(sum_y / count));
    }

private:
    Display* m_display;
};

// A program of the test, ended (SIGTERM, then SIGKILL) with the object.
class Running {
public:
    Running() = default;
    explicit Running(Command command, const fs::path& output)
    {
        UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        command.output = ProcessOutput::to_fd(out.get());
        command.error_output = ProcessOutput::to_fd(out.get());
        auto started = spawn_child(command);
        EXPECT_TRUE(started.ok()) << command.program << ": " << (started.ok() ? "" : started.error());
        if (started.ok())
            m_child = started.value();
    }
    Running(Running&& other) noexcept
        : m_child(std::exchange(other.m_child, std::nullopt))
    {
    }
    ~Running()
    {
        if (!m_child)
            return;
        ::kill(m_child->pid(), SIGTERM);
        if (!wait_until([&] { return ended(); }, 5s)) {
            ::kill(m_child->pid(), SIGKILL);
            wait_until([&] { return ended(); }, 5s);
        }
    }
    pid_t pid() const { return m_child ? m_child->pid() : 0; }
    bool ended()
    {
        auto polled = m_child->try_wait();
        return !polled.ok() || polled.value().has_value();
    }

private:
    std::optional<Child> m_child;
};

inline std::string stop_payload(const std::string& session, const fs::path& cwd)
{
    return R"({"hook_event_name":"Stop","session_id":")" + session + R"(","cwd":")" + cwd.string() + R"("})";
}

class PlatformE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!in_private_namespaces())
            GTEST_SKIP() << "private namespaces are not allowed here; the agent would use the fixed socket and port";
        auto server = Xvfb::start(1512, 982);
        ASSERT_TRUE(server.ok()) << server.error();
        m_xvfb = std::move(server.value());
        m_desktop = std::make_unique<Desktop>(display());
        ASSERT_TRUE(m_desktop->ok());
    }

    std::string display() const { return m_xvfb->display(); }
    fs::path log(const std::string& name) const { return m_logs.path() / (name + ".log"); }
    std::string hook() const { return std::getenv("HAVREL_BIN") ? std::getenv("HAVREL_BIN") : "havrel"; }

    std::vector<EnvChange> environment() const
    {
        return { { "HOME", m_home.path().string() }, { "DISPLAY", display() }, { "PATH", m_tools.path_value() },
            { "TMUX", std::nullopt }, { "TMUX_PANE", std::nullopt }, { "WINDOWID", std::nullopt },
            { "WEZTERM_PANE", std::nullopt }, { "ITERM_SESSION_ID", std::nullopt }, { "TERMINAL", std::nullopt },
            { "XDG_CURRENT_DESKTOP", std::nullopt } };
    }

    void start_window_manager()
    {
        Command openbox;
        openbox.program = "openbox";
        openbox.args = { "--sm-disable" };
        openbox.env = environment();
        m_openbox = std::make_unique<Running>(openbox, log("openbox"));
        ASSERT_TRUE(wait_until([&] { return m_desktop->managed(); })) << slurp(log("openbox"));
    }

    // A terminal running `program args...` on its pseudo-terminal; its window id once shown.
    unsigned long start_terminal(const std::string& title, std::vector<std::string> options,
        std::vector<std::string> command, const std::vector<EnvChange>& extra = {})
    {
        Command terminal;
        terminal.program = HAVREL_FAKE_TERMINAL;
        terminal.args = { title };
        terminal.args.insert(terminal.args.end(), options.begin(), options.end());
        terminal.args.emplace_back("--");
        terminal.args.insert(terminal.args.end(), command.begin(), command.end());
        terminal.env = environment();
        terminal.env.insert(terminal.env.end(), extra.begin(), extra.end());
        m_terminals.emplace_back(terminal, log(title));
        unsigned long window = 0;
        EXPECT_TRUE(wait_until([&] {
            window = std::strtoul(slurp(log(title)).c_str(), nullptr, 10);
            return window != 0;
        })) << title
            << ": " << slurp(log(title));
        return window;
    }

    fs::path payload_file(const std::string& session, const fs::path& cwd)
    {
        fs::path file = m_logs.path() / (session + ".json");
        std::ofstream(file) << stop_payload(session, cwd);
        return file;
    }

    // The island's frame (x, y, w, h) once the island has come to rest in a frame that meets
    // `wanted` (wait_for_island_at_rest); none when that does not happen within `bound`.
    template<typename Wanted>
    std::optional<std::tuple<double, double, double, double>> settled_frame(
        Wanted wanted, std::chrono::milliseconds bound = event_wait_bound)
    {
        using Frame = std::tuple<double, double, double, double>;
        auto as_tuple = [](const RectF& r) { return Frame(r.x, r.y, r.w, r.h); };
        if (!m_agent) {
            ADD_FAILURE() << "no agent started";
            return std::nullopt;
        }
        const auto rest = wait_for_island_at_rest(
            *m_agent, display(), [&](const DrawnFrame& f) { return f.frame && wanted(as_tuple(*f.frame)); }, bound);
        if (!rest)
            return std::nullopt;
        return as_tuple(*rest->frame);
    }

    // Opens the panel as a user does, with the pointer on the island (on the card it opened for
    // the one session that waits for input, or on the closed island once that card has closed
    // by itself, as it does after 10 s on a slow machine), and finds that session's status dot
    // in the panel: once the panel has come to rest with its rows drawn, the leftmost yellow
    // below its header that lies in a row's dot region, where the island takes the pointer.
    // None when the panel does not come to that.
    std::optional<std::pair<int, int>> open_panel_on_waiting_dot()
    {
        auto island = settled_frame([](const auto& f) { return std::get<3>(f) > 0; });
        if (!island)
            return std::nullopt;
        const auto [x, y, w, h] = *island;
        m_desktop->move(int(x + w / 2), int(y + (h >= 60 ? 85 : h / 2)));
        auto row_dot = [](const HitRegion& r) {
            return action_in_family(r.action, ActionFamily::SessionDot) && r.action != action_approval_card_dot;
        };
        const auto open = wait_for_island_at_rest(*m_agent, display(),
            [&](const DrawnFrame& f) { return f.view == "Expanded" && std::ranges::any_of(f.regions, row_dot); });
        if (!open)
            return std::nullopt;
        const ServerView view = query_island(display());
        const auto applied = applied_window_frame();
        const float scale = applied ? applied->scale : 1;
        auto in_a_dot_region = [&](std::pair<int, int> p) {
            return std::ranges::any_of(open->regions, [&](const HitRegion& r) {
                return row_dot(r) && p.first >= view.x + int(r.x * scale) - 2
                    && p.first <= view.x + int((r.x + r.w) * scale) + 2 && p.second >= view.y + int(r.y * scale) - 2
                    && p.second <= view.y + int((r.y + r.h) * scale) + 2;
            });
        };
        std::optional<std::pair<int, int>> dot;
        const bool found = wait_until(
            [&] {
                dot = m_desktop->waiting_dot(view.y + int(76 * scale));
                return dot && in_a_dot_region(*dot) && island_takes_pointer_at(display(), dot->first + 40, dot->second);
            },
            20s);
        return found ? dot : std::nullopt;
    }

    // A click on the session's row at `dot` once the agent has seen the pointer on it (its frame
    // lights the row up); false, with no click, when it does not see it there (the panel closed
    // meanwhile, as one the pointer had just left does once its delay runs out).
    bool click_row_at(std::pair<int, int> dot)
    {
        m_desktop->move(dot.first + 40, dot.second);
        const bool on_row = wait_until(
            [&] {
                const auto frame = last_frame(*m_agent);
                return frame && frame->view == "Expanded" && frame->hover
                    && (action_in_family(*frame->hover, ActionFamily::SessionRow)
                        || action_in_family(*frame->hover, ActionFamily::SessionDot));
            },
            20s);
        if (on_row)
            m_desktop->click(dot.first + 40, dot.second);
        return on_row;
    }

    // Clicks the card of the one session that waits for input, as a user does, in the open panel
    // (open_panel_on_waiting_dot). Then waits for `done`; a click that did not bring it soon is
    // made again, at most three times, before the last wait for it.
    template<typename Done>::testing::AssertionResult click_waiting_session(AgentRun& agent, Done done)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto dot = open_panel_on_waiting_dot();
            const bool clicked = dot && click_row_at(*dot);
            m_desktop->move(700, 900);
            if (clicked && wait_until(done, 4s))
                return ::testing::AssertionSuccess();
        }
        if (wait_until(done))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << agent.log();
    }

    // Ends a session, so its card no longer waits, and lets the island come to rest before the
    // next event arrives.
    void end_session(const std::string& session)
    {
        Command end
            = hook_command_with(m_home, R"({"hook_event_name":"SessionEnd","session_id":")" + session + R"("})");
        ASSERT_TRUE(run_process(end).ok());
        // The next event may come while it still moves: no failure, so a short bound.
        settled_frame([](const auto&) { return true; }, 5s);
    }

    // A text field of the session as the session file has it; empty while it has no such session.
    std::string saved_field(const std::string& session, const char* field)
    {
        auto saved = parse_json(slurp(m_home.path() / ".havrel/sessions.json"));
        if (!saved.ok() || !saved.value().is_array())
            return {};
        for (const auto& s : saved.value()) {
            if (s.value("id", "") == session)
                return s.value(field, "");
        }
        return {};
    }
    std::string saved_status_text(const std::string& session) { return saved_field(session, "statusText"); }

    std::unique_ptr<Xvfb> m_xvfb;
    std::unique_ptr<Desktop> m_desktop;
    TempHome m_home;
    TempDir m_logs;
    RecordingTools m_tools;
    std::unique_ptr<Running> m_openbox;
    std::vector<Running> m_terminals;
    std::optional<SessionAgent> m_agent;
};

} // namespace havrel::testing

// The question before highlight mode switches the desktop's accessibility on, as the real agent
// shows it on common small screens (1280 x 720 and 1366 x 768 at scale 1, 1920 x 1080 at scale
// 2), with and without two requests held by real `havrel hook` commands: the question and its
// three answers are whole on the screen. The screens go to the test artefacts.
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/golden.h"
#include "support/png_image.h"
#include "support/x11_capture.h"
#include "ui/action_ids.h"

// After the headers above, whose names Xlib's macros clash with.
#include "app/x_desktop.h"
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace havrel::testing;

constexpr std::string_view consent_title = "Switch on the desktop's accessibility?";
constexpr float answer_height = 26; // each answer button's height in points

std::string save_screen(Display* display, const std::string& name)
{
    auto shot = capture_x11_window(display, DefaultRootWindow(display));
    const std::filesystem::path path = test_artifacts_dir() / (name + ".png");
    return shot.ok() && write_png(path, shot.value()).ok() ? path.string() : "(not written)";
}

const char* const project_names[] = { "alpha", "beta" };

// A Bash request of a session working in ~/<project>.
std::string request_payload(const TempHome& home, int i)
{
    const std::filesystem::path cwd = home.path() / project_names[i];
    std::filesystem::create_directories(cwd);
    return R"({"session_id":"consent-)" + std::to_string(i) + R"(","cwd":")" + cwd.string()
        + R"(","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_use_id":"toolu_consent_)"
        + std::to_string(i) + R"(","tool_input":{"command":"npm run build -- --watch=false"}})";
}

struct StopsFirst {
    AgentRun& agent;
    ~StopsFirst() { agent.stop(); }
};

struct Screen {
    const char* name;
    int width;
    int height;
    int scale;
};

// The frame once the panel has settled with `condition` true of it.
std::optional<DrawnFrame> settled_frame_where(
    const AgentRun& agent, const std::function<bool(const DrawnFrame&)>& condition)
{
    std::optional<DrawnFrame> frame;
    wait_until([&] {
        frame = last_frame(agent);
        return frame && !frame->moving && condition(*frame);
    });
    return frame && !frame->moving && condition(*frame) ? frame : std::nullopt;
}

TEST(ConsentQuestionDisplay, TheQuestionAndItsAnswersAreWholeOnSmallScreens)
{
    const Screen screens[] = {
        { "1280x720", 1280, 720, 1 },
        { "1366x768", 1366, 768, 1 },
        { "1920x1080", 1920, 1080, 2 },
    };
    for (const Screen& screen : screens) {
        for (const int held : { 0, 2 }) {
            const std::string name = std::string("consent_") + screen.name + "_" + std::to_string(held) + "_held";
            SCOPED_TRACE(name);
            AgentOnDisplay run({}, { { "HAVREL_SCENE_DEBUG", "1" } }, { screen.width, screen.height });
            ASSERT_TRUE(run.ready);
            AgentRun& agent = *run.agent;
            Display* display = XOpenDisplay(run.display.c_str());
            ASSERT_TRUE(display);
            const int s = screen.scale;
            if (s == 2) {
                set_scale_two(display);
                ASSERT_TRUE(wait_until([&] { return query_island(run.display).width == 2 * 380; }))
                    << "the closed island at scale 2";
            }

            // Requests held by real hook commands, until the agent ends.
            std::vector<std::future<Result<ProcessResult>>> hooks;
            // The agent ends before the hooks are waited for, which then end too.
            const StopsFirst stops(agent);
            for (int i = 0; i < held; ++i) {
                Command command = hook_command_with(run.home, request_payload(run.home, i));
                command.timeout = 120s;
                hooks.push_back(std::async(std::launch::async, [command] { return run_process(command); }));
            }

            // The pointer on the island opens its panel; the highlight button asks the question
            // (no desktop accessibility runs here).
            XTypist pointer(run.display);
            ASSERT_TRUE(pointer.ok());
            const ServerView island = query_island(run.display);
            pointer.move_to(island.x + island.width / 2, 12 * s);
            if (!wait_until(
                    [&] {
                        const auto frame = last_frame(agent);
                        return frame && frame->view == "Expanded";
                    },
                    3s))
                pointer.click_at(island.x + island.width / 2, 12 * s);
            // Open, with the cards of both sessions whose requests are held.
            const auto open = settled_frame_where(agent, [&](const DrawnFrame& f) {
                return f.view == "Expanded" && f.region(action_toggle_highlight)
                    && (held == 0 || (f.shows("~/alpha") && f.shows("~/beta") && f.region(action_approval_allow)));
            });
            ASSERT_TRUE(open) << "the panel opens: " << agent.log();
            const ServerView panel = query_island(run.display);
            const HitRegion button = *open->region(action_toggle_highlight);
            const int button_x = int((button.x + button.w / 2) * float(s));
            const int button_y = int((button.y + button.h / 2) * float(s));
            // The window takes clicks there once its input shape has followed the open panel.
            ASSERT_TRUE(wait_until([&] { return input_shape_contains(display, panel.window, button_x, button_y); }))
                << "the highlight button takes the pointer";
            pointer.click_at(panel.x + button_x, panel.y + button_y);

            const auto asked
                = settled_frame_where(agent, [](const DrawnFrame& f) { return f.shows(std::string(consent_title)); });
            const ServerView shown = query_island(run.display);
            const std::string saved = save_screen(display, name);
            ASSERT_TRUE(asked) << "the question is asked; " << saved << "\n" << agent.log();
            for (const std::uint32_t action : { action_accessibility_not_now, action_accessibility_while_highlighting,
                     action_accessibility_keep_on }) {
                const auto region = asked->region(action);
                const float visible = region ? region->h : 0;
                std::printf("%s: answer %u shows %.1f of %.0f pt\n", name.c_str(), action, double(visible),
                    double(answer_height));
                EXPECT_FLOAT_EQ(visible, answer_height) << "answer " << action << " is whole; " << saved;
                if (region) {
                    const int bottom = shown.y + int(std::ceil((region->y + region->h) * float(s)));
                    EXPECT_LE(bottom, screen.height) << "answer " << action << " lies on the screen; " << saved;
                }
            }
            if (held > 0) {
                EXPECT_TRUE(asked->region(action_approval_allow)) << "the request's card stays; " << saved;
            }

            XCloseDisplay(display);
        }
    }
}

} // namespace
} // namespace havrel

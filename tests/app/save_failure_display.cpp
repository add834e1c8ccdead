// The real agent under Xvfb with its HOME on a small file system that fills up: saves that fail
// are said on standard error and on the open island, saving works again once there is space, and
// a final save that fails ends the agent with a status that says so. Real `havrel hook` commands
// bring the sessions in.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/golden.h"
#include "support/png_image.h"
#include "support/saved_sessions.h"
#include "support/small_fs.h"
#include "support/x11_capture.h"

// Last: Xlib's macros clash with the headers above.
#include "app/agent_harness.h"

namespace havrel {
namespace {

using namespace havrel::testing;
namespace fs = std::filesystem;

constexpr std::size_t small_home_bytes = 1 << 20;

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Every text of the frame, one after the other: a wrapped notice reads as one.
std::string frame_text(const DrawnFrame& frame)
{
    std::string all;
    for (const std::string& text : frame.texts)
        all += text + " ";
    return all;
}

void capture_island(const std::string& display_name, const std::string& file)
{
    ::Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return;
    const ServerView island = query_island(display_name);
    const int top = std::max(island.y, 0);
    auto shot = capture_x11_area(
        display, DefaultRootWindow(display), island.x, top, island.width, island.height - (top - island.y));
    XCloseDisplay(display);
    if (shot.ok())
        (void)write_png(test_artifacts_dir() / file, shot.value());
}

// With HOME on a full disk the old sessions.json stayed intact and saving was retried, but nothing
// said so: no line on standard error, nothing on the island or in the tray, and the agent ended
// with status 0 after its final save had failed.
TEST(SaveFailureDisplay, AFullHomeIsSaidUntilSpaceReturnsAndAFinalSaveThatFailsEndsNonZero)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    std::unique_ptr<SmallFileSystem> small;
    std::string mount_error;
    AgentOnDisplay run(
        [&](const TempHome& home) {
            auto mounted = SmallFileSystem::mount(home.path(), small_home_bytes);
            if (mounted.ok())
                small = mounted.release_value();
            else
                mount_error = mounted.error();
        },
        { { "HAVREL_SCENE_DEBUG", "1" } });
    ASSERT_TRUE(small) << mount_error;
    ASSERT_TRUE(run.ready);
    AgentRun& agent = *run.agent;
    const fs::path file = run.home.path() / ".havrel" / "sessions.json";
    const std::string failing_line = "Havrel: could not save sessions to \"" + file.string() + "\": ";
    const std::string full = "No space left on device";

    auto hook = [&](const std::string& id) {
        const std::string payload
            = R"({"session_id":")" + id + R"(","cwd":"/work/proj-)" + id + R"(","hook_event_name":"Stop"})";
        auto ran = run_process(hook_command_with(run.home, payload));
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_TRUE(ran.value().status.success()) << ran.value().err;
    };
    for (const char* id : { "a", "b", "c" })
        hook(id);
    const std::set<std::string> first { "a", "b", "c" };
    ASSERT_TRUE(wait_until([&] { return saved_session_ids(file) == first; })) << slurp(file) << agent.log();

    // The disk fills up: the next change is not saved, which is said once, with the reason.
    ASSERT_TRUE(small->fill().ok());
    hook("d");
    ASSERT_TRUE(wait_until([&] { return agent.log().find(failing_line + full + "\n") != std::string::npos; }))
        << agent.log();
    EXPECT_EQ(saved_session_ids(file), first) << "the old file stays whole";

    // The open island says why above the Sessions tab's cards, while the changes go on.
    const ServerView view = query_island(run.display);
    ASSERT_TRUE(xdotool(run.display,
        { "mousemove", "--sync", std::to_string(view.x + view.width / 2), std::to_string(std::max(view.y, 0) + 20) }));
    hook("e");
    std::optional<DrawnFrame> frame;
    EXPECT_TRUE(wait_until([&] {
        frame = last_frame(agent);
        return frame && frame->view == "Expanded" && frame->shows("proj-e")
            && frame_text(*frame).find("Sessions are not saved: " + full) != std::string::npos;
    })) << (frame ? frame_text(*frame) : std::string("no frame"));
    capture_island(run.display, "save-failure-panel.png");

    // Space returns: the next retry saves every session, which is said once too, and the notice goes.
    small->free_space();
    ASSERT_TRUE(wait_until([&] {
        return agent.log().find("Havrel: sessions saved again to \"" + file.string() + "\"\n") != std::string::npos;
    })) << agent.log();
    const std::set<std::string> all { "a", "b", "c", "d", "e" };
    EXPECT_TRUE(wait_until([&] { return saved_session_ids(file) == all; })) << slurp(file);
    EXPECT_TRUE(wait_until([&] {
        frame = last_frame(agent);
        return frame && frame->view == "Expanded" && frame->shows("proj-e")
            && frame_text(*frame).find("Sessions are not saved") == std::string::npos;
    })) << (frame ? frame_text(*frame) : std::string("no frame"));
    EXPECT_EQ(count_of(agent.log(), failing_line), 1u) << "once while saves failed, however often they were tried";

    // Full again and a quit: the final save fails, says so and the agent ends with status 1.
    ASSERT_TRUE(small->fill().ok());
    hook("f");
    ASSERT_TRUE(wait_until([&] { return count_of(agent.log(), failing_line) == 2; })) << agent.log();
    const auto status = agent.stop();
    ASSERT_TRUE(status) << agent.log();
    EXPECT_EQ(status->kind, ExitStatus::Kind::Exited);
    EXPECT_EQ(status->code, 1) << agent.log();
    EXPECT_NE(agent.log().find("Havrel: could not save sessions to \"" + file.string() + "\" before quitting: " + full),
        std::string::npos)
        << agent.log();
    EXPECT_EQ(saved_session_ids(file), all) << "what was saved stays whole";
}

} // namespace
} // namespace havrel

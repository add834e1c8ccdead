// A long command through a real `havrel hook` to the real agent under Xvfb: the small card and
// the open panel's request card show its start and its end, with one mark where text is missing.
#include <future>
#include <string>

#include "ui/action_ids.h"

// After the headers above, whose names Xlib's macros clash with.
#include "app/agent_harness.h"

namespace havrel {
namespace {

using namespace havrel::testing;

// 127 characters; what it does last is what must be judged.
const std::string long_command
    = "mkdir -p /home/ann/src/acme/shop-alpha/build/reports/final-run && cp out/summary.json "
      "build/reports/final-run/ && rm -rf ~/work";

bool ends_with(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The drawn summary of the command: a text that begins as the command does and ends as it does.
std::optional<std::string> drawn_summary(const DrawnFrame& frame)
{
    for (const std::string& text : frame.texts) {
        if (text.starts_with("mkdir") && ends_with(text, "rm -rf ~/work"))
            return text;
    }
    return std::nullopt;
}

// Ends the agent when it goes out of scope: declared after the futures of hook commands, it ends
// them before they are waited for, however the test ends.
struct StopsFirst {
    AgentRun& agent;
    ~StopsFirst() { agent.stop(); }
};

std::size_t marks(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = text.find("\u2026"); at != std::string_view::npos; at = text.find("\u2026", at + 1))
        ++count;
    return count;
}

TEST(LongCommandDisplay, TheCardsShowTheStartAndTheEndOfALongCommand)
{
    AgentOnDisplay run({}, { { "HAVREL_SCENE_DEBUG", "1" } });
    ASSERT_TRUE(run.ready);
    AgentRun& agent = *run.agent;
    ASSERT_EQ(long_command.size(), 127u);
    const std::string payload = R"({"session_id":"long-1","cwd":"/tmp","hook_event_name":"PermissionRequest",)"
                                R"("tool_name":"Bash","tool_use_id":"toolu_long_1","tool_input":{"command":")"
        + long_command + R"("}})";
    Command command = hook_command_with(run.home, payload);
    command.timeout = 120s;
    auto hook = std::async(std::launch::async, [command] { return run_process(command); });
    // The agent ends before the test waits for the hook, which then ends too.
    const StopsFirst stops(agent);

    // The small card.
    std::optional<std::string> small;
    ASSERT_TRUE(wait_until([&] {
        const auto frame = last_frame(agent);
        small = frame && frame->view == "MiniExpanded" ? drawn_summary(*frame) : std::nullopt;
        return small.has_value();
    })) << "the small card shows the command's start and end: "
        << agent.log();
    std::printf("small card: %s\n", small->c_str());
    EXPECT_EQ(marks(*small), 1u) << *small;

    // The open panel's card: the pointer on the island opens it.
    const ServerView island = query_island(run.display);
    ASSERT_TRUE(xdotool(run.display,
        { "mousemove", "--sync", std::to_string(island.x + island.width / 2),
            std::to_string(std::max(island.y, 0) + 30) }));
    std::optional<std::string> panel;
    ASSERT_TRUE(wait_until([&] {
        const auto frame = last_frame(agent);
        panel = frame && frame->view == "Expanded" && frame->region(action_approval_allow) ? drawn_summary(*frame)
                                                                                           : std::nullopt;
        return panel.has_value();
    })) << "the panel's card shows the command's start and end: "
        << agent.log();
    std::printf("panel card: %s\n", panel->c_str());
    EXPECT_EQ(marks(*panel), 1u) << *panel;
}

} // namespace
} // namespace havrel

// The real agent's global hot keys, typed through XTest by another client whose window has the
// keyboard focus: permission requests of real `havrel hook` processes answered allow and deny,
// cycling with none waiting, a combination taken by another program, and a reload that moves a
// hot key. Also the removal of the hooks over HTTP, with a restart that does not bring them back.
#include <future>

#include <gtest/gtest.h>

#include "app/agent_harness.h"
#include "app/drawn_allow_button.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/x_typist.h"
#include "support/xvfb.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using namespace havrel::testing;
using havrel::testing::XTypist;

constexpr unsigned x11_j = 36 + 8;
constexpr unsigned x11_k = 37 + 8;
constexpr unsigned x11_l = 38 + 8;
constexpr unsigned x11_r = 19 + 8;

const std::string deny_answer
    = R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied via havrel"},"hookEventName":"PermissionRequest"}})"
      "\n";

// The closed island and the attention card of a permission request, as GET /window-frame
// answers them on a 1512 x 982 screen.
const std::string closed_frame = R"({"h":33.0,"ok":true,"scale":1.0,"w":340.0,"x":586.0,"y":0.0})";
const std::string approval_frame = R"({"h":157.0,"ok":true,"scale":1.0,"w":472.0,"x":520.0,"y":0.0})";

// The n-th permission request of the session: its PreToolUse and PermissionRequest payloads,
// the same tool use as the captured pair but with an id and command of its own.
std::pair<std::string, std::string> request_pair(int n)
{
    auto vary = [n](std::string payload) {
        const std::string suffix = std::to_string(n);
        for (auto [from, to] :
            { std::pair<std::string, std::string> { "echo hello > out.txt", "echo " + suffix + " > out.txt" },
                { "toolu_01154b07095c2646698af69a", "toolu_01154b07095c2646698af69" + suffix } }) {
            for (auto at = payload.find(from); at != std::string::npos; at = payload.find(from, at + to.size()))
                payload.replace(at, from.size(), to);
        }
        return payload;
    };
    return { vary(app_payload("claude-04-PreToolUse.json")), vary(app_payload("claude-05-PermissionRequest.json")) };
}

// One permission request through the real hook: its PreToolUse, then the PermissionRequest,
// held until answered.
std::future<Result<ProcessResult>> hold_request(const TempHome& home, int n)
{
    auto [pre, request] = request_pair(n);
    auto done = run_process(hook_command_with(home, pre));
    EXPECT_TRUE(done.ok() && done.value().out.empty());
    return std::async(
        std::launch::async, [command = hook_command_with(home, request)] { return run_process(command); });
}

std::string answer_of(std::future<Result<ProcessResult>>& hook)
{
    if (hook.wait_for(event_wait_bound) != std::future_status::ready)
        return "(still held)";
    auto result = hook.get();
    return result.ok() ? result.value().out : "(failed: " + result.error() + ")";
}

bool frame_is(const std::string& frame)
{
    return wait_until([&] { return window_frame_answer() == frame; });
}

// The request's card is open and its buttons are live (it has stood on screen long enough to be
// answered): the Allow button is drawn at full strength.
bool card_live(const AgentRun& agent, const std::string& display)
{
    return window_frame_answer() == approval_frame && wait_for_live_allow_button(agent, display).has_value();
}

// A 1512 x 982 X server with the typist's window focused, a temporary HOME, and the agent.
class AgentHotkeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        HAVREL_SKIP_ON_SHARED_HOST();
        auto started = Xvfb::start(1512, 982);
        ASSERT_TRUE(started.ok()) << started.error();
        m_xvfb = started.release_value();
        typist = std::make_unique<XTypist>(display(), XTypist::Focus::Take);
        ASSERT_TRUE(typist->ok());
    }

    const std::string& display() const { return m_xvfb->display(); }

    // Starts the agent (the build's, or another executable) and waits until its island shows
    // and its HTTP interface listens. False, with a failure noted, when it does not.
    bool start_agent(std::string program = program_beside_havrel("havrel-agent"))
    {
        agent.reset();
        agent = std::make_unique<AgentRun>(home, display(), std::move(program));
        const bool ready = wait_until([&] {
            return query_island(display()).viewable
                && agent->log().find("Havrel: HTTP server listening on 18484\n") != std::string::npos;
        });
        EXPECT_TRUE(ready) << agent->log();
        return ready;
    }

    std::unique_ptr<Xvfb> m_xvfb;
    TempHome home;
    std::unique_ptr<XTypist> typist;
    std::unique_ptr<AgentRun> agent;
};

TEST_F(AgentHotkeys, SuperShiftJAllowsAndKDeniesWhileAnotherWindowHasTheFocus)
{
    ASSERT_TRUE(start_agent());
    ASSERT_TRUE(typist->has_focus());

    auto first = hold_request(home, 1);
    ASSERT_TRUE(frame_is(approval_frame) && card_live(*agent, display())) << window_frame_answer();
    typist->super_shift(x11_j);
    EXPECT_EQ(answer_of(first), allow_answer);
    EXPECT_TRUE(wait_until([] { return window_frame_answer() != approval_frame; })) << "the card shows no request";

    auto second = hold_request(home, 2);
    ASSERT_TRUE(frame_is(approval_frame) && card_live(*agent, display())) << window_frame_answer();
    typist->super_shift(x11_k);
    EXPECT_EQ(answer_of(second), deny_answer);
    EXPECT_TRUE(typist->has_focus()) << "the hot keys never took the keyboard from the other window";

    // None waiting: once the card has gone, the same key selects the session and opens the list.
    ASSERT_TRUE(frame_is(closed_frame)) << window_frame_answer();
    typist->super_shift(x11_j);
    EXPECT_TRUE(wait_until([] {
        const std::string frame = window_frame_answer();
        return frame != closed_frame && frame.find("\"h\":33.0") == std::string::npos;
    })) << window_frame_answer();
    EXPECT_EQ(agent->log().find("register hotkey failed"), std::string::npos) << agent->log();
}

TEST_F(AgentHotkeys, ABareJAnswersOnlyOnceTheUserClickedIntoTheIsland)
{
    ASSERT_TRUE(start_agent());

    auto held = hold_request(home, 1);
    ASSERT_TRUE(frame_is(approval_frame) && card_live(*agent, display())) << window_frame_answer();
    typist->chord({}, x11_j);
    EXPECT_EQ(held.wait_for(700ms), std::future_status::timeout) << "J typed into another window answers nothing";
    // The card grows into place after the window has taken its final frame: the click waits
    // until it is drawn there and the window takes the pointer inside the card.
    ASSERT_TRUE(wait_for_live_allow_button(*agent, display()));
    ASSERT_TRUE(wait_for_island_input_at(display(), 756, 60));
    typist->click_at(756, 60); // inside the card
    ASSERT_TRUE(wait_until([&] { return query_island(display()).has_focus; })) << "a click gives it the keys";
    typist->chord({}, x11_j);
    EXPECT_EQ(answer_of(held), allow_answer);
}

TEST_F(AgentHotkeys, ACombinationAnotherProgramHoldsIsReportedAndTheAgentRunsOn)
{
    ASSERT_TRUE(typist->grab(x11_l, XTypist::every_lock_state(Mod4Mask | ShiftMask)));
    ASSERT_TRUE(start_agent());
    EXPECT_NE(
        agent->log().find("Havrel: register hotkey failed: BadAccess (attempt to access private resource denied)\n"),
        std::string::npos)
        << agent->log();

    auto held = hold_request(home, 1);
    ASSERT_TRUE(frame_is(approval_frame) && card_live(*agent, display())) << window_frame_answer();
    typist->super_shift(x11_j);
    EXPECT_EQ(answer_of(held), allow_answer) << "the other slots registered";
}

TEST_F(AgentHotkeys, ReloadingTheShortcutsMovesTheHotKey)
{
    ASSERT_TRUE(start_agent());
    EXPECT_FALSE(typist->grab(x11_j, XTypist::every_lock_state(Mod4Mask | ShiftMask)))
        << "the agent holds Super+Shift+J";

    home.write(
        ".havrel/shortcuts.json", "{\n  \"focusLast\": {\n    \"keyCode\": 15,\n    \"modifiers\": 4352\n  }\n}");
    auto reload
        = http_exchange(default_http_port, http_request("POST", "/settings/reload-shortcuts", "127.0.0.1:18484"));
    EXPECT_EQ(reload.reply.body, R"({"ok":true})");
    ASSERT_TRUE(wait_until([&] {
        if (!typist->grab(x11_j, XTypist::every_lock_state(Mod4Mask | ShiftMask)))
            return false;
        typist->ungrab(x11_j, XTypist::every_lock_state(Mod4Mask | ShiftMask));
        return true;
    })) << "the old combination is given back";

    auto held = hold_request(home, 1);
    ASSERT_TRUE(frame_is(approval_frame) && card_live(*agent, display())) << window_frame_answer();
    typist->super_shift(x11_j);
    EXPECT_EQ(held.wait_for(700ms), std::future_status::timeout) << "Super+Shift+J no longer answers";
    typist->chord({ XK_Super_L, XK_Control_L }, x11_r);
    EXPECT_EQ(answer_of(held), allow_answer) << "Super+Control+R does";
}

// A user's own hook beside ours, written as the documents are laid out: sorted keys, two spaces.
const std::string user_claude_entry = R"(      {
        "hooks": [
          {
            "command": "say done",
            "type": "command"
          }
        ],
        "matcher": "Bash"
      })";
const std::string user_codex_entry = R"(      {
        "hooks": [
          {
            "command": "notify-send 'Codex finished'",
            "type": "command"
          }
        ]
      })";

std::string document_with(const std::string& event, const std::string& entry)
{
    return "{\n  \"hooks\": {\n    \"" + event + "\": [\n" + entry + "\n    ]\n  }\n}";
}

TEST_F(AgentHotkeys, UninstallingTheHooksOverHttpSticksAcrossARestart)
{
    home.write(".claude/settings.json", document_with("PreToolUse", user_claude_entry));
    home.write(".codex/hooks.json", document_with("Stop", user_codex_entry));
    // From the application bundle the agent installs its hooks at start.
    const std::string bundled = program_beside_havrel("Havrel.app/Contents/MacOS/havrel-agent");
    ASSERT_TRUE(start_agent(bundled));
    const std::string installed = home.read(".claude/settings.json");
    ASSERT_NE(installed.find("hook --source claude"), std::string::npos) << installed;
    ASSERT_NE(home.read(".codex/hooks.json").find("hook --source codex"), std::string::npos);

    auto answer
        = http_exchange(default_http_port, http_request("POST", "/settings/uninstall-hooks", "127.0.0.1:18484"));
    EXPECT_EQ(answer.reply.body, R"({"ok":true})");
    ASSERT_TRUE(wait_until([&] {
        return agent->log().find("Havrel: hooks uninstalled \u2014 restart Claude/Codex sessions\n")
            != std::string::npos;
    })) << agent->log();
    const std::string claude_removed = home.read(".claude/settings.json");
    const std::string codex_removed = home.read(".codex/hooks.json");
    EXPECT_EQ(claude_removed.find("havrel"), std::string::npos) << claude_removed;
    EXPECT_EQ(codex_removed.find("havrel"), std::string::npos) << codex_removed;
    EXPECT_NE(claude_removed.find("\"PreToolUse\": [\n" + user_claude_entry + "\n    ]"), std::string::npos)
        << "the user's hook survives byte for byte: " << claude_removed;
    EXPECT_NE(codex_removed.find("\"Stop\": [\n" + user_codex_entry + "\n    ]"), std::string::npos) << codex_removed;
    const std::string marker = home.read(".havrel/hooks-installed.json");
    EXPECT_NE(marker.find("\"disabled\": true"), std::string::npos) << marker;
    EXPECT_EQ(agent->log().find("hook uninstall failed"), std::string::npos) << agent->log();
    auto status = agent->stop();
    ASSERT_TRUE(status && status->success());

    ASSERT_TRUE(start_agent(bundled));
    EXPECT_EQ(home.read(".claude/settings.json"), claude_removed) << "a restart does not reinstall";
    EXPECT_EQ(home.read(".codex/hooks.json"), codex_removed);
}

} // namespace
} // namespace havrel

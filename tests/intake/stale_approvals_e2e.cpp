// The captured runs in which a permission request was answered or abandoned in the terminal
// while the agent held it (or while no agent ran), replayed against the real agent: the hook
// events through real `havrel hook` commands, the held one ended as the coding agent ends it,
// then the log lines as the coding agent wrote them. No session may stay waiting for a request
// that no one can answer, nor be moved by a log line older than its last hook event. The four
// runs share one agent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "common/clock.h"
#include "common/json.h"
#include "common/process.h"
#include "common/time.h"
#include "support/agent_process.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace havrel::testing;

const fs::path fixtures { HAVREL_FIXTURES_DIR };
const fs::path captures = fixtures / "stale-approvals";

// The ids of the captured runs.
constexpr std::string_view claude_esc = "9423843c-42b4-4f40-b55a-247ab1f965c1";
constexpr std::string_view claude_esc_call = "toolu_01f8e9ea26f4fb4adbb9358b";
constexpr std::string_view claude_print = "6939b9d5-2bdf-427f-b7c0-63289ea87d5a";
constexpr std::string_view codex_esc = "01a27395-c60e-7023-950e-bcfdeefc336d";
constexpr std::string_view codex_esc_call = "call_363051eab69c43099e894613";
constexpr std::string_view codex_stuck = "01a273a1-160d-7c43-9720-cef77d5dc40f";
constexpr std::string_view codex_stuck_call = "call_fa8b57bc9f5f46c2bb8ea84e";

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    for (const auto& [from, to] : pairs) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::string> lines_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// Lines [from, to) joined.
std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to = SIZE_MAX)
{
    std::string text;
    for (std::size_t i = from; i < lines.size() && i < to; ++i)
        text += lines[i];
    return text;
}

// Just past the line that makes the tool call.
std::size_t after_line_with(const std::vector<std::string>& lines, std::string_view needle)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos)
            return i + 1;
    }
    ADD_FAILURE() << "no line holds " << needle;
    return lines.size();
}

void append(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Session id -> phase kind ("waitingForApproval/answerable" or "/terminal" for requests).
std::map<std::string, std::string> saved_phases(const fs::path& sessions_file)
{
    std::map<std::string, std::string> phases;
    auto parsed = parse_json(slurp(sessions_file));
    if (!parsed.ok() || !parsed.value().is_array())
        return phases;
    for (const Json& session : parsed.value()) {
        const Json& phase = session["phase"];
        std::string kind = phase["kind"].get<std::string>();
        if (kind == "waitingForApproval")
            kind += phase["ctx"]["resolvable"].get<bool>() ? "/answerable" : "/terminal";
        phases[session["id"].get<std::string>()] = kind;
    }
    return phases;
}

class StaleApprovalsE2e : public HavrelProgramTest {
protected:
    Command hook(std::string_view source, std::string payload) const
    {
        Command command = hook_for(source, m_home.path(), std::move(payload));
        // No terminal: the session is keyed by the coding agent's own id, as in the captures.
        for (const char* name : { "WINDOWID", "TMUX", "TMUX_PANE", "KITTY_WINDOW_ID" })
            command.env.push_back({ name, std::nullopt });
        command.timeout = 20s;
        return command;
    }
    void send(std::string_view source, std::string payload) const
    {
        auto run = run_process(hook(source, std::move(payload)));
        ASSERT_TRUE(run.ok()) << run.error();
    }
    // A permission request whose hook command waits for its answer.
    Child hold(std::string_view source, std::string payload) const
    {
        Command command = hook(source, payload);
        auto spawned = spawn_with_input(command, payload, m_logs.path());
        EXPECT_TRUE(spawned.ok()) << spawned.error();
        return spawned.value();
    }
    // The coding agent ends the hook command (Esc at its own prompt, or its time-out).
    static void end(Child child)
    {
        ::kill(child.pid(), SIGKILL);
        wait_until([&] {
            auto polled = child.try_wait();
            return !polled.ok() || polled.value().has_value();
        });
    }

    std::map<std::string, std::string> phases() const { return saved_phases(m_home.state_dir() / "sessions.json"); }
    std::string phase(std::string_view id) const
    {
        auto all = phases();
        auto found = all.find(std::string(id));
        return found == all.end() ? "(none)" : found->second;
    }

    fs::path claude_transcript(std::string_view id) const
    {
        return m_home.path() / ".claude/projects/-home-user-project" / (std::string(id) + ".jsonl");
    }
    fs::path codex_rollout(std::string_view id) const
    {
        return m_home.path() / ".codex/sessions/2026/12/14"
            / ("rollout-2026-12-14T08-00-00-" + std::string(id) + ".jsonl");
    }
    fs::path codex_tui_log() const { return m_home.path() / ".codex/log/codex-tui.log"; }

    TempHome m_home;
    TempDir m_logs;
};

TEST_F(StaleApprovalsE2e, RequestsAnsweredInTheTerminalLeaveTheIslandOnceTheLogsShowIt)
{
    // claude -p, refused and finished while no agent ran: the agent had saved the request as
    // answerable; the transcript holds the rest of the run.
    m_home.write(
        ".havrel/sessions.json", slurp(captures / "claude-p-ended-while-agent-down/sessions.before-stop.json"));
    m_home.write(claude_transcript(claude_print).lexically_relative(m_home.path()),
        slurp(captures / "claude-p-ended-while-agent-down/transcript.jsonl"));
    ASSERT_EQ(phase(claude_print), "waitingForApproval/answerable");

    // Interactive Claude and the Codex TUI: their logs up to the request's tool call.
    const auto claude_lines = lines_of(captures / "claude-esc-while-held/transcript.jsonl");
    const std::size_t claude_call = after_line_with(claude_lines, "\"id\":\"" + std::string(claude_esc_call) + "\"");
    m_home.write(claude_transcript(claude_esc).lexically_relative(m_home.path()), joined(claude_lines, 0, claude_call));
    const auto codex_lines = lines_of(captures / "codex-esc-while-held/rollout.jsonl");
    const std::size_t codex_call = after_line_with(codex_lines, "\"call_id\":\"" + std::string(codex_esc_call) + "\"");
    m_home.write(codex_rollout(codex_esc).lexically_relative(m_home.path()), joined(codex_lines, 0, codex_call));
    m_home.write(codex_tui_log().lexically_relative(m_home.path()), "");

    // The agent, without the user's own log folders.
    auto started = AgentProcess::start(m_home.path(), m_logs.path() / "agent.err",
        { { "CLAUDE_CONFIG_DIR", std::nullopt }, { "XDG_CONFIG_HOME", std::nullopt }, { "CODEX_HOME", std::nullopt } });
    ASSERT_TRUE(started.ok()) << started.error();
    auto agent = started.release_value();

    // The hooks Claude sent (a second run of the same scenario, its ids made the transcript's)
    // and those of the Codex TUI's capture, made each run's.
    const std::string home_claude = (m_home.path() / ".claude").string();
    const auto to_claude_esc = std::vector<std::pair<std::string, std::string>> {
        { "f51b8304-672f-4be9-b4a4-db4c6d156e44", std::string(claude_esc) },
        { "f966bd9a-dc11-464b-a0e8-6be031cf7e6b", std::string(claude_esc) },
        { "toolu_01fb40555d52724c0dac6dd5", std::string(claude_esc_call) }, { "/home/user/.claude", home_claude }
    };
    auto to_codex = [&](std::string_view session, std::string_view call) {
        return std::vector<std::pair<std::string, std::string>> { { "01a26fb7-f964-7f42-8e24-4155a46ad849",
                                                                      std::string(session) },
            { "call_8e40d387627b475ba1c5dda1", std::string(call) } };
    };
    auto captured
        = parse_json(slurp(captures / "claude-esc-while-held/hooks-sent/PreToolUse.jsonl")
                         .substr(0, slurp(captures / "claude-esc-while-held/hooks-sent/PreToolUse.jsonl").find('\n')));
    ASSERT_TRUE(captured.ok());
    const std::string escalate = "codex/hooks-by-scenario/tui-escalate/";
    send("claude", replaced(captured.value()["raw"].get<std::string>(), to_claude_esc));
    send("codex", replaced(slurp(fixtures / escalate / "03-PreToolUse.json"), to_codex(codex_esc, codex_esc_call)));
    send("codex", replaced(slurp(fixtures / escalate / "03-PreToolUse.json"), to_codex(codex_stuck, codex_stuck_call)));
    // Each hook connection is read on a thread of its own: the requests follow once the tool
    // calls have landed, as the coding agents' own order has them.
    ASSERT_TRUE(wait_until([&] {
        return phase(claude_esc) == "processing" && phase(codex_esc) == "processing"
            && phase(codex_stuck) == "processing";
    })) << slurp(m_home.state_dir() / "sessions.json");
    Child claude_held = hold("claude",
        replaced(slurp(fixtures / "claude/hooks-by-scenario/perm-allow/05-PermissionRequest.json"), to_claude_esc));
    Child codex_held = hold("codex",
        replaced(slurp(fixtures / escalate / "04-PermissionRequest.json"), to_codex(codex_esc, codex_esc_call)));
    Child stuck_held = hold("codex",
        replaced(slurp(fixtures / escalate / "04-PermissionRequest.json"), to_codex(codex_stuck, codex_stuck_call)));
    ASSERT_TRUE(wait_until([&] {
        return phase(claude_esc) == "waitingForApproval/answerable"
            && phase(codex_esc) == "waitingForApproval/answerable"
            && phase(codex_stuck) == "waitingForApproval/answerable";
    })) << slurp(m_home.state_dir() / "sessions.json");

    // Esc at Claude's and at Codex's own prompt, and the Codex hook's time-out: each coding
    // agent ends its hook command and sends no further hook event.
    end(claude_held);
    end(codex_held);
    end(stuck_held);
    ASSERT_TRUE(wait_until([&] {
        return phase(claude_esc) == "waitingForApproval/terminal" && phase(codex_esc) == "waitingForApproval/terminal"
            && phase(codex_stuck) == "waitingForApproval/terminal";
    })) << "only the terminal can answer them now: "
        << slurp(m_home.state_dir() / "sessions.json");

    // What the coding agents wrote then: Claude's refused tool result and interruption record,
    // Codex's aborted call and turn. The stuck run's user answered "y" in the terminal: the
    // tool ran (PostToolUse), the turn ended (Stop), and the log monitor read the tool result
    // line, written 150 ms before the Stop hook, only after it.
    append(claude_transcript(claude_esc), joined(claude_lines, claude_call));
    append(codex_rollout(codex_esc), joined(codex_lines, codex_call));
    send(
        "codex", replaced(slurp(fixtures / escalate / "05-PostToolUse.json"), to_codex(codex_stuck, codex_stuck_call)));
    const UtcTime before_stop = system_clock().utc_now();
    send("codex", replaced(slurp(fixtures / escalate / "06-Stop.json"), to_codex(codex_stuck, codex_stuck_call)));
    ASSERT_TRUE(wait_until([&] { return phase(codex_stuck) == "waitingForInput"; }))
        << slurp(m_home.state_dir() / "sessions.json");
    std::string tool_result = slurp(captures / "codex-stuck-processing/codex-tui.tool_result.log");
    tool_result = replaced(tool_result,
        { { "2026-12-14T08:18:08.454551Z", format_rfc3339(before_stop - 150ms) },
            { "2026-12-14T08:18:08.454589Z", format_rfc3339(before_stop - 150ms) } });
    // A later line of another Codex session: once it has reached the store, so has the one before.
    const std::string marker = "0199f00d-0000-7000-8000-000000000001";
    append(codex_tui_log(),
        tool_result + format_rfc3339(system_clock().utc_now())
            + "  INFO codex_otel.trace_safe: event.name=\"codex.tool_result\" conversation.id=" + marker + "\n");

    // Within a few seconds (the logs are looked at every 3 s) no session waits for a request no
    // one can answer.
    // The phase is what the log shows: a print run that finished has ended, an interactive one
    // interrupted at its own prompt waits for the user's next words.
    EXPECT_TRUE(wait_until([&] { return phase(claude_print) == "ended"; }))
        << "claude -p refused and finished while no agent ran: " << phase(claude_print);
    EXPECT_TRUE(wait_until([&] { return phase(claude_esc) == "waitingForInput"; }))
        << "Esc at Claude's own dialog: " << phase(claude_esc);
    EXPECT_TRUE(wait_until([&] { return phase(codex_esc) == "waitingForInput"; }))
        << "Esc at Codex's prompt: " << phase(codex_esc);
    EXPECT_TRUE(wait_until([&] { return phase(marker) == "processing"; })) << "the log monitor read the marker";
    EXPECT_EQ(phase(codex_stuck), "waitingForInput") << "a log line older than the Stop hook changes nothing";
    EXPECT_TRUE(agent->stop());
}

} // namespace
} // namespace havrel

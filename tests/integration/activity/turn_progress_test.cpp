// What the captured logs tell about a permission request that was answered, refused or left in
// the terminal: each log cut where the capture's steps were, then whole.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/activity/turn_progress.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The capture folder sits under the fixtures path that the build defines as HAVREL_FIXTURES_DIR.
const fs::path captures = fs::path(HAVREL_FIXTURES_DIR) / "stale-approvals";

std::vector<std::string> lines_of(const fs::path& path)
{
    // Binary mode means no newline translation: getline drops each '\n', but a '\r' before it
    // stays in the line.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first `count` lines (all when none is given), each with its line feed.
PaddedText first_lines(const std::vector<std::string>& lines, std::size_t count = SIZE_MAX)
{
    std::string text;
    // The loop stops at lines.size(), so SIZE_MAX gives the whole log and 0 gives empty text; each
    // line gets its '\n' back, so the text always ends with one unless it is empty.
    for (std::size_t i = 0; i < lines.size() && i < count; ++i)
        text += lines[i] + "\n";
    return PaddedText(text);
}

// The index of the first line holding `needle`.
std::size_t line_with(const std::vector<std::string>& lines, std::string_view needle)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos)
            return i;
    }
    // ADD_FAILURE records the failure but lets the test go on; returning lines.size() then makes a
    // cut at that index take the whole log instead of reading past the end.
    ADD_FAILURE() << "no line holds " << needle;
    return lines.size();
}

// An asked time before every captured line, so all the lines count as written after the request
// began to wait.
const UtcTime long_ago = *parse_rfc3339("2026-01-01T00:00:00Z");

TEST(TurnProgress, ClaudeEscAtItsOwnDialogWhileTheHookWasHeld)
{
    const auto lines = lines_of(captures / "claude-esc-while-held/transcript.jsonl");
    const std::string request = "toolu_01F8E9EA26F4FB4ADBB9358B"; // the store keeps ids in lower case; any case matches
    const UtcTime asked = *parse_rfc3339("2026-12-14T08:30:17.7Z"); // its permission request reached the agent
    // The searches use the lower-case id as the transcript writes it, while request is upper case.
    const std::size_t call = line_with(lines, "\"id\":\"toolu_01f8e9ea26f4fb4adbb9358b\"");
    const std::size_t result = line_with(lines, "\"tool_use_id\":\"toolu_01f8e9ea26f4fb4adbb9358b\"");
    const std::size_t interruption = line_with(lines, "[Request interrupted by user for tool use]");
    // A case cuts the transcript after its first `lines` lines: { call } ends just before the
    // tool-call line, and { call + 1 } includes it.
    struct Case {
        std::size_t lines;
        TurnProgress progress;
        const char* why;
    };
    // The cut points rise, so the verdict can be seen moving from Waiting to GoesOn to Ended as
    // lines are added.
    const Case cases[] = {
        { call, TurnProgress::Waiting, "before the request's own line: nothing written since it was asked" },
        { call + 1, TurnProgress::Waiting, "the request, and nothing after it" },
        { result, TurnProgress::Waiting, "mode and prompt records tell nothing" },
        { result + 1, TurnProgress::GoesOn, "the refused tool's result" },
        { interruption + 1, TurnProgress::Ended, "the interruption record" },
        { lines.size(), TurnProgress::Ended, "the whole transcript" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(claude_turn_progress(first_lines(lines, c.lines), request, asked), c.progress) << c.why;
    // With an id the log does not hold, the asked time picks the lines that decide: from long_ago
    // every line counts and the transcript reads as ended, while from 08:31:00 no line was written
    // since, so it still waits.
    EXPECT_EQ(claude_turn_progress(first_lines(lines), "toolu_other", long_ago), TurnProgress::Ended)
        << "a request the log does not hold: the lines after it began to wait decide";
    EXPECT_EQ(claude_turn_progress(first_lines(lines), "toolu_other", *parse_rfc3339("2026-12-14T08:31:00Z")),
        TurnProgress::Waiting)
        << "nothing written since it began to wait";
}

TEST(TurnProgress, ClaudePrintRefusedAndFinishedWhileTheAgentWasDown)
{
    const auto lines = lines_of(captures / "claude-p-ended-while-agent-down/transcript.jsonl");
    const std::string request = "toolu_01aa25b20fdffa4337a91cce";
    const std::size_t result = line_with(lines, "\"tool_use_id\":\"toolu_01aa25b20fdffa4337a91cce\"");
    // Here the request is found in the log, and long_ago keeps the asked time from hiding any
    // line.
    EXPECT_EQ(claude_turn_progress(first_lines(lines, result), request, long_ago), TurnProgress::Waiting);
    EXPECT_EQ(claude_turn_progress(first_lines(lines, result + 1), request, long_ago), TurnProgress::GoesOn);
    EXPECT_EQ(claude_turn_progress(first_lines(lines), request, long_ago), TurnProgress::Ended)
        << "the reply that ends the turn";
}

// Each case is the request line followed by one more line, asking about toolu_b, the second
// tool_use block of message msg_1.
TEST(TurnProgress, ClaudeLinesThatTellNothingWhileTheRequestWaits)
{
    const std::string request_line
        = R"({"type":"assistant","timestamp":"2026-12-14T08:30:17Z","message":{"id":"msg_1","content":[{"type":"tool_use","id":"toolu_a","name":"Read"},{"type":"tool_use","id":"toolu_b","name":"Bash"}]}})";
    struct Case {
        std::string after;
        TurnProgress progress;
        const char* why;
    };
    const Case cases[] = {
        { R"({"type":"user","timestamp":"2026-12-14T08:30:18Z","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_a"}]}})",
            TurnProgress::Waiting, "another call of the same message finished" },
        { R"({"type":"assistant","timestamp":"2026-12-14T08:30:18Z","message":{"id":"msg_1","content":[{"type":"text","text":"x"}]}})",
            TurnProgress::Waiting, "another block of the request's own message" },
        { R"({"type":"assistant","isSidechain":true,"timestamp":"2026-12-14T08:30:18Z","message":{"id":"msg_9","content":[]}})",
            TurnProgress::Waiting, "a sub-agent's line" },
        { R"({"type":"user","timestamp":"2026-12-14T08:30:18Z","message":{"content":"next, please"}})",
            TurnProgress::GoesOn, "a prompt" },
        { R"({"type":"assistant","timestamp":"2026-12-14T08:30:18Z","message":{"id":"msg_2","stop_reason":"end_turn","content":[]}})",
            TurnProgress::Ended, "a reply that ends the turn" },
    };
    // A result for toolu_a, another block of msg_1 or a sidechain line leave the request waiting;
    // a plain prompt lets the turn go on, and stop_reason end_turn ends it.
    for (const Case& c : cases) {
        EXPECT_EQ(
            claude_turn_progress(PaddedText(request_line + "\n" + c.after + "\n"), "toolu_b", long_ago), c.progress)
            << c.why;
    }
}

TEST(TurnProgress, CodexEscWhileTheHookWasHeld)
{
    const auto lines = lines_of(captures / "codex-esc-while-held/rollout.jsonl");
    const std::string request = "call_363051eab69c43099e894613";
    // The cut at output keeps the function call but not its output line.
    const std::size_t output = line_with(lines, "\"type\":\"function_call_output\"");
    const std::size_t aborted = line_with(lines, "\"type\":\"turn_aborted\"");
    EXPECT_EQ(codex_turn_progress(first_lines(lines, output), request, long_ago), TurnProgress::Waiting)
        << "the call, and nothing after it";
    EXPECT_EQ(codex_turn_progress(first_lines(lines, output + 1), request, long_ago), TurnProgress::GoesOn)
        << "the call's output (aborted by the user)";
    EXPECT_EQ(codex_turn_progress(first_lines(lines, aborted + 1), request, long_ago), TurnProgress::Ended)
        << "the turn's abort";
    // An id held by no rollout, asked at long_ago, is judged by all the lines after it, which end
    // with the abort.
    EXPECT_EQ(codex_turn_progress(first_lines(lines), "codex-log-5d1f", long_ago), TurnProgress::Ended)
        << "a request from the TUI log, whose id no rollout holds: the lines after it began to wait decide";
}

TEST(TurnProgress, PrintAndExecRunsEndWithTheirTurn)
{
    // claude_run_ends_with_turn reads a whole transcript, while codex_run_ends_with_turn takes a
    // name: only "codex_exec" gives true here, and "codex-tui" and the empty name give false.
    EXPECT_TRUE(
        claude_run_ends_with_turn(first_lines(lines_of(captures / "claude-p-ended-while-agent-down/transcript.jsonl"))))
        << "claude -p";
    EXPECT_FALSE(claude_run_ends_with_turn(first_lines(lines_of(captures / "claude-esc-while-held/transcript.jsonl"))))
        << "interactive Claude waits for the next prompt";
    // A single user line that names no entry point counts as a run that does not end with its
    // turn.
    EXPECT_FALSE(
        claude_run_ends_with_turn(PaddedText(std::string(R"({"type":"user","message":{"content":"x"}})") + "\n")))
        << "no entry point named";
    EXPECT_TRUE(codex_run_ends_with_turn("codex_exec"));
    EXPECT_FALSE(codex_run_ends_with_turn("codex-tui"));
    EXPECT_FALSE(codex_run_ends_with_turn(""));
}

TEST(TurnProgress, CodexAnsweredInTheTerminalAfterTheHookTimedOut)
{
    const auto lines = lines_of(captures / "codex-stuck-processing/rollout.jsonl");
    const std::string request = "call_fa8b57bc9f5f46c2bb8ea84e";
    const std::size_t output = line_with(lines, "\"type\":\"function_call_output\"");
    // The same cuts as the Esc capture: the call alone waits, its output lets the turn go on, and
    // the full log ends it.
    EXPECT_EQ(codex_turn_progress(first_lines(lines, output), request, long_ago), TurnProgress::Waiting);
    EXPECT_EQ(codex_turn_progress(first_lines(lines, output + 1), request, long_ago), TurnProgress::GoesOn);
    EXPECT_EQ(codex_turn_progress(first_lines(lines), request, long_ago), TurnProgress::Ended) << "the task's end";
}

} // namespace
} // namespace havrel

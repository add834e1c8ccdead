// Tests for the Codex log monitor: line patterns, events, the line hash and the following of the file.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "integration/activity/codex_log_monitor.h"
#include "integration/log_fixture.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The thread id that approval_line writes after thread_id= by default.
constexpr std::string_view thread = "01a26fb7-f964-7f42-8e24-4155a46ad849";

// Builds a tool-call log line: timestamp, level and target, the exec_command anchor, the JSON
// arguments, then a tail of keys. The closing line feed matters, because the follower hands over
// only complete lines and the id hash covers it.
std::string approval_line(
    std::string_view arguments, std::string_view tail = "thread_id=01a26fb7-f964-7f42-8e24-4155a46ad849")
{
    return "2026-12-13T14:04:18.175240Z  INFO codex_core::stream_events_utils: ToolCall: exec_command "
        + std::string(arguments) + " " + std::string(tail) + "\n";
}

// Builds a tool-decision event line; the tail supplies the session keys and any arguments.
std::string decision_line(std::string_view tail)
{
    return "2026-12-13T14:06:31.647Z  INFO codex_otel.log_only: event.name=\"codex.tool_decision\" "
           "tool_name=exec_command "
        + std::string(tail) + "\n";
}

TEST(ExtractTokenAfter, Table)
{
    struct Case {
        std::string_view line;
        std::string_view key;
        std::optional<std::string> token;
    };
    // A token takes letters, digits and hyphens and stops at an underscore or brace, so Second_9
    // gives Second and {x} gives nothing. Only the key's last occurrence is read: when its token
    // is empty, the earlier occurrence is not tried.
    const Case cases[] = {
        { "a thread_id=abc-1 b", "thread_id=", "abc-1" },
        { "thread_id=first x thread_id=Second_9", "thread_id=", "Second" }, // the LAST occurrence
        { "thread_id=first thread_id=", "thread_id=", std::nullopt }, // the last one is empty
        { "thread_id={x}", "thread_id=", std::nullopt },
        { "no key here", "thread_id=", std::nullopt },
        { "conversation.id=01a26fb9-ddf7", "conversation.id=", "01a26fb9-ddf7" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(extract_token_after(c.line, c.key), c.token) << c.line;
}

TEST(ExtractJsonAfter, Table)
{
    struct Case {
        std::string_view line;
        std::optional<std::string_view> json;
        const char* why;
    };
    // The search starts at the first anchor and goes to the first brace after it. It then counts
    // braces outside strings, passing over escaped quotes, until the depth returns to zero. With
    // no closing brace before the line ends, there is no result.
    const Case cases[] = {
        { R"(ToolCall: exec_command   {"cmd":"ls"} thread_id=x)", R"({"cmd":"ls"})", "white space, then the object" },
        { R"(ToolCall: exec_command args: {"a":{"b":1}} tail)", R"({"a":{"b":1}})",
            "anything before the brace; nesting" },
        { R"(ToolCall: exec_command {"cmd":"echo }{ \"}\""} x)", R"({"cmd":"echo }{ \"}\""})",
            "braces and escaped quotes inside strings do not count" },
        { R"(ToolCall: exec_command {"cmd":"x")", std::nullopt, "no closing brace before the end" },
        { R"(ToolCall: exec_command no object)", std::nullopt, "no brace" },
        { R"({"cmd":"x"} before the anchor)", std::nullopt, "no anchor" },
        { R"(ToolCall: exec_command {"a":1} ToolCall: exec_command {"b":2})", R"({"a":1})", "the FIRST anchor" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(extract_json_after(c.line, "ToolCall: exec_command "), c.json) << c.why;
}

TEST(CodexLogToolUseId, FixedVectors)
{
    // Reference values: CPython 3.11's bytes hash is SipHash-1-3 and, with
    // PYTHONHASHSEED=0, uses two zero keys: hash(line + b"\xff") & (2**64 - 1).
    struct Case {
        std::string line;
        std::string_view id;
    };
    // Each id is codex-log- followed by the hash in lower-case hex with leading zeros dropped. The
    // hashed text is the whole line including its line feed, and a carriage return before the feed
    // is included too.
    const Case cases[] = {
        { "2026-12-13T14:04:18Z ToolCall: exec_command {\"cmd\":\"rm -rf build\",\"workdir\":\"/home/user/project\","
          "\"sandbox_permissions\":\"require_escalated\"} thread_id=01a26fb7-f964-7f42-8e24-4155a46ad849\n",
            "codex-log-f5200fbff4fe1df8" },
        { "x\n", "codex-log-bf9e1eb5e801dd06" },
        { "ToolCall: exec_command {\"sandbox_permissions\":\"require_escalated\"} thread_id=t\r\n",
            "codex-log-96fa1ceaedb7e267" },
        { "ToolCall: exec_command {\"sandbox_permissions\":\"require_escalated\"} thread_id=t35\n",
            "codex-log-f4df153d8244df" }, // no leading zeros
    };
    for (const Case& c : cases)
        EXPECT_EQ(codex_log_tool_use_id(c.line), c.id) << c.line;
}

TEST(CodexLogLineEvent, PermissionRequest)
{
    // The line has escalated permissions and all three arguments, so the request event fills every
    // field it can.
    std::string line = approval_line(
        R"({"cmd":"rm -rf build","workdir":"/home/user/project","sandbox_permissions":"require_escalated"})");
    auto event = codex_log_line_event(line);
    ASSERT_TRUE(event);
    IslandEvent expected;
    expected.session_id = thread;
    expected.status = "waiting_for_approval";
    expected.codex_session_id = thread;
    expected.cwd = "/home/user/project";
    expected.tool = "Codex";
    expected.tool_summary = "rm -rf build";
    // The log gives no tool use id of its own, so the id is the line's hash.
    expected.tool_use_id = codex_log_tool_use_id(line);
    expected.approval_resolvable = false;
    // The event time is the line's leading timestamp, with its microseconds kept.
    expected.occurred_at = parse_rfc3339("2026-12-13T14:04:18.175240Z");
    EXPECT_EQ(*event, expected);
    EXPECT_TRUE(event->tool_use_id->starts_with("codex-log-"));
    EXPECT_EQ(codex_log_line_event(line), event) << "the same line always gives the same id";
}

TEST(CodexLogLineEvent, AnEventCarriesItsLinesTime)
{
    // Only a line that starts with an RFC 3339 time yields one; any other line yields nothing.
    EXPECT_EQ(codex_log_line_time("2026-12-14T08:18:08.454589Z  INFO codex_otel.trace_safe: x\n"),
        parse_rfc3339("2026-12-14T08:18:08.454589Z"));
    EXPECT_EQ(codex_log_line_time("ToolCall: exec_command thread_id=t1\n"), std::nullopt);
    EXPECT_EQ(codex_log_line_time(""), std::nullopt);
    auto event = codex_log_line_event("2026-12-14T08:18:08.454589Z  INFO codex_otel.trace_safe: "
                                      "event.name=\"codex.tool_result\" conversation.id=c1\n");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->occurred_at, parse_rfc3339("2026-12-14T08:18:08.454589Z"));
}

TEST(CodexLogLineEvent, Table)
{
    struct Case {
        std::string line;
        std::optional<std::string> status;
        std::optional<std::string> session;
        std::optional<std::string> cwd;
        std::optional<std::string> summary;
        const char* why;
    };
    // The exact text, with no space after the colon. The info-level fixture writes a space there
    // and so never matches.
    const std::string escalated = R"("sandbox_permissions":"require_escalated")";
    // A line containing the escalation text and JSON arguments after the exec_command anchor is a
    // permission request. A line naming the tool_decision or tool_result event is a processing
    // line. A request tries thread_id before conversation.id, and a processing line the other way
    // round. A lone _ after thread_id gives an empty token, which counts as absent.
    const Case cases[] = {
        { approval_line("{\"workdir\":\"/w\"," + escalated + "}"), "waiting_for_approval", std::string(thread), "/w",
            "Codex command needs approval", "without cmd: the default summary" },
        { approval_line("{\"cmd\":\"\"," + escalated + "}"), "waiting_for_approval", std::string(thread), "", "",
            "an empty cmd is kept; without workdir the cwd is empty" },
        { approval_line("{\"cmd\":7,\"workdir\":[]," + escalated + "}"), "waiting_for_approval", std::string(thread),
            "", "Codex command needs approval", "members of other types count as absent" },
        { approval_line("{" + escalated + "}", "thread_id=t1 conversation.id=c1"), "waiting_for_approval", "t1", "",
            "Codex command needs approval", "a request takes thread_id first" },
        { approval_line("{" + escalated + "}", "thread_id=_ conversation.id=c1"), "waiting_for_approval", "c1", "",
            "Codex command needs approval", "no token after thread_id: conversation.id is tried" },
        { approval_line("{" + escalated + "}", "thread_id=_"), std::nullopt, {}, {}, {}, "no token at all: skipped" },
        { approval_line("{" + escalated + ",\"cmd\":\"x\"", "thread_id=t1"), std::nullopt, {}, {}, {},
            "unclosed JSON: skipped" },
        { approval_line("{" + escalated + ",}", "thread_id=t1"), std::nullopt, {}, {}, {}, "JSON that does not parse" },
        { approval_line("{" + escalated + "}", "thread_id=t1 event.name=\"codex.tool_decision\""),
            "waiting_for_approval", "t1", "", "Codex command needs approval",
            "both patterns: a permission request, never a processing line" },
        { approval_line("{\"x\":1}", "event.name=\"codex.tool_result\" " + escalated + " thread_id=t1"),
            "waiting_for_approval", "t1", "", "Codex command needs approval",
            "the escalation text may stand anywhere in the line" },
        { "ToolCall: exec_command thread_id=01a26fb7-f964\n", std::nullopt, {}, {}, {},
            "the default log level's exec line carries no escalation" },
        { decision_line("conversation.id=c1 thread_id=t1"), "processing", "c1", std::nullopt, std::nullopt,
            "a processing line takes conversation.id first" },
        { decision_line("thread_id=t1 arguments={\"cmd\":\"ls\",\"workdir\":\"/w\"}"), "processing", "t1", "/w",
            std::nullopt, "the arguments' workdir" },
        { decision_line("thread_id=t1 arguments={\"cmd\":\"ls\"}"), "processing", "t1", std::nullopt, std::nullopt,
            "no workdir: no cwd" },
        { decision_line("arguments={\"cmd\":\"ls\"}"), std::nullopt, {}, {}, {}, "no token: skipped" },
        { "x event.name=\"codex.tool_result\" conversation.id=c2 arguments={broken}\n", "processing", "c2",
            std::nullopt, std::nullopt, "broken arguments leave the cwd absent" },
        { "x event.name=\"codex.tool_result_ready\" conversation.id=c2\n", std::nullopt, {}, {}, {},
            "another event name (no closing quote after tool_result)" },
    };
    for (const Case& c : cases) {
        auto event = codex_log_line_event(c.line);
        ASSERT_EQ(event.has_value(), c.status.has_value()) << c.why;
        if (!event)
            continue;
        EXPECT_EQ(event->status, *c.status) << c.why;
        EXPECT_EQ(event->session_id, *c.session) << c.why;
        EXPECT_EQ(event->codex_session_id, *c.session) << c.why;
        EXPECT_EQ(event->cwd, c.cwd) << c.why;
        EXPECT_EQ(event->tool_summary, c.summary) << c.why;
        EXPECT_EQ(event->tool, "Codex");
        EXPECT_EQ(event->claude_session_id, std::nullopt);
        EXPECT_EQ(event->subtitle, std::nullopt);
        EXPECT_EQ(event->excerpt, std::nullopt);
        // Processing events carry neither an id nor the resolvable flag, while every request
        // carries the flag as false.
        if (*c.status == "processing") {
            EXPECT_EQ(event->tool_use_id, std::nullopt) << c.why;
            EXPECT_EQ(event->approval_resolvable, std::nullopt) << c.why;
        } else {
            EXPECT_EQ(event->approval_resolvable, false) << c.why;
        }
    }
}

// Splits the log into lines that keep their line feeds, the way the follower hands them over, so
// ids hashed here match the follower's. A last line without a feed is passed as it stands.
std::vector<IslandEvent> events_of_log(const fs::path& log)
{
    std::vector<IslandEvent> events;
    std::string text = testing::read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (auto event = codex_log_line_event(std::string_view(text).substr(start, end - start)))
            events.push_back(*event);
        start = end;
    }
    return events;
}

TEST(CodexLogFixtures, CapturedLogsAtTheDefaultLevelProduceNothing)
{
    for (const char* name : { "tui-escalate.codex-tui.log", "tui-compact.codex-tui.log" })
        EXPECT_TRUE(events_of_log(testing::fixture_path(std::string("codex/codex-tui-log/") + name)).empty())
            << name << ": the exec line at the default level has no JSON arguments";
}

TEST(CodexLogFixtures, InfoLevelExcerptGivesProcessingEvents)
{
    // At the info level the tool decision and tool result lines appear. The escalated
    // arguments are written with a space after each colon, which the escalation
    // pattern does not match, so no permission request results; the log-only result
    // line carries no thread key and is skipped.
    auto events = events_of_log(testing::fixture_path("codex/codex-tui-log/tui-esc-info.excerpt.log"));
    ASSERT_EQ(events.size(), 2u) << "the tool decision and the trace-safe tool result";
    for (const IslandEvent& event : events) {
        EXPECT_EQ(event.status, "processing");
        EXPECT_EQ(event.session_id, "01a26fb9-ddf7-7842-a415-20b851f554c8");
        EXPECT_EQ(event.cwd, std::nullopt);
    }
}

// The follower gets a callback returning the log path, which need not exist yet. Events go through
// sender into queue, and the tests drain them from there.
class FollowerTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path log = dir.path() / ".codex/log/codex-tui.log";
    std::shared_ptr<StatusEventQueue> queue = std::make_shared<StatusEventQueue>();
    StatusEventSender sender { queue };
    CodexLogFollower follower { [this] { return std::optional<fs::path>(log); } };
    const std::string request = approval_line("{\"cmd\":\"ls\",\"sandbox_permissions\":\"require_escalated\"}");

    using Step = CodexLogFollower::Step;

    // Steps until the follower would sleep; returns that step.
    Step run_until_sleep()
    {
        // The cap of 1000 steps is only a guard, so a follower that never comes to rest fails the
        // test instead of hanging it.
        for (int i = 0; i < 1000; ++i) {
            Step step = follower.step(sender);
            if (step == Step::Waiting || step == Step::AtEnd || step == Step::Stopped)
                return step;
        }
        ADD_FAILURE() << "the follower never came to rest";
        return Step::Stopped;
    }
};

TEST_F(FollowerTest, StartsAtTheEndAndFollowsAppendedLines)
{
    // Before the file exists, the follower only waits. Once the file appears, it opens it and
    // moves to its end, so earlier lines are skipped.
    EXPECT_EQ(follower.step(sender), Step::Waiting) << "no log file yet";
    testing::write_file(log, request);
    EXPECT_EQ(follower.step(sender), Step::Opened);
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    EXPECT_TRUE(queue->empty()) << "a line written before the monitor opened the file is never looked at";

    // The request and the decision line give two events in file order; the unrelated line between
    // them gives none.
    testing::append_file(log, request + "unrelated line\n" + decision_line("conversation.id=c1"));
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    auto events = queue->drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, "waiting_for_approval");
    EXPECT_EQ(events[0].tool_use_id, codex_log_tool_use_id(request));
    EXPECT_EQ(events[1].status, "processing");
    // consumed counts every byte up to the last handled line feed, here the whole file.
    EXPECT_EQ(follower.consumed(), fs::file_size(log));
}

TEST_F(FollowerTest, ALineWithoutItsLineFeedWaitsForIt)
{
    testing::write_file(log, "");
    (void)run_until_sleep();
    // The request's first 60 bytes, cut before its line feed.
    testing::append_file(log, request.substr(0, 60));
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    EXPECT_TRUE(queue->empty()) << "half a request is neither handled nor dropped";
    // consumed stays at zero until the unfinished line's feed arrives.
    EXPECT_EQ(follower.consumed(), 0u);
    testing::append_file(log, request.substr(60));
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    auto events = queue->drain();
    ASSERT_EQ(events.size(), 1u) << "the line is handled whole once its line feed arrives";
    EXPECT_EQ(events[0].tool_use_id, codex_log_tool_use_id(request)) << "hashed over the whole line";
}

TEST_F(FollowerTest, TruncationReopensSilentlyDeletionStopsOnce)
{
    testing::write_file(log, "line one\nline two\n");
    (void)run_until_sleep();
    // Rewriting the file empty leaves it shorter than what was consumed, which the follower treats
    // as a truncation.
    testing::write_file(log, "");
    CaptureStderr();
    // First Reopen, then Opened, with no message. The reopened file is followed from its end, now
    // zero, so the appended request is seen.
    EXPECT_EQ(follower.step(sender), Step::Reopen);
    EXPECT_EQ(follower.step(sender), Step::Opened);
    testing::append_file(log, request);
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    EXPECT_EQ(GetCapturedStderr(), "") << "a truncation is no error";
    EXPECT_EQ(queue->drain().size(), 1u) << "followed from its new end";

    // Deletion gives one Stopped with its message, then quiet Waiting until the file is back.
    fs::remove(log);
    CaptureStderr();
    EXPECT_EQ(follower.step(sender), Step::Stopped);
    EXPECT_EQ(follower.step(sender), Step::Waiting);
    EXPECT_EQ(follower.step(sender), Step::Waiting);
    EXPECT_EQ(GetCapturedStderr(), "Havrel: Codex log monitor stopped: No such file or directory\n")
        << "one line, then silent waiting";
    // The new file is opened at its end, so this request, written before the open, is skipped.
    testing::write_file(log, request);
    EXPECT_EQ(follower.step(sender), Step::Opened) << "the file is taken up again when it appears";
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    EXPECT_TRUE(queue->empty());
}

TEST_F(FollowerTest, InvalidUtf8StopsAndStartsOverAtTheEnd)
{
    testing::write_file(log, "");
    (void)run_until_sleep();
    // The bad byte comes before a valid request in the same append.
    testing::append_file(log, "bad \xff line\n" + request);
    CaptureStderr();
    // The follower stops with the decoder's message and then reopens at the end, skipping the
    // request written after the bad line.
    EXPECT_EQ(follower.step(sender), Step::Stopped);
    EXPECT_EQ(GetCapturedStderr(), "Havrel: Codex log monitor stopped: stream did not contain valid UTF-8\n");
    EXPECT_EQ(follower.step(sender), Step::Opened);
    EXPECT_EQ(run_until_sleep(), Step::AtEnd);
    EXPECT_TRUE(queue->empty()) << "reopened at the end: the rest of the file is skipped";
}

TEST_F(FollowerTest, MonitorThreadDeliversAndStops)
{
    testing::write_file(log, "");
    // run_codex_log_monitor_until drives the follower until the jthread's stop token is requested;
    // request_stop below ends it.
    std::jthread monitor([this](std::stop_token stop) { run_codex_log_monitor_until(sender, follower, stop); });
    // Lines written before the monitor opens the file are skipped, so the request is
    // appended again until one copy arrives (bounded; the pause only paces the retries).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<IslandEvent> events;
    // The loop ends at the first delivered event or after 10 s, whichever comes first.
    while (events.empty() && std::chrono::steady_clock::now() < deadline) {
        testing::append_file(log, request);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        events = queue->drain();
    }
    monitor.request_stop();
    monitor.join();
    ASSERT_FALSE(events.empty()) << "the request reached the status-event queue within the time limit";
    // The summary comes from the request's cmd, and a request from the log stays unresolvable.
    EXPECT_EQ(events[0].tool_summary, "ls");
    EXPECT_EQ(events[0].approval_resolvable, false);
}

} // namespace
} // namespace havrel

// Tests for the transcript activity scan and its loop pass.
#include <memory>

#include <gtest/gtest.h>

#include "integration/activity/activity_scan.h"
#include "integration/log_fixture.h"
#include "integration/logs/rollouts.h"
#include "integration/logs/transcripts.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

// A fixed clock for the rule tables. The scan tests below use real instead, because they compare
// against file modification times set by the file system.
const UtcTime now = *parse_rfc3339("2026-12-13T14:00:00Z");

// Wraps text in the PaddedText type that the tail rules read.
PaddedText text(std::string_view s)
{
    return PaddedText(s);
}

TEST(IsRecent, WholeSecondsTruncated)
{
    // 60.999 s back truncates to 60 whole seconds and counts; 61 s does not. The limit is
    // therefore 60 whole seconds.
    EXPECT_TRUE(is_recent(now - 60'999ms, now));
    EXPECT_FALSE(is_recent(now - 61s, now));
    EXPECT_TRUE(is_recent(now + 1h, now)) << "any time in the future";
}

// Only the last line decides. After trailing line feeds are removed, it must parse and carry both
// a type and a timestamp. In this table, user and attachment lines within 60 s count as active,
// while assistant and system lines never do.
TEST(ClaudeTailRule, Table)
{
    struct Case {
        std::string tail;
        bool active;
        const char* why;
    };
    using testing::claude_entry_line;
    const std::string old_line = testing::claude_usage_line(now - 5s, "m", "r", 1, 1);
    const Case cases[] = {
        { claude_entry_line("user", now - 10s), true, "a user line 10 s ago" },
        { claude_entry_line("user", now - 61s), false, "61 s ago" },
        { claude_entry_line("assistant", now), false, "an assistant line" },
        { claude_entry_line("system", now), false, "a system line" },
        { claude_entry_line("attachment", now - 1s) + "\n\n", true, "trailing line feeds are removed" },
        { claude_entry_line("user", now) + claude_entry_line("last-prompt", now).substr(0, 10), false,
            "a cut last line: no earlier line is consulted" },
        { claude_entry_line("user", now) + R"({"type":"last-prompt"})", false, "no timestamp" },
        { claude_entry_line("user", now) + R"({"timestamp":"2026-12-13T14:00:00Z"})", false, "no type" },
        { old_line + claude_entry_line("user", now - 2s), true, "only the last line counts" },
        { "", false, "empty" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(claude_tail_active(text(c.tail), now), c.active) << c.why;
}

// Going back from the end, the rule skips token_count and agent_message_delta events, lines
// without a timestamp and cut lines; the first remaining line decides. task_complete,
// turn_complete, session_meta and unknown types mean idle. turn_context, response_item and other
// events mean processing when within 60 s.
TEST(CodexTailRule, Table)
{
    struct Case {
        std::string tail;
        bool active;
        const char* why;
    };
    using testing::codex_event_line;
    using testing::codex_line;
    const std::string token_count = testing::codex_token_count_line(now, 1, 0, 1);
    const Case cases[] = {
        { codex_line("turn_context", now - 5s) + token_count + codex_event_line("agent_message_delta", now), true,
            "token_count and agent_message_delta are passed over" },
        { codex_line("response_item", now - 5s) + codex_event_line("task_complete", now), false, "task_complete" },
        { codex_line("response_item", now) + codex_event_line("turn_complete", now), false, "turn_complete" },
        { codex_event_line("exec_command_begin", now - 1s), true, "any other event decides processing" },
        { codex_line("event_msg", now, { { "x", 1 } }), true, "an event without a payload type too" },
        { token_count + token_count, false, "only token_count events: no deciding line" },
        { codex_line("turn_context", now - 61s), false, "a deciding line that is old" },
        { testing::codex_meta_line("id", "/w", now), false, "session_meta decides idle" },
        { codex_line("response_item", now) + codex_line("world_state", now), false, "an unknown type decides idle" },
        { codex_line("response_item", now)
                + R"({"type":"event_msg","payload":{"type":"task_complete"}})"
                  "\n",
            true, "a line without timestamp is passed over" },
        { codex_line("response_item", now) + "{\"type\":\"event_msg\",\"time", true, "a cut line is passed over" },
        { "", false, "empty" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(codex_tail_active(text(c.tail), now), c.active) << c.why;
}

// Every test runs against a temporary home with both transcript roots created in SetUp. env keeps
// the environment from clean_log_env for the test's life, and roots() reads the roots from that
// environment on each call.
class ActivityScanTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<testing::ScopedEnv> env = testing::clean_log_env();
    // The actual current time, because scanned files carry real modification times that the window
    // is measured against.
    UtcTime real = testing::real_now();
    fs::path claude_root = home.path() / ".claude/projects";
    fs::path codex_root = home.path() / ".codex/sessions";

    void SetUp() override
    {
        fs::create_directories(claude_root);
        fs::create_directories(codex_root);
    }
    TranscriptRoots roots() const { return TranscriptRoots::from_environment(); }
};

// The 601 s modification time below is chosen to fall just outside this 600 s window.
static_assert(activity_loop_window == std::chrono::seconds(600));

TEST_F(ActivityScanTest, ListsClaudeThenCodexWithTheirRules)
{
    fs::path busy = claude_root / "-home-user-app/11111111-aaaa.jsonl";
    testing::write_file(busy, testing::claude_entry_line("user", real - 2s, "/home/user/app"));
    fs::path done = claude_root / "-home-user-app/22222222-bbbb.jsonl";
    // The last line is an assistant entry, so the log is listed but idle. Both lines carry an
    // empty cwd, which forces the folder-name fallback.
    testing::write_file(done,
        testing::claude_entry_line("user", real - 60s, "") + testing::claude_entry_line("assistant", real - 2s, ""));
    fs::path rollout = codex_root / "2026/12/13/rollout-x.jsonl";
    // The meta line gives the Codex session id and cwd, and a turn_context 3 s old makes the log
    // active.
    testing::write_file(rollout,
        testing::codex_meta_line("codex-1", "/home/user/cx", real - 9s)
            + testing::codex_line("turn_context", real - 3s));

    auto found = scan_active_transcripts(activity_loop_window, roots(), real);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].session_id, "11111111-aaaa");
    EXPECT_EQ(found[0].cwd, "/home/user/app");
    EXPECT_TRUE(found[0].active);
    EXPECT_FALSE(found[0].is_codex);
    EXPECT_EQ(found[0].last_event, file_info(busy)->modified) << "the activity time is the modification time";
    EXPECT_EQ(found[1].session_id, "22222222-bbbb");
    EXPECT_EQ(found[1].cwd, "home-user-app") << "no cwd in the head: the folder name without its leading '-'";
    EXPECT_FALSE(found[1].active);
    // The Codex entry is compared whole: id, cwd, modification time, then its two flags, both
    // true.
    EXPECT_EQ(found[2], (ScannedSession { "codex-1", "/home/user/cx", file_info(rollout)->modified, true, true }));
}

TEST_F(ActivityScanTest, WindowsAndNamesDecideWhatIsListed)
{
    fs::path old_log = claude_root / "p/old.jsonl";
    testing::write_file(old_log, testing::claude_entry_line("user", real));
    // 601 s old: one second past the loop window, but well inside the start-up window.
    testing::set_mtime(old_log, real - 601s);
    testing::write_file(claude_root / "p/.jsonl", testing::claude_entry_line("user", real));
    testing::write_file(claude_root / "p/upper.JSONL", testing::claude_entry_line("user", real));
    testing::write_file(codex_root / "no-meta.jsonl", testing::codex_line("turn_context", real));
    std::string filler = testing::codex_event_line("agent_message", real);
    std::string late_meta;
    // The filler pushes session_meta past the first codex_head_window bytes, so the head read
    // never sees the id and the log is left out even at start-up.
    while (late_meta.size() < codex_head_window)
        late_meta += filler;
    testing::write_file(codex_root / "late-meta.jsonl", late_meta + testing::codex_meta_line("late", "/w", real));

    EXPECT_TRUE(scan_active_transcripts(activity_loop_window, roots(), real).empty())
        << "601 s is outside the loop's window; '.jsonl' has no stem; '.JSONL' is no log; a Codex log needs its id";
    auto startup = scan_active_transcripts(activity_startup_window, roots(), real);
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0].session_id, "old") << "the start-up scan reaches back a day";
}

TEST_F(ActivityScanTest, SubagentActivityMarksItsSession)
{
    fs::path main = claude_root / "-w/abc.jsonl";
    fs::path sub = claude_root / "-w/abc/subagents/agent-1.jsonl";
    testing::write_file(main, testing::claude_entry_line("assistant", real - 30s, "/w"));
    testing::set_mtime(main, real - 30s);
    testing::write_file(sub, testing::claude_entry_line("user", real - 1s, "/w"));
    auto found = scan_active_transcripts(activity_loop_window, roots(), real);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].session_id, "abc") << "the subagent's folder comes first in byte order";
    EXPECT_TRUE(found[0].active);
    EXPECT_EQ(found[1].session_id, "abc");

    SessionStore store;
    // Both scanned entries fold into the one session abc.
    apply_scanned_sessions(store, found);
    auto sessions = store.all_sessions();
    ASSERT_EQ(sessions->size(), 1u) << "no session of its own for the subagent";
    EXPECT_TRUE(sessions->front().phase.is(PhaseKind::Processing)) << "the newer subagent log decides";
}

TEST_F(ActivityScanTest, ReadsOnlyHeadsAndTails)
{
    // Large logs: the scan must not read them whole.
    std::string big_claude = testing::claude_entry_line("user", real, "/w");
    // Each filler line is about 70 KB, so 15 of them put over a megabyte between the first and
    // last user lines.
    std::string filler = R"({"type":"attachment","text":")" + std::string(70000, 'a') + "\"}\n";
    for (int i = 0; i < 15; ++i)
        big_claude += filler;
    big_claude += testing::claude_entry_line("user", real - 1s, "/w");
    std::string big_codex = testing::codex_meta_line("cx", "/w", real);
    std::string codex_filler = testing::codex_event_line("agent_message", real);
    while (big_codex.size() < 1'000'000)
        big_codex += codex_filler;
    for (int i = 0; i < 5; ++i) {
        testing::write_file(claude_root / ("p/c" + std::to_string(i) + ".jsonl"), big_claude);
        testing::write_file(codex_root / ("x" + std::to_string(i) + ".jsonl"), big_codex);
    }
    // The read counters belong to this thread and are zeroed just before the scan, so only the
    // scan's reads are counted.
    thread_read_stats() = {};
    auto found = scan_active_transcripts(activity_loop_window, roots(), real);
    ReadStats stats = thread_read_stats();
    ASSERT_EQ(found.size(), 10u);
    EXPECT_TRUE(found[0].active);
    const uint64_t per_claude = claude_head_window + claude_activity_tail;
    const uint64_t per_codex = codex_head_window + codex_activity_tail;
    // Ten listed logs, each allowed one head window and one tail window.
    EXPECT_LE(stats.bytes, 5 * per_claude + 5 * per_codex)
        << "one head window and one tail window per listed log, never a whole log (files of " << big_claude.size()
        << " and " << big_codex.size() << " bytes)";
    EXPECT_EQ(stats.opens, 20u) << "two opens per log";
}

TEST_F(ActivityScanTest, LoopPassAppliesUnlessDemo)
{
    testing::write_file(claude_root / "-w/s1.jsonl", testing::claude_entry_line("user", real, "/w"));
    SessionStore store;
    // The same pass runs twice over one store, first with the flag set and then cleared, so the
    // flag is the only difference.
    DemoFlag demo { true };
    run_activity_pass(store, roots(), demo, real);
    EXPECT_TRUE(store.all_sessions()->empty()) << "demo mode leaves the store alone";
    demo = false;
    run_activity_pass(store, roots(), demo, real);
    ASSERT_EQ(store.all_sessions()->size(), 1u);
    EXPECT_EQ(store.all_sessions()->front().claude_session_id, "s1");
    EXPECT_TRUE(store.all_sessions()->front().phase.is(PhaseKind::Processing));
}

TEST_F(ActivityScanTest, AnswersInTheTerminalSettleOnlyRequestsNoHookWaitsOn)
{
    // Captured runs whose request was refused, abandoned or answered in the terminal: the phase
    // follows what the log shows once the turn is over. An interactive run waits for the next
    // prompt; a print or exec run has ended.
    struct Case {
        const char* log; // under tests/data/fixtures
        bool codex;
        std::string id;
        std::string request;
        PhaseKind after;
        bool unread;
        const char* why;
    };
    const Case cases[] = {
        { "stale-approvals/claude-esc-while-held/transcript.jsonl", false, "9423843c-42b4-4f40-b55a-247ab1f965c1",
            "toolu_01f8e9ea26f4fb4adbb9358b", PhaseKind::WaitingForInput, true,
            "Esc at Claude's own dialog: it asks what to do instead" },
        { "stale-approvals/claude-p-ended-while-agent-down/transcript.jsonl", false,
            "6939b9d5-2bdf-427f-b7c0-63289ea87d5a", "toolu_01aa25b20fdffa4337a91cce", PhaseKind::Ended, false,
            "claude -p refused and finished" },
        { "stale-approvals/codex-esc-while-held/rollout.jsonl", true, "01a27395-c60e-7023-950e-bcfdeefc336d",
            "call_363051eab69c43099e894613", PhaseKind::WaitingForInput, true,
            "Esc at the Codex TUI: the turn aborted, the TUI waits" },
        { "codex/rollouts/basic.jsonl", true, "01a26fb6-6133-7ca1-8b52-096933b2a044", "call_30a43e7e6f9c441aa0b9b04d",
            PhaseKind::Ended, false, "codex exec finished its task" },
    };
    for (const Case& c : cases) {
        // The copied log's name carries the session id: rollout-<id>.jsonl in a dated Codex
        // folder, or <id>.jsonl in a Claude project folder. This is what ties the log to the
        // prepared session.
        const fs::path log = c.codex ? codex_root / "2026/12/14" / ("rollout-" + c.id + ".jsonl")
                                     : claude_root / "-home-user-project" / (c.id + ".jsonl");
        testing::write_file(log, testing::read_file(fs::path(HAVREL_FIXTURES_DIR) / c.log));
        for (const bool held : { true, false }) {
            SessionStore store;
            SessionState waiting;
            waiting.id = c.id;
            (c.codex ? waiting.codex_session_id : waiting.claude_session_id) = c.id;
            waiting.created_at = waiting.last_update = real - 60s;
            // The approval's last member is the held flag from the loop. When true, a hook is
            // still waiting, and the log must not move the phase.
            waiting.phase = SessionPhase::waiting_for_approval({ c.request, "Bash", {}, held });
            store.replace_sessions({ waiting });
            DemoFlag demo { false };
            run_activity_pass(store, roots(), demo, real);
            const SessionState after = store.all_sessions()->front();
            if (held) {
                EXPECT_TRUE(after.phase.is(PhaseKind::WaitingForApproval))
                    << c.why << ": the island can still answer it, its log never moves it";
                continue;
            }
            EXPECT_EQ(after.phase.kind(), c.after) << c.why;
            EXPECT_EQ(after.is_unread, c.unread) << c.why;
            EXPECT_EQ(after.attention_at.has_value(), c.unread) << c.why;
        }
        // Removed so that the next case's scan sees only its own log.
        fs::remove(log);
    }
}

TEST_F(ActivityScanTest, AnEndedSessionStaysGoneWhileItsTranscriptIsUnchanged)
{
    // A Claude Code run that ended at `end`, its transcript last written then; the agent
    // sweeps every 2 s, scans every 3 s and saves at most once a second.
    const std::string key = "aaaabbbb-0000-4000-8000-0000000000e1";
    // The transcript's last write and the ended status share the same time, end.
    const UtcTime end = real;
    const fs::path transcript = claude_root / "-home-user-project" / (key + ".jsonl");
    testing::write_file(transcript,
        testing::claude_entry_line("user", end - 30s) + testing::claude_usage_line(end - 2s, "m", "r", 1, 1));
    // The modification time is set to end, so every scan sees a file unchanged since the session
    // ended.
    testing::set_mtime(transcript, end);
    SessionStore store;
    DemoFlag demo { false };
    IslandEvent ended { .session_id = key, .status = "ended", .claude_session_id = key };
    apply_status_event(store, ended, end);

    auto present = [&] { return !store.all_sessions()->empty(); };
    std::optional<int> swept_at; // seconds after the end
    int saves_after_sweep = 0;
    // Five simulated minutes in one-second steps: a scan every third second, a sweep every second
    // second, and each second a check whether the store has something to save.
    for (int second = 1; second <= 300; ++second) {
        const UtcTime t = end + std::chrono::seconds(second);
        if (second % 3 == 0)
            run_activity_pass(store, roots(), demo, t);
        if (second % 2 == 0)
            store.sweep_sessions(nullptr, t);
        // Records the first second at which the ended session is gone from the store.
        if (!swept_at && !present())
            swept_at = second;
        // take_for_save is called every second, so changes from before the sweep are taken then.
        // Only saves in the 60 s after the sweep are counted.
        if (store.take_for_save() && swept_at && second > *swept_at && second <= *swept_at + 60)
            ++saves_after_sweep;
    }
    ASSERT_TRUE(swept_at) << "the ended session is swept";
    EXPECT_EQ(saves_after_sweep, 0) << "the quiet minute after the sweep writes nothing";
    EXPECT_FALSE(present()) << "the unchanged transcript does not bring the session back";

    // Written again: the run was resumed, and the session comes back.
    testing::append_file(transcript, testing::claude_entry_line("user", end + 301s));
    // The newer modification time marks the transcript as written again after the sweep.
    testing::set_mtime(transcript, end + 301s);
    run_activity_pass(store, roots(), demo, end + 302s);
    ASSERT_TRUE(present());
    EXPECT_EQ(store.all_sessions()->front().claude_session_id, key);
}

TEST_F(ActivityScanTest, LoopStopsWhenAsked)
{
    // The line is dated real, and the loop reads the system clock moments later, so the log still
    // falls inside the window.
    testing::write_file(claude_root / "-w/s1.jsonl", testing::claude_entry_line("user", real, "/w"));
    SessionStore store;
    DemoFlag demo { false };
    std::stop_source stop;
    stop.request_stop();
    // With the stop already requested the loop makes its first pass and returns.
    run_activity_loop(
        store, [this] { return roots(); }, demo, system_clock(), stop.get_token());
    EXPECT_EQ(store.all_sessions()->size(), 1u) << "the first scan runs as soon as the loop starts";
}

} // namespace
} // namespace havrel

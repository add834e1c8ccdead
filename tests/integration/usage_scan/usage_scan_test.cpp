// Tests for the usage scan: the per-file cache, deduplication with merged tool calls, Codex logs and the worker.
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "integration/log_fixture.h"
#include "integration/usage_lines/usage_reading.h"
#include "integration/usage_scan/usage_scan.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Parses one of the fixed RFC 3339 times the tests spell out and unwraps the result directly, so
// each call site reads as a plain time.
UtcTime at(std::string_view text)
{
    return *parse_rfc3339(text);
}

// One assistant line of a request, as Claude Code writes one per content block.
std::string request_line(UtcTime t, std::string_view message_id, std::string_view request_id, int64_t input,
    int64_t output, std::vector<std::pair<std::string, std::string>> tools = {}, std::string_view cwd = "/src/app")
{
    // One tool_use block per (name, command) pair, with the command under input, so a request line
    // can carry several tool calls.
    json content = json::array();
    for (const auto& [name, command] : tools)
        content.push_back({ { "type", "tool_use" }, { "name", name }, { "input", { { "command", command } } } });
    // A line with no tools still gets one text block, so the content array is never empty.
    if (content.empty())
        content.push_back({ { "type", "text" }, { "text", "ok" } });
    // The usage block always lists both cache counts as zero, so a line's input and output are the
    // only tokens it adds.
    json line
        = { { "type", "assistant" }, { "timestamp", format_rfc3339(t) }, { "cwd", cwd }, { "requestId", request_id },
              { "message",
                  { { "id", message_id }, { "model", "claude-opus-4-5" }, { "content", content },
                      { "usage",
                          { { "input_tokens", input }, { "output_tokens", output },
                              { "cache_creation_input_tokens", 0 }, { "cache_read_input_tokens", 0 } } } } } };
    // Each line ends with its own line feed. Appending lines one after another gives a well-formed
    // log, and removing the last character gives an unfinished line.
    return line.dump() + "\n";
}

// Turns the summary's tools into "name=count" strings in the summary's own order, so one vector
// comparison checks names, counts and ordering together.
std::vector<std::string> tool_names(const UsageSummary& summary)
{
    std::vector<std::string> out;
    for (const auto& tool : summary.tools)
        out.push_back(tool.name + "=" + std::to_string(tool.count));
    return out;
}

// Each test gets its own temporary home and cache, with now two hours after t0 on the same day, so
// records at t0 fall inside the usage window.
class UsageScanTest : public ::testing::Test {
protected:
    // Claude transcripts go in a project folder under .claude/projects, named after the session.
    fs::path transcript(std::string_view folder, std::string_view session) const
    {
        return home.path() / ".claude" / "projects" / folder / (std::string(session) + ".jsonl");
    }
    // Codex rollouts go in one dated sessions folder. Only the file name varies between logs.
    fs::path rollout(std::string_view name) const
    {
        return home.path() / ".codex" / "sessions" / "2026" / "03" / "30" / (std::string(name) + ".jsonl");
    }
    // Writes a log whose modification time is `modified`.
    void write(const fs::path& path, std::string_view text, UtcTime modified) const
    {
        // The modification time is set after the write, because writing would otherwise replace it
        // with the real clock.
        testing::write_file(path, text);
        testing::set_mtime(path, modified);
    }
    void append(const fs::path& path, std::string_view text, UtcTime modified) const
    {
        // Same order as write: append first, then set the time, so the cache sees the chosen time
        // as the file's change.
        testing::append_file(path, text);
        testing::set_mtime(path, modified);
    }
    // One pass on the calling thread, with its reads counted.
    std::optional<UsageSnapshot> pass()
    {
        // Stats are cleared before and copied after, so stats holds the reads of this one pass
        // only.
        thread_read_stats() = {};
        // The { 1 } option runs the pass with one thread, which keeps every read on the thread
        // whose stats were just cleared.
        auto snapshot = compute_usage_snapshot(cache, TranscriptRoots::from_environment(), now, { 1 });
        stats = thread_read_stats();
        return snapshot;
    }

    // Members are built in declaration order, so the log environment is set up before the
    // temporary home and before any path is derived from it.
    std::unique_ptr<testing::ScopedEnv> env = testing::clean_log_env();
    testing::TempHome home;
    UsageFileCache cache;
    // now is two hours after t0. Tests that need a different current time assign now before their
    // first pass.
    UtcTime now = at("2026-03-30T12:00:00Z");
    UtcTime t0 = at("2026-03-30T10:00:00Z");
    ReadStats stats;
};

// Real captured Claude and Codex logs are copied into the home, and the expected numbers are
// compared field by field.
TEST_F(UsageScanTest, FixturesToTheToken)
{
    // Totals from an independent reading of the captured logs (Claude deduplicated
    // by message id and request id, API errors and all-zero lines left out).
    fs::path claude = home.path() / ".claude" / "projects" / "-home-user-project";
    // Subagent transcripts are placed one level deeper, under subagent/subagents, so the walk must
    // find nested logs too.
    fs::create_directories(claude / "subagent" / "subagents");
    for (const auto& file : fs::directory_iterator(testing::fixture_path("claude/transcripts"))) {
        if (file.path().extension() == ".jsonl")
            fs::copy_file(file.path(), claude / file.path().filename());
    }
    for (const auto& file : fs::directory_iterator(testing::fixture_path("claude/transcripts/subagent.subagents"))) {
        if (file.path().extension() == ".jsonl")
            fs::copy_file(file.path(), claude / "subagent" / "subagents" / file.path().filename());
    }
    fs::path codex = home.path() / ".codex" / "sessions" / "2026" / "12" / "13";
    fs::create_directories(codex);
    for (const auto& file : fs::directory_iterator(testing::fixture_path("codex/rollouts")))
        fs::copy_file(file.path(), codex / file.path().filename());
    // Every copied file gets the same modification time, 30 minutes before now, so no file counts
    // as too old.
    for (const auto& file : fs::recursive_directory_iterator(home.path())) {
        if (file.is_regular_file())
            testing::set_mtime(file.path(), at("2026-12-13T14:30:00Z"));
    }
    // now is moved to the same day as the fixture times, so their records fall in the window.
    now = at("2026-12-13T15:00:00Z");

    auto snapshot = compute_usage_snapshot(cache, TranscriptRoots::from_environment(), now);
    ASSERT_TRUE(snapshot && snapshot->summary);
    const UsageSummary& s = *snapshot->summary;
    // Claude comes first and Codex second.
    ASSERT_EQ(s.providers.size(), 2u);
    EXPECT_EQ(s.providers[0], (UsageTotals { "Claude", 0.0, 26, 221, 1051, 1380428, 29546 }));
    EXPECT_EQ(s.providers[1], (UsageTotals { "Codex", 0.0, 19, 180320, 1062, 80640, 0 }))
        << "Codex input keeps its cached part";
    EXPECT_EQ(tool_names(s), (std::vector<std::string> { "Bash=12", "Shell=9", "Agent=1" }))
        << "each tool_use line of a request counts, though its usage counts once";
    ASSERT_EQ(s.days.size(), 1u);
    EXPECT_EQ(s.days[0].date, "2026-12-13");
    // 45 is the Claude 26 plus the Codex 19, the third field of each provider's totals.
    EXPECT_EQ(s.records, 45u);

    ASSERT_TRUE(snapshot->claude_block);
    EXPECT_FALSE(snapshot->claude_block->idle) << "the records of 14:00 keep the block active at 15:00";
    ASSERT_TRUE(snapshot->codex_limit);
    EXPECT_DOUBLE_EQ(snapshot->codex_limit->used, 0.125);
    EXPECT_EQ(snapshot->codex_limit->window_seconds, 18000);
}

// Covers the paths the cache takes for each kind of file change: unchanged, appended, replaced at
// the same size, shrunk and removed.
TEST_F(UsageScanTest, CacheReadsOnlyWhatChanged)
{
    fs::path a = transcript("-src-app", "a");
    fs::path b = transcript("-src-app", "b");
    // Two logs of one request each, with 100 and 200 input tokens, give 300.
    write(a, request_line(t0, "m1", "r1", 100, 1), t0);
    write(b, request_line(t0 + 1min, "m2", "r2", 200, 2), t0 + 1min);
    auto snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->summary);
    EXPECT_EQ(snapshot->summary->input_tokens, 300);
    EXPECT_EQ(cache.transcript_count(), 2u);

    snapshot = pass();
    EXPECT_EQ(stats.opens, 0u) << "unchanged files cost a metadata read, no open";
    EXPECT_EQ(snapshot->summary->input_tokens, 300);

    // Appending 1000 input tokens to a brings the total to 100 + 1000 + 200 = 1300.
    std::string more = request_line(t0 + 2min, "m3", "r3", 1000, 3);
    append(a, more, t0 + 2min);
    snapshot = pass();
    EXPECT_EQ(stats.bytes, more.size() + 1)
        << "a grown file is read from its offset only, and the byte before it (the line feed that makes the offset "
           "a line start)";
    EXPECT_EQ(snapshot->summary->input_tokens, 1300);
    EXPECT_EQ(cache.transcript_state(a)->offset, fs::file_size(a));
    EXPECT_EQ(cache.transcript_state(a)->records, 2u);

    // "900" is as long as "200", and the timestamp is the same, so the rewritten b has exactly its
    // old size. Only the newer time shows it changed.
    std::string same_size = request_line(t0 + 1min, "m2", "r2", 900, 2);
    ASSERT_EQ(same_size.size(), fs::file_size(b));
    write(b, same_size, t0 + 5min);
    snapshot = pass();
    EXPECT_GE(stats.bytes, same_size.size()) << "a replaced file (same size, new time) is read whole";
    // a's 1100 plus the new b's 900 gives 2000. The old 200 from b no longer counts.
    EXPECT_EQ(snapshot->summary->input_tokens, 2000);

    // a is rewritten shorter with 7 input tokens: 7 + 900 = 907.
    write(a, request_line(t0, "m1", "r1", 7, 1), t0 + 6min);
    snapshot = pass();
    EXPECT_EQ(snapshot->summary->input_tokens, 907) << "a shrunk file is read whole again";
    EXPECT_EQ(cache.transcript_state(a)->records, 1u);

    // Once b is gone, only a's 7 tokens remain.
    fs::remove(b);
    snapshot = pass();
    EXPECT_EQ(cache.transcript_count(), 1u) << "a vanished file is evicted";
    EXPECT_FALSE(cache.transcript_state(b));
    EXPECT_EQ(snapshot->summary->input_tokens, 7);
}

// The peak resident set since the last reset_peak_rss(), and the resident set now, in KiB.
std::size_t status_kib(std::string_view key)
{
    // Scans /proc/self/status for a line whose key is followed directly by a colon. stoul skips
    // the spaces after it and stops before the " kB" unit. A missing key gives 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoul(line.substr(key.size() + 1));
    }
    return 0;
}
// Writing "5" to /proc/self/clear_refs resets the process's peak resident set on Linux. The
// stream's state reports whether the kernel took the write.
bool reset_peak_rss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

TEST_F(UsageScanTest, AnUnfinishedLineCostsNoMoreThanTheCap)
{
    // A transcript line still being written grows past the cap between passes: each
    // pass holds at most the cap of it, never the whole line, and the lines after it
    // count once it is finished.
    fs::path a = transcript("-src-app", "a");
    // The log holds one whole request of 100 input tokens, then the start of a line that opens a
    // JSON string and is never closed.
    write(a, request_line(t0, "m1", "r1", 100, 1) + R"({"type":"assistant","message":{"content":")", t0);
    const std::string mib(std::size_t(1) << 20, 'x');
    std::size_t peak_growth_kib = 0;
    // The unfinished line grows by 8, then 32, then 8 MiB, 48 MiB in all, with a pass after each
    // growth.
    for (int mib_more : { 8, 32, 8 }) {
        for (int i = 0; i < mib_more; ++i)
            append(a, mib, t0 + 1min);
        // Resetting the peak just before the pass makes VmHWM minus the current VmRSS measure what
        // that pass alone added.
        ASSERT_TRUE(reset_peak_rss()) << "the peak resident set cannot be measured here";
        std::size_t before = status_kib("VmRSS");
        auto snapshot = pass();
        // Only the largest growth over the three passes is kept and checked against the bound
        // below.
        peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM") - before);
        ASSERT_TRUE(snapshot && snapshot->summary);
        EXPECT_EQ(snapshot->summary->input_tokens, 100) << "the unfinished line gives nothing";
    }
    // The bound is the line cap plus 8 MiB of slack, converted from bytes to KiB to match the
    // /proc values.
    EXPECT_LT(peak_growth_kib, (max_log_line_bytes + (std::size_t(8) << 20)) / 1024)
        << "a pass held the line of 48 MiB, not the cap of 16 MiB";
    EXPECT_EQ(cache.transcript_state(a)->offset, fs::file_size(a)) << "the next pass goes on where this one ended";

    // "\"}}" closes the long string and both open objects, and the line feed ends it. A new
    // request of 200 input tokens follows.
    append(a, "\"}}\n" + request_line(t0 + 2min, "m2", "r2", 200, 2), t0 + 2min);
    auto snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->summary);
    EXPECT_EQ(snapshot->summary->input_tokens, 300) << "the line after the long one counts";
    // Less than 1 MiB is read, although the finished line is 48 MiB long.
    EXPECT_LT(stats.bytes, std::size_t(1) << 20) << "the long line is not read again";
    EXPECT_EQ(cache.transcript_state(a)->offset, fs::file_size(a));
}

TEST_F(UsageScanTest, NewLogsAreTakenAsTheWalkTakesThem)
{
    // A new log's metadata is read by the thread that opens it: what is no regular
    // file by then is passed over as the walk passes over it, and a pipe is never
    // opened (it would block).
    fs::path a = transcript("-src-app", "a");
    write(a, request_line(t0, "m1", "r1", 100, 1), t0);
    // The file outside the projects folder has 5000 input tokens, so following the link would show
    // in the total.
    fs::path outside = home.path() / "elsewhere.jsonl";
    write(outside, request_line(t0, "m2", "r2", 5000, 1), t0);
    fs::create_symlink(outside, transcript("-src-app", "link"));
    // mkfifo returns 0 on success. A named pipe sits among the transcripts under a .jsonl name.
    ASSERT_EQ(::mkfifo(transcript("-src-app", "pipe").c_str(), 0600), 0);
    fs::create_directories(rollout("rollout-pipe").parent_path());
    ASSERT_EQ(::mkfifo(rollout("rollout-pipe").c_str(), 0600), 0) << "a pipe among the Codex logs too";
    // A fresh cache for each thread count makes every log new, so both the single-thread and the
    // pooled paths see the link and the pipes.
    for (unsigned threads : { 1u, 4u }) {
        UsageFileCache fresh;
        auto snapshot = compute_usage_snapshot(fresh, TranscriptRoots::from_environment(), now, { threads });
        ASSERT_TRUE(snapshot && snapshot->summary);
        EXPECT_EQ(snapshot->summary->input_tokens, 100) << "the link is not followed";
        EXPECT_EQ(fresh.transcript_count(), 1u);
        // Neither Codex file is a regular log, so the rollout count stays 0.
        EXPECT_EQ(fresh.rollout_count(), 0u);
    }
}

TEST_F(UsageScanTest, TouchWithinAMillisecondIsUnchanged)
{
    fs::path a = transcript("-src-app", "a");
    write(a, request_line(t0, "m1", "r1", 100, 1), t0);
    pass();
    // A shift of 999 microseconds stays within the tolerance. The later 2 ms shift exceeds it.
    testing::set_mtime(a, t0 + 999us);
    pass();
    EXPECT_EQ(stats.opens, 0u) << "within the 1 ms tolerance";
    testing::set_mtime(a, t0 + 2ms);
    pass();
    EXPECT_GT(stats.opens, 0u) << "beyond it the file is read again";
}

TEST_F(UsageScanTest, UnfinishedLastLineIsCountedOnceFinished)
{
    fs::path a = transcript("-src-app", "a");
    std::string line = request_line(t0, "m1", "r1", 100, 1);
    // substr drops the final line feed of the second request, so only the first line, with 5
    // tokens, is complete.
    write(a, request_line(t0, "m0", "r0", 5, 1) + line.substr(0, line.size() - 1), t0);
    auto snapshot = pass();
    EXPECT_EQ(snapshot->summary->input_tokens, 5) << "a line without its line feed may still be written";
    // Once the line feed arrives, the held-back line counts: 5 + 100 = 105 over two records.
    append(a, "\n", t0 + 1s);
    snapshot = pass();
    EXPECT_EQ(snapshot->summary->input_tokens, 105);
    EXPECT_EQ(snapshot->summary->records, 2u);
}

TEST_F(UsageScanTest, DeduplicationKeepsFirstUsageAndMergesToolCalls)
{
    // The request m1/r1 is written as two lines in a.jsonl (one per tool call), and
    // copied into b.jsonl (a resumed session) with a third call.
    fs::path a = transcript("-src-app", "a");
    // The copy lives in a different project folder, -src-web, with its own cwd, so the kept
    // record's project matters.
    fs::path b = transcript("-src-web", "b");
    write(a,
        request_line(t0, "m1", "r1", 100, 1, { { "Bash", "git status" } }, "/src/app")
            + request_line(t0 + 1s, "m1", "r1", 100, 1, { { "Read", "" } }, "/src/app"),
        t0);
    // b repeats m1/r1 with a Bash make call and adds its own request m9/r9 of 50 input tokens.
    write(b,
        request_line(t0, "m1", "r1", 100, 1, { { "Bash", "make" } }, "/src/web")
            + request_line(t0 + 2s, "m9", "r9", 50, 1, {}, "/src/web"),
        t0);
    auto snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->summary);
    const UsageSummary& s = *snapshot->summary;
    // m1/r1 counts 100 once despite three lines, plus m9's 50, giving 150.
    EXPECT_EQ(s.input_tokens, 150) << "one request counts once";
    EXPECT_EQ(s.records, 2u);
    // The Bash calls are git status from a and make from b. Read comes from a's second line.
    EXPECT_EQ(tool_names(s), (std::vector<std::string> { "Bash=2", "Read=1" })) << "every line's tool calls count";
    // Both commands are counted under app, the project of the m1/r1 record kept from a, not under
    // web where make was written.
    std::vector<UsageCount> shells { { "git", "app", 1 }, { "make", "app", 1 } };
    EXPECT_EQ(s.shell_locations, shells) << "the copy's calls count with the record kept from a.jsonl";
    ASSERT_EQ(s.projects.size(), 2u);
    EXPECT_EQ(s.projects[0], (UsageTotals { "app", 0.0, 1, 100, 1, 0, 0 })) << "the first file walked keeps it";
}

TEST_F(UsageScanTest, RequestSplitAcrossTwoReads)
{
    fs::path a = transcript("-src-app", "a");
    // The first pass caches m1/r1 with one Bash call. The next pass adds a second line of the same
    // request with an Edit call.
    write(a, request_line(t0, "m1", "r1", 100, 1, { { "Bash", "ls" } }), t0);
    pass();
    append(a, request_line(t0 + 1s, "m1", "r1", 100, 1, { { "Edit", "" } }), t0 + 1s);
    auto snapshot = pass();
    EXPECT_EQ(snapshot->summary->input_tokens, 100);
    EXPECT_EQ(tool_names(*snapshot->summary), (std::vector<std::string> { "Bash=1", "Edit=1" }));
    EXPECT_EQ(cache.transcript_state(a)->records, 1u) << "the appended line joins the cached record";
}

TEST_F(UsageScanTest, CodexLogsAreCachedAndGrowFromTheirOffset)
{
    fs::path log = rollout("rollout-a");
    // A session meta line, a turn context naming the model, and one token count of 1000 input, 400
    // cached and 10 output.
    std::string head = testing::codex_meta_line("sess-a", "/src/app", t0)
        + testing::codex_line("turn_context", t0, { { "cwd", "/src/app" }, { "model", "gpt-5.1-codex" } })
        + testing::codex_token_count_line(t0 + 1s, 1000, 400, 10);
    write(log, head, t0 + 1s);
    auto snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->summary);
    EXPECT_EQ(snapshot->summary->input_tokens, 1000);
    EXPECT_EQ(snapshot->summary->cache_read_tokens, 400);

    pass();
    EXPECT_EQ(stats.opens, 0u) << "an unchanged rollout log is not read again";

    // The function_call line adds one tool call. The second token count reports 500 input with 600
    // cached.
    std::string more = testing::codex_line("response_item", t0 + 2s,
                           { { "type", "function_call" }, { "name", "apply_patch" }, { "arguments", "{}" } })
        + testing::codex_token_count_line(t0 + 3s, 500, 600, 5);
    append(log, more, t0 + 3s);
    snapshot = pass();
    EXPECT_EQ(snapshot->summary->input_tokens, 1500);
    // 400 + min(600, 500) = 900: the 600 cached are held to the 500 input of that count.
    EXPECT_EQ(snapshot->summary->cache_read_tokens, 900) << "cached counts are bounded by the input";
    // The apply_patch call is counted under the name Edit.
    EXPECT_EQ(tool_names(*snapshot->summary), (std::vector<std::string> { "Edit=1" }));
    EXPECT_EQ(snapshot->summary->models[0].name, "gpt-5.1-codex") << "the model in force carries over";
    EXPECT_LE(stats.bytes, more.size() + codex_rate_limit_tail) << "the records come from the appended bytes";

    fs::remove(log);
    // With no logs left, the pass returns no snapshot at all.
    EXPECT_FALSE(pass()) << "nothing left: no snapshot";
    EXPECT_EQ(cache.rollout_count(), 0u);
}

TEST_F(UsageScanTest, OldCodexLogGivesItsWindowButNoRecords)
{
    // 40 percent used over a 300-minute window.
    nlohmann::json limits = { { "primary", { { "used_percent", 40.0 }, { "window_minutes", 300 } } } };
    std::string line = testing::codex_line("event_msg", now - 1h,
        { { "type", "token_count" },
            { "info", { { "last_token_usage", { { "input_tokens", 10 }, { "output_tokens", 1 } } } } },
            { "rate_limits", limits } });
    fs::path old_log = rollout("rollout-old");
    // The line's time is one hour before now, but the file's modification time is 31 days before
    // now.
    write(old_log, line, now - 31 * 24h);
    auto snapshot = pass();
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->summary) << "modified 31 days ago: no records, though they are recent";
    ASSERT_TRUE(snapshot->codex_limit) << "its tail still counts for the rate limit";
    // A used_percent of 40 is reported as the fraction 0.4.
    EXPECT_DOUBLE_EQ(snapshot->codex_limit->used, 0.4);
    EXPECT_TRUE(snapshot->codex_limit->idle) << "an hour old";

    // Moving the time to 29 days ago puts the file inside the 30-day range, so its 10 input tokens
    // count.
    testing::set_mtime(old_log, now - 29 * 24h);
    snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->summary) << "within 30 days its records count";
    EXPECT_EQ(snapshot->summary->input_tokens, 10);
}

TEST_F(UsageScanTest, NewestWindowAcrossLogs)
{
    // Builds a token_count line with null info and only rate limits, so the logs yield a window
    // but no records.
    auto window_line = [](UtcTime t, double used) {
        return testing::codex_line("event_msg", t,
            { { "type", "token_count" }, { "info", nullptr },
                { "rate_limits", { { "primary", { { "used_percent", used }, { "window_minutes", 60 } } } } } });
    };
    // a and c share the latest time, t0 + 5min, and b is older. The tie between a and c decides
    // which used value wins.
    write(rollout("rollout-a"), window_line(t0 + 5min, 10.0), t0);
    write(rollout("rollout-b"), window_line(t0 + 1min, 20.0), t0);
    write(rollout("rollout-c"), window_line(t0 + 5min, 30.0), t0);
    auto snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->codex_limit);
    EXPECT_DOUBLE_EQ(snapshot->codex_limit->used, 0.3) << "the latest time; on a tie the log walked later";
    // window_minutes of 60 become 3600 seconds.
    EXPECT_EQ(snapshot->codex_limit->window_seconds, 3600);
    EXPECT_FALSE(snapshot->summary);
    EXPECT_FALSE(snapshot->claude_block);
}

TEST_F(UsageScanTest, NoLogsNoSnapshotAndClaudeCacheKeptWithoutRoots)
{
    // The home has neither Claude nor Codex logs yet.
    EXPECT_FALSE(pass()) << "no roots, no window, no records";
    fs::path a = transcript("-src-app", "a");
    write(a, request_line(t0, "m1", "r1", 100, 1), t0);
    ASSERT_TRUE(pass());
    // Removing .claude removes every Claude root, so the next pass finds nothing to scan and
    // leaves the cached transcript alone.
    fs::remove_all(home.path() / ".claude");
    EXPECT_FALSE(pass());
    EXPECT_EQ(cache.transcript_count(), 1u) << "without any Claude root the cache is left as it is";
}

// Synthetic transcripts with known totals, grown over several passes on the thread pool.
TEST_F(UsageScanTest, SyntheticTranscriptsToTheToken)
{
    std::mt19937_64 random(42);
    // The fixed seed 42 makes every run write the same logs.
    auto pick = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
    const int files = 12;
    std::vector<fs::path> paths;
    for (int f = 0; f < files; ++f) {
        // Odd-numbered files go to -src-app and even-numbered ones to -src-web, six in each.
        paths.push_back(transcript(f % 2 ? "-src-app" : "-src-web", "s" + std::to_string(f)));
        fs::create_directories(paths.back().parent_path());
    }
    std::map<std::string, std::array<int64_t, 2>> expected_days; // date -> input, output
    int64_t expected_tools = 0;
    // Every line written is remembered, together with whether its request is in the window, so a
    // later copy of it can be scored.
    std::vector<std::pair<std::string, bool>> written_lines; // line, in the window: copied into other files
    int serial = 0;
    // now is late on 30 March. usage_window_start(now) decides which of the March timestamps below
    // count.
    now = at("2026-03-30T23:00:00Z");
    for (int round = 0; round < 4; ++round) {
        for (int f = 0; f < files; ++f) {
            std::string text;
            for (int r = pick(0, 6); r > 0; --r) {
                // Request times are spread over the 29 days from 1 March, some before and some
                // inside the window.
                UtcTime t = at("2026-03-01T00:00:00Z") + std::chrono::minutes(pick(0, 60 * 24 * 29));
                std::string id = "m" + std::to_string(++serial);
                int64_t input = pick(1, 100000);
                int64_t output = pick(1, 5000);
                // One to three lines per request, each with one Bash call. Usage counts once, but
                // every line's tool call counts, so tools grow by blocks.
                int blocks = static_cast<int>(pick(1, 3));
                bool in_window = t >= usage_window_start(now);
                for (int k = 0; k < blocks; ++k) {
                    std::string line = request_line(t, id, "r" + id, input, output, { { "Bash", "ls" } });
                    text += line;
                    written_lines.emplace_back(line, in_window);
                }
                if (in_window) {
                    expected_tools += blocks;
                    auto& day = expected_days[format_rfc3339(t).substr(0, 10)];
                    day[0] += input;
                    day[1] += output;
                }
            }
            // About one file in ten also gets a copy of an earlier line. The copy's request is
            // already counted, so only its tool call adds.
            if (pick(0, 9) == 0 && !written_lines.empty()) {
                const auto& [line, in_window]
                    = written_lines[static_cast<std::size_t>(pick(0, written_lines.size() - 1))];
                text += line;
                expected_tools += in_window ? 1 : 0; // a copy counts no usage, but its tool call does
            }
            // Every file is created in round 0, even if empty. After that, files without new text
            // keep their time and are left as they were.
            if (!text.empty() || round == 0)
                append(paths[static_cast<std::size_t>(f)], text, t0 + std::chrono::seconds(round));
        }
        // Four threads read each round through the same cache, so later rounds exercise reading
        // from stored offsets.
        auto snapshot = compute_usage_snapshot(cache, TranscriptRoots::from_environment(), now, { 4 });
        ASSERT_TRUE(snapshot && snapshot->summary);
        std::map<std::string, std::array<int64_t, 2>> got;
        for (const auto& day : snapshot->summary->days)
            got[day.date] = { day.input_tokens, day.output_tokens };
        EXPECT_EQ(got, expected_days) << "round " << round;
        int64_t tools = 0;
        for (const auto& tool : snapshot->summary->tools)
            tools += static_cast<int64_t>(tool.count);
        EXPECT_EQ(tools, expected_tools) << "round " << round;
    }
}

TEST_F(UsageScanTest, StoresHoldLittleBeyondTheRecordsInUse)
{
    // The records of a pass lie in one store. A log read again leaves its earlier
    // records in the store they were read into, of no log any more: a store holding
    // none in use is dropped, and the stores are copied together once they hold
    // mostly such records.
    // Many lines: one line's text with the message id put in, rather than a JSON document each.
    const std::string line = request_line(t0, "@", "r", 1, 1);
    // find gives the opening quote of "@". Adding 1 points at the @ itself, which the lambda
    // replaces with a distinct id.
    const std::size_t id_at = line.find("\"@\"") + 1;
    auto lines = [&](std::string_view prefix, int from, int count) {
        std::string text;
        for (int i = from; i < from + count; ++i)
            text.append(line, 0, id_at).append(prefix).append(std::to_string(i)).append(line, id_at + 1);
        return text;
    };
    // The store may hold at most twice the records in use, plus 4096 of slack.
    auto held_at_most_twice_in_use = [&] { return cache.stored_record_count() <= 2 * cache.record_count() + 4096; };
    write(transcript("-src-app", "keep"), lines("k", 0, 10), t0);
    fs::path active = transcript("-src-app", "active");
    // The active log starts empty and grows by 200 one-token requests each round.
    write(active, "", t0);
    ASSERT_TRUE(pass());
    int active_lines = 0;
    for (int round = 0; round < 10; ++round, active_lines += 200) {
        append(active, lines("a", active_lines, 200), t0 + std::chrono::seconds(round + 1));
        auto snapshot = pass();
        ASSERT_TRUE(snapshot && snapshot->summary);
        // After round 0 the total is 10 + 0 + 200 = 210. Each later round adds 200.
        ASSERT_EQ(snapshot->summary->input_tokens, 10 + active_lines + 200) << round;
        ASSERT_EQ(snapshot->summary->records, static_cast<uint64_t>(10 + active_lines + 200)) << "each line a request";
        EXPECT_TRUE(held_at_most_twice_in_use()) << "the stores of earlier reads are dropped, round " << round;
    }

    // Logs read in the same pass as the grown one share its store; once they are gone
    // that store holds mostly records of no log.
    for (int f = 0; f < 30; ++f)
        write(transcript("-src-old", "s" + std::to_string(f)), lines("o" + std::to_string(f) + "-", 0, 300), t0);
    // active_lines is 2000 after the loop. This growth brings it to 2200, so 2210 records stay in
    // use.
    append(active, lines("a", active_lines, 200), t0 + 1min);
    active_lines += 200;
    ASSERT_TRUE(pass());
    // Without the old logs, their 9000 records plus the 200 active ones are more than 2 * 2210 +
    // 4096 = 8516, so the bound below holds only if the stores were copied together.
    fs::remove_all(home.path() / ".claude" / "projects" / "-src-old");
    auto snapshot = pass();
    ASSERT_TRUE(snapshot && snapshot->summary);
    EXPECT_EQ(snapshot->summary->input_tokens, 10 + active_lines);
    EXPECT_EQ(cache.record_count(), static_cast<std::size_t>(10 + active_lines));
    EXPECT_TRUE(held_at_most_twice_in_use()) << "copied together, the gone logs' records left out";
    snapshot = pass();
    EXPECT_EQ(snapshot->summary->input_tokens, 10 + active_lines) << "the copied records read as before";
}

TEST_F(UsageScanTest, LogsOfManyFolders)
{
    // More folders than are kept open for the reading threads: the logs beyond are
    // opened by their paths, with the same records.
    const int folders = 300;
    // Each folder gets one log with a single request of 1 input token, so the total equals the
    // folder count.
    for (int f = 0; f < folders; ++f)
        write(transcript("-src-p" + std::to_string(f), "s"), request_line(t0, "m" + std::to_string(f), "r", 1, 1), t0);
    // The single-thread and the four-thread paths each start from an empty cache.
    for (unsigned threads : { 1u, 4u }) {
        UsageFileCache fresh;
        auto snapshot = compute_usage_snapshot(fresh, TranscriptRoots::from_environment(), now, { threads });
        ASSERT_TRUE(snapshot && snapshot->summary);
        EXPECT_EQ(snapshot->summary->input_tokens, folders) << threads;
        EXPECT_EQ(fresh.transcript_count(), static_cast<std::size_t>(folders));
    }
}

TEST_F(UsageScanTest, DuplicatesAcrossLogsReadByDifferentThreadsKeepTheWalksFirst)
{
    // The same requests in many logs of different projects: the copy in the log
    // walked first keeps the usage, whichever thread read it and whenever it ended.
    // The first logs are the longest, so that the threads end them last.
    const int logs = 12;
    // Log f has (12 - f) * 40 filler requests, so p00 has 480 and p11 has 40, followed by the same
    // three shared requests.
    for (int f = 0; f < logs; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "p%02d", f);
        std::string cwd = "/src/" + std::string(name);
        std::string text;
        for (int filler = 0; filler < (logs - f) * 40; ++filler)
            text += request_line(t0 - 1h, std::string(name) + "-" + std::to_string(filler), "r", 1, 0, {}, cwd);
        for (int k = 0; k < 3; ++k) {
            std::string id = "shared" + std::to_string(k);
            // The shared requests have 1000, 2000 and 3000 input tokens and 1 output each. Every
            // log runs a different Bash command, step0 to step11.
            text += request_line(t0 + std::chrono::seconds(k), id, "r" + id, 1000 * (k + 1), 1,
                { { "Bash", "step" + std::to_string(f) } }, cwd);
        }
        write(transcript("-src-" + std::string(name), "s"), text, t0);
    }
    for (unsigned threads : { 1u, 4u, 8u }) {
        UsageFileCache fresh;
        auto snapshot = compute_usage_snapshot(fresh, TranscriptRoots::from_environment(), now, { threads });
        ASSERT_TRUE(snapshot && snapshot->summary);
        const UsageSummary& s = *snapshot->summary;
        // The shared requests give 6000 once. The fillers give 40 * (12 + 11 + ... + 1) = 40 * 78
        // = 3120, for 9120 in all.
        EXPECT_EQ(s.input_tokens, 6000 + logs * (logs + 1) / 2 * 40) << threads;
        ASSERT_FALSE(s.projects.empty());
        // p00 has 480 fillers plus 3 shared requests, which is 483 records, 480 + 6000 = 6480
        // input and 3 output.
        EXPECT_EQ(s.projects[0], (UsageTotals { "p00", 0.0, 3 + logs * 40, 6000 + logs * 40, 3, 0, 0 }))
            << "the log walked first keeps every shared request, threads " << threads;
        ASSERT_EQ(s.shell_locations.size(), 10u);
        for (const UsageCount& count : s.shell_locations)
            EXPECT_EQ(count.detail, "p00") << count.name << ": every copy's call counts with the kept record";
    }
}

TEST_F(UsageScanTest, ThreadRoomsKeptForTheNextRunReadAsNewOnes)
{
    // What the reading threads read with stays with the cache for the next run:
    // every run over grown and new logs gives what a new cache gives, names met by
    // other threads before included, and releasing it changes nothing but the
    // memory held.
    auto codex_lines = [&](int k, UtcTime t) {
        // Each Codex step sets model gpt-k, calls tool k and reports 100 * k input, so every round
        // brings new names.
        return testing::codex_line("turn_context", t, { { "cwd", "/src/x" }, { "model", "gpt-" + std::to_string(k) } })
            + testing::codex_line("response_item", t + 1s,
                { { "type", "function_call" }, { "name", "tool" + std::to_string(k) }, { "arguments", "{}" } })
            + testing::codex_token_count_line(t + 2s, 100 * k, k, 1);
    };
    for (int round = 0; round < 5; ++round) {
        UtcTime t = t0 + std::chrono::minutes(round);
        for (int f = 0; f < 10; ++f) {
            std::string name = "r" + std::to_string(round) + "f" + std::to_string(f);
            std::string line = request_line(
                t, "m" + name, "r", round * 10 + f, 1, { { "Tool" + name, "cmd" + name } }, "/src/" + name);
            // Half the logs grow, the other half are new.
            std::string log = f % 2 ? "s" + std::to_string(f) : name;
            append(transcript("-src-" + std::to_string(f % 3), log), line, t);
            fs::path codex = rollout("rollout-" + log);
            // The meta line is written only when the rollout is created, so grown rollouts carry
            // none in their new bytes.
            if (!fs::exists(codex))
                testing::write_file(codex, testing::codex_meta_line("sess-" + log, "/src/" + log, t));
            append(codex, codex_lines(round * 10 + f, t), t);
        }
        // The kept cache and a fresh cache run over the same files, and their snapshots must be
        // equal as a whole.
        auto kept = compute_usage_snapshot(cache, TranscriptRoots::from_environment(), now, { 4 });
        EXPECT_GT(cache.kept_thread_rooms(), 0u);
        EXPECT_LE(cache.kept_thread_rooms(), 4u) << "taken up again, not made anew";
        UsageFileCache fresh;
        auto expected = compute_usage_snapshot(fresh, TranscriptRoots::from_environment(), now, { 4 });
        ASSERT_TRUE(kept && kept->summary);
        EXPECT_EQ(*kept, *expected) << "round " << round;
        // Releasing once, in round 2, shows that the runs after it still match the fresh cache.
        if (round == 2) {
            cache.release_thread_room();
            EXPECT_EQ(cache.kept_thread_rooms(), 0u);
            EXPECT_EQ(cache.kept_read_bytes(), 0u);
        }
    }
}

TEST_F(UsageScanTest, ReadBuffersNoListTookWaitForTheReleaseAndDoNotAddUp)
{
    // Logs of some hundred kilobytes, read by 4 threads: their read buffers are more
    // than the run's lists take. What is left waits for the release, which the
    // snapshot does not wait for; a run frees what one before left unreleased.
    for (int f = 0; f < 8; ++f) {
        std::string text;
        for (int k = 0; k < 400; ++k)
            text += request_line(t0 + std::chrono::seconds(k), "m" + std::to_string(f * 1000 + k), "r", 10, 1, {},
                "/src/p" + std::to_string(f));
        write(transcript("-src-p" + std::to_string(f), "s"), text, t0);
    }
    auto first = compute_usage_snapshot(cache, TranscriptRoots::from_environment(), now, { 4 });
    ASSERT_TRUE(first && first->summary);
    // What the first four-thread run left held becomes the baseline for the later runs.
    std::size_t left = cache.kept_read_bytes();
    EXPECT_GT(left, 0u);
    for (int round = 1; round <= 6; ++round) {
        UtcTime t = t0 + std::chrono::minutes(round);
        // Every round appends one request per log, so the record count is 8 * (400 + round).
        for (int f = 0; f < 8; ++f)
            append(transcript("-src-p" + std::to_string(f), "s"),
                request_line(t, "n" + std::to_string(round * 100 + f), "r", 10, 1, {}, "/src/p" + std::to_string(f)),
                t);
        auto snapshot = compute_usage_snapshot(cache, TranscriptRoots::from_environment(), now, { 4 });
        ASSERT_TRUE(snapshot && snapshot->summary);
        EXPECT_EQ(snapshot->summary->records, 8u * (400 + static_cast<uint64_t>(round)));
        // One run's: the buffers of its threads and the pages of the lists it
        // made anew; not those of the runs before as well.
        EXPECT_LE(cache.kept_read_bytes(), left + 4 * usage_read_block) << "round " << round;
    }
    cache.release_thread_room();
    EXPECT_EQ(cache.kept_read_bytes(), 0u);
}

TEST(UsageWorker, ThreadRoomsAreFreedOnceTheSnapshotIsOut)
{
    auto env = testing::clean_log_env();
    testing::TempHome home;
    // Enough logs the cache does not know for the run to start its threads.
    for (int f = 0; f < 12; ++f)
        testing::write_file(home.path() / ".claude/projects/-src-app" / ("s" + std::to_string(f) + ".jsonl"),
            request_line(at("2025-01-01T00:30:00Z"), "m" + std::to_string(f), "r", 100, 1));
    // The wall clock is set 30 minutes after the log times, which keeps those records inside the
    // window.
    ManualClock clock(MonoTime {}, at("2025-01-01T01:00:00Z"));
    auto state = std::make_shared<UsageWorkerState>(clock);
    auto slot = std::make_shared<UsageSlot>();
    ASSERT_TRUE(start_usage_worker(state, slot));
    // wait_idle returns once the started run has finished, after which the slot and cache can be
    // read.
    state->wait_idle();
    auto snapshot = slot->copy();
    ASSERT_TRUE(snapshot && snapshot->summary);
    // 12 logs of 100 input tokens each make 1200.
    EXPECT_EQ(snapshot->summary->input_tokens, 1200);
    EXPECT_EQ(state->cache.kept_thread_rooms(), 0u) << "the worker holds no reading memory between runs";
    EXPECT_EQ(state->cache.kept_read_bytes(), 0u);
}

TEST(UsageWorker, OneRunAtATime)
{
    auto env = testing::clean_log_env();
    testing::TempHome home;
    testing::write_file(home.path() / ".claude/projects/-src-app/a.jsonl",
        request_line(at("2025-01-01T00:30:00Z"), "m1", "r1", 100, 1));
    ManualClock clock(MonoTime {}, at("2025-01-01T01:00:00Z"));
    auto state = std::make_shared<UsageWorkerState>(clock);
    auto slot = std::make_shared<UsageSlot>();

    // Marking the state as running stands for a run in progress. start_usage_worker must then
    // return false and leave the slot empty.
    state->running = true; // a run is going
    EXPECT_FALSE(start_usage_worker(state, slot)) << "a second start while one runs does nothing";
    EXPECT_FALSE(slot->copy());
    state->running = false;

    ASSERT_TRUE(start_usage_worker(state, slot));
    state->wait_idle();
    auto snapshot = slot->copy();
    ASSERT_TRUE(snapshot && snapshot->summary);
    EXPECT_EQ(snapshot->summary->input_tokens, 100);
    // After the run the test holds the only reference to the slot.
    EXPECT_EQ(slot.use_count(), 1) << "the finished run released its share";

    fs::remove_all(home.path() / ".claude");
    // With .claude removed the run finds no logs, and the slot that held the earlier snapshot is
    // cleared.
    ASSERT_TRUE(start_usage_worker(state, slot));
    state->wait_idle();
    EXPECT_FALSE(slot->copy()) << "a run that finds nothing empties the slot";
}

} // namespace
} // namespace havrel

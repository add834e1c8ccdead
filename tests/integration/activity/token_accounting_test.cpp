// Tests for the token-accounting passes, driven step by step with a manual clock.
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "integration/activity/token_accounting.h"
#include "integration/log_fixture.h"
#include "session/store_fields.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Builds a record from the four counts in the order input, output, cache creation, cache read.
// Every call in this file passes them in that order.
UsageRecord usage(int64_t input, int64_t output, int64_t cache_creation, int64_t cache_read)
{
    UsageRecord record;
    record.input_tokens = input;
    record.output_tokens = output;
    record.cache_creation_tokens = cache_creation;
    record.cache_read_tokens = cache_read;
    return record;
}

// Traced through, the table matches weights of 1 for input, 5 for output, 1 for cache creation and
// 0.1 for cache read, rounded half away from zero. The fixture row gives 3 + 280 + 1843 + 1492.0 =
// 3618, and -10 + 0.5 = -9.5 rounds to -10. The last row requires the sum to clamp at INT64_MAX
// instead of wrapping.
TEST(EffectiveTokenCount, Table)
{
    struct Case {
        UsageRecord record;
        int64_t count;
        const char* why;
    };
    const Case cases[] = {
        { usage(0, 0, 0, 4), 0, "0.4 rounds to 0" },
        { usage(0, 0, 0, 5), 1, "0.5 rounds away from zero" },
        { usage(0, 1, 0, 0), 5, "output weighs 5" },
        { usage(1, 1, 1, 1), 7, "7.1 rounds to 7" },
        { usage(3, 56, 1843, 14920), 3618, "the first call of the allowed fixture" },
        { usage(-10, 0, 0, 5), -10, "-9.5 rounds away from zero" },
        { usage(INT64_MAX, INT64_MAX, 0, 0), INT64_MAX, "saturates instead of overflowing" },
    };
    // Each case's why text is streamed only when its expectation fails, so a failure names its
    // row.
    for (const Case& c : cases)
        EXPECT_EQ(effective_token_count(c.record), c.count) << c.why;
}

// short_id keeps the first eight bytes, or the whole string when it is shorter. When the ninth
// byte continues a multi-byte UTF-8 character, the tests expect the string back unchanged rather
// than cut inside the character.
TEST(ShortId, CutsAtEightBytesUnlessThatSplitsACharacter)
{
    EXPECT_EQ(short_id("01a26fb6-6133-7ca1"), "01a26fb6");
    EXPECT_EQ(short_id("abc"), "abc");
    // Bytes eight and nine form one two-byte UTF-8 sequence, so cutting after byte eight would
    // split it.
    EXPECT_EQ(short_id("1234567\xc3\xa9xyz"), "1234567\xc3\xa9xyz") << "the 9th byte continues a character";
    // Exactly nine bytes ending in the pair: also returned whole rather than shortened to seven.
    EXPECT_EQ(short_id("1234567\xc3\xa9"), "1234567\xc3\xa9");
}

TEST(PathDebouncer, ForwardsOncePerHundredMilliseconds)
{
    PathDebouncer debouncer;
    MonoTime t = MonoTime {} + 1h;
    int forwarded = 0;
    // Ten events 10 ms apart span 0 to 90 ms. All of them fall inside the window opened by the
    // first, so only the first forwards.
    for (int i = 0; i < 10; ++i)
        forwarded += debouncer.should_forward("/r/a.jsonl", t + std::chrono::milliseconds(i * 10));
    EXPECT_EQ(forwarded, 1) << "ten events within 100 ms forward the path once";
    EXPECT_TRUE(debouncer.should_forward("/r/b.jsonl", t)) << "paths are debounced separately";
    // Exactly 100 ms after the first forward already counts as outside its window. This forward
    // opens a new window, which is why 150 ms, only 50 ms later, is refused.
    EXPECT_TRUE(debouncer.should_forward("/r/a.jsonl", t + 100ms));
    EXPECT_FALSE(debouncer.should_forward("/r/a.jsonl", t + 150ms));
}

TEST(StoreDump, LinesForSessionsAndHistories)
{
    StoreFields fields;
    SessionState session;
    session.id = "0AB1C2D3-0000-4000-8000-000000000000";
    session.claude_session_id = "11111111-2222";
    fields.sessions.emplace(session.id, session);
    record_token_sample(fields.token_histories["11111111-2222"], utc_from_unix(1000), 5, SessionPhase::idle());
    // Ids are shortened to eight characters in the dump: the history key 11111111-2222 prints as
    // 11111111, and a missing Codex id prints as "-". The one sample recorded under the Claude id
    // shows as h_by_claude=Some(1) and as a history line with one bucket.
    auto lines = store_dump_lines(fields);
    EXPECT_EQ(lines,
        (std::vector<std::string> { "store dump  sessions=1 histories=1",
            "  session id=0AB1C2D3 claude=11111111 codex=- h_by_claude=Some(1) h_by_codex=None h_by_id=None",
            "  history key=11111111 buckets=1 nonzero=1" }));
}

TEST(StoreDump, TheLogWritesWhatIsNew)
{
    StoreFields fields;
    SessionState a;
    a.id = "a";
    fields.sessions.emplace(a.id, a);
    StoreDumpLog log;
    const std::string heading_1 = "store dump  sessions=1 histories=0";
    const std::string line_a = "  session id=a claude=- codex=- h_by_claude=None h_by_codex=None h_by_id=None";
    // new_lines returns the heading plus the lines that differ from what it has already returned.
    // An identical second call returns nothing at all, not even the heading.
    EXPECT_EQ(log.new_lines(fields), (std::vector<std::string> { heading_1, line_a }));
    EXPECT_TRUE(log.new_lines(fields).empty()) << "nothing new, nothing written";

    fields.sessions.at("a").claude_session_id = "c";
    EXPECT_EQ(log.new_lines(fields),
        (std::vector<std::string> {
            heading_1, "  session id=a claude=c codex=- h_by_claude=None h_by_codex=None h_by_id=None" }))
        << "new ids are news, with the heading";

    // Clearing the sessions changes the heading's count, so the heading alone is returned. A
    // session that left is not reported as removed.
    fields.sessions.clear();
    EXPECT_EQ(log.new_lines(fields), (std::vector<std::string> { "store dump  sessions=0 histories=0" }));
    // The re-added session is written again, so the log's memory of a session goes once the
    // session is absent from a dump.
    fields.sessions.emplace(a.id, a);
    EXPECT_EQ(log.new_lines(fields), (std::vector<std::string> { heading_1, line_a }))
        << "a session that comes back is written again";
}

// Members are initialised in declaration order, and several depend on earlier ones: the roots
// derive from home, store takes clock, and transcript sits under claude_root. The manual clock has
// a monotonic part stepped by hand and a wall time taken from the real clock.
class TokenPassTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<testing::ScopedEnv> env = testing::clean_log_env();
    fs::path claude_root = home.path() / ".claude/projects";
    fs::path codex_root = home.path() / ".codex/sessions";
    ManualClock clock { MonoTime {} + 1h, testing::real_now() };
    SessionStore store { clock };
    DemoFlag demo { false };
    std::unique_ptr<TokenAccounting> accounting;
    // The project directory name and the file stem are what the tests later read back as the
    // session's cwd (/home/user/project) and as its Claude id (key).
    fs::path transcript = claude_root / "-home-user-project/11111111-2222-3333-4444-555555555555.jsonl";
    const std::string key = "11111111-2222-3333-4444-555555555555";

    void SetUp() override
    {
        fs::create_directories(claude_root);
        fs::create_directories(codex_root);
        // Built only in SetUp, after both root directories exist, with roots read from the
        // environment that clean_log_env and the temporary home set up.
        accounting = std::make_unique<TokenAccounting>(store, TranscriptRoots::from_environment(), clock);
    }

    // A pass that rescans the recent logs, and its standard error without the store
    // dumps that every fifth second brings; the wall clock stays put so the files
    // stay recent.
    std::string rescan_pass()
    {
        // Advancing by exactly token_rescan_period makes each call due for a rescan of recent
        // logs. Without that step, a pass reads only paths the watch handler forwarded.
        clock.set_mono(clock.mono_now() + token_rescan_period);
        CaptureStderr();
        accounting->run_pass(demo);
        return without_dump(GetCapturedStderr());
    }

    static std::string without_dump(const std::string& text)
    {
        // Splits on line feeds and keeps each feed with its line; a final line without a feed is
        // kept as it is. Dump headings start with "havrel: store dump" and dump body lines have
        // three spaces after the prefix, so ordinary lines, which have one space, survive.
        std::string kept;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string_view line(text.data() + start, end - start);
            if (!line.starts_with("havrel: store dump") && !line.starts_with("havrel:   "))
                kept += line;
            start = end;
        }
        return kept;
    }

    int64_t history_total(const std::string& history_key)
    {
        // Sums the tokens of every bucket in the history and returns 0 when no history exists for
        // the key, so an absent history and an empty one read alike.
        return with_store_fields(store, [&](StoreFields& fields) -> int64_t {
            auto found = fields.token_histories.find(history_key);
            if (found == fields.token_histories.end())
                return 0;
            return std::accumulate(found->second.begin(), found->second.end(), int64_t { 0 },
                [](int64_t sum, const TokenBucket& b) { return sum + b.tokens; });
        });
    }

    std::optional<SessionState> session_with_claude_id(const std::string& id)
    {
        // Scans the store's list of all sessions in order and returns the first one with that
        // Claude id.
        for (const SessionState& s : *store.all_sessions()) {
            if (s.claude_session_id == id)
                return s;
        }
        return std::nullopt;
    }
};

TEST_F(TokenPassTest, TwoUsageLinesGiveTwoSamplesAndOneLine)
{
    UtcTime t = clock.utc_now() - 2s;
    testing::write_file(transcript, testing::claude_entry_line("user", t));
    // The user entry carries no usage, so the pass writes nothing, yet the offset still moves to
    // the end of the file.
    EXPECT_EQ(rescan_pass(), "") << "no usage yet";
    EXPECT_EQ(accounting->offset_of(transcript), fs::file_size(transcript));

    testing::append_file(transcript,
        testing::claude_usage_line(t, "m1", "r1", 10, 2) + testing::claude_usage_line(t + 1s, "m2", "r2", 1, 1, 1, 1));
    uint64_t generation = store.generation();
    // The first call weighs 10 + 5×2 = 20 and the second weighs 1 + 5 + 1 + 0.1 = 7.1, rounded to
    // 7, for 27 in total. The in/out/cw/cr figures are the raw sums of both entries.
    EXPECT_EQ(rescan_pass(), "havrel: tokens sid=11111111 matched entries=2 eff=27 (in=11 out=3 cw=1 cr=1)\n");

    auto session = session_with_claude_id(key);
    ASSERT_TRUE(session) << "the session appears from its transcript alone";
    EXPECT_EQ(session->cwd, "/home/user/project");
    EXPECT_TRUE(session->phase.is(PhaseKind::Processing)) << "a transcript being written is at work";
    EXPECT_EQ(session->last_update, t + 1s) << "the later of the two timestamps";
    EXPECT_EQ(history_total(key), 27) << "20 + 7 effective tokens";
    EXPECT_GE(store.generation(), generation + 2) << "one increment per sample";

    // The offset already sits at the end of the file, so the third pass reads nothing and the
    // total stays put.
    EXPECT_EQ(rescan_pass(), "") << "nothing new: nothing read twice";
    EXPECT_EQ(history_total(key), 27);
}

TEST_F(TokenPassTest, EachApiCallCountsOnce)
{
    // The real transcript: one assistant line per content block, each with the full usage.
    testing::write_file(transcript, testing::read_file(testing::fixture_path("claude/transcripts/allowed.jsonl")));
    // 17 + 5×84 + 2155 + 0.1×31683 = 17 + 420 + 2155 + 3168.3 = 5760.3, which rounds to 5760.
    EXPECT_EQ(rescan_pass(), "havrel: tokens sid=11111111 matched entries=2 eff=5760 (in=17 out=84 cw=2155 cr=31683)\n")
        << "three assistant lines, two API calls";
    EXPECT_EQ(history_total(key), 5760);

    // A later block of an already counted call, arriving in the next pass.
    UtcTime t = clock.utc_now();
    // Reuses the message and request ids of a call already counted, but with different counts. The
    // pass must recognise it from an earlier pass and ignore the line's own numbers.
    testing::append_file(transcript,
        testing::claude_usage_line(
            t, "msg_01f68a3f0f29534812a3daa3", "req_01cb8f042dcc4c4edcbfdcac", 14, 28, 312, 16763));
    EXPECT_EQ(rescan_pass(), "") << "the repeated call is remembered across passes";
    EXPECT_EQ(history_total(key), 5760);
}

TEST_F(TokenPassTest, ALineStillBeingWrittenIsReadOnceComplete)
{
    UtcTime t = clock.utc_now() - 1s;
    testing::write_file(transcript, testing::claude_entry_line("user", t));
    (void)rescan_pass();
    std::string line = testing::claude_usage_line(t, "m1", "r1", 100, 0);
    // Only the first 40 bytes are written, with no line feed, so the next pass sees an unfinished
    // line.
    testing::append_file(transcript, line.substr(0, 40));
    EXPECT_EQ(rescan_pass(), "");
    const uint64_t before = *accounting->offset_of(transcript);
    EXPECT_LT(before, fs::file_size(transcript)) << "the offset stays at the start of the unfinished line";
    testing::append_file(transcript, line.substr(40));
    // Once the rest of the line and its feed arrive, the whole line is parsed from the kept
    // offset: 100 input tokens weigh 100.
    EXPECT_EQ(rescan_pass(), "havrel: tokens sid=11111111 matched entries=1 eff=100 (in=100 out=0 cw=0 cr=0)\n")
        << "the finished line is counted, not lost";
    EXPECT_EQ(accounting->offset_of(transcript), fs::file_size(transcript));
}

long peak_resident_kib()
{
    // Peak resident set size of the whole process as reported by getrusage. The value only grows,
    // so the test compares a before-and-after difference.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(TokenPassTest, AGigabyteLineBeingWrittenIsReadOnceWithFlatMemory)
{
    UtcTime t = clock.utc_now() - 1s;
    testing::write_file(transcript, testing::claude_entry_line("user", t));
    (void)rescan_pass();
    // A line still being written: a gigabyte so far and no line feed (a hole in the
    // file reads as zero bytes and takes no room).
    testing::append_file(transcript, R"({"type":"user","message":{"content":")");
    constexpr uint64_t gigabyte = uint64_t(1) << 30;
    fs::resize_file(transcript, fs::file_size(transcript) + gigabyte);

    // Three passes meet the same unfinished gigabyte. Memory growth must stay under 64 MiB and
    // total bytes read under 1 GiB plus 1 MiB, so later passes cannot rescan the line from its
    // start.
    const long peak_before = peak_resident_kib();
    // Read counters are reset so only these passes are measured.
    thread_read_stats() = {};
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(rescan_pass(), "");
    EXPECT_LT(peak_resident_kib() - peak_before, 64 * 1024) << "at most the line cap is held, never the line";
    EXPECT_LT(thread_read_stats().bytes, gigabyte + (uint64_t(1) << 20))
        << "the line is read once, not again on every pass";

    // The line ends; what follows it is counted.
    testing::append_file(transcript, "\"}}\n" + testing::claude_usage_line(t, "m1", "r1", 10, 0));
    EXPECT_EQ(rescan_pass(), "havrel: tokens sid=11111111 matched entries=1 eff=10 (in=10 out=0 cw=0 cr=0)\n");
    EXPECT_EQ(accounting->offset_of(transcript), fs::file_size(transcript));
}

TEST_F(TokenPassTest, ConcurrentWriterIsCountedExactly)
{
    // A writer appends lines, sometimes in two pieces, while passes run: every line
    // must be counted exactly once, whatever the moment of each read.
    UtcTime t = clock.utc_now() - 1s;
    testing::write_file(transcript, testing::claude_entry_line("user", t));
    (void)rescan_pass(); // seen from its start before the writer begins
    constexpr int lines = 1500;
    std::atomic<bool> done { false };
    std::thread writer([&] {
        for (int i = 0; i < lines; ++i) {
            // Each line gets its own message id, so none is taken for a repeat of another call.
            // One input token and no output weigh exactly 1, so the history total must equal the
            // line count.
            std::string line = testing::claude_usage_line(t, "m" + std::to_string(i), "r", 1, 0);
            // Every third line is appended in two halves, so a pass may meet a line cut midway.
            std::size_t cut = i % 3 == 0 ? line.size() / 2 : line.size();
            testing::append_file(transcript, line.substr(0, cut));
            if (cut < line.size())
                testing::append_file(transcript, line.substr(cut));
        }
        done = true;
    });
    // Passes run back to back on this thread while the writer works. After the join, one more pass
    // picks up whatever was written after the last pass in the loop.
    while (!done)
        (void)rescan_pass();
    writer.join();
    (void)rescan_pass();
    EXPECT_EQ(history_total(key), lines) << "no line counted twice, none lost";
}

TEST_F(TokenPassTest, FirstSightReadsOnlyTheLast98304Bytes)
{
    UtcTime t = clock.utc_now() - 1s;
    // Drops the line's feed, pads with spaces and restores the feed, so the result is exactly
    // length bytes including the feed. The length must exceed the unpadded line's size.
    auto padded = [](std::string line, std::size_t length) {
        line.pop_back();
        line.append(length - line.size() - 1, ' ');
        return line + "\n";
    };
    // 200,000 bytes: a usage line ends exactly at byte 101,696, where the read starts;
    // one usage line straddles it in the second file.
    std::string head = padded(testing::claude_entry_line("user", t), 101000);
    std::string before = padded(testing::claude_usage_line(t, "a", "r", 1000, 0), 696);
    std::string after = padded(testing::claude_usage_line(t, "b", "r", 1, 0), 200000 - 101696);
    ASSERT_EQ((head + before + after).size(), 200000u);
    testing::write_file(transcript, head + before + after);

    fs::path straddling = claude_root / "-p/22222222.jsonl";
    // In the second file the cut line covers bytes 101,200 to 102,200, across byte 101,696, so
    // only d, worth 2 tokens, should be counted.
    std::string cut = padded(testing::claude_usage_line(t, "c", "r", 1000, 0), 1000);
    testing::write_file(straddling,
        padded(testing::claude_entry_line("user", t), 101200) + cut
            + padded(testing::claude_usage_line(t, "d", "r", 2, 0), 200000 - 102200));

    fs::path small = claude_root / "-p/33333333.jsonl";
    // At 50,000 bytes, below 98,304, this file is read whole.
    testing::write_file(small, padded(testing::claude_usage_line(t, "e", "r", 3, 0), 50000));

    std::string out = rescan_pass();
    EXPECT_NE(out.find("sid=11111111 matched entries=1 eff=1 "), std::string::npos)
        << "a first read of a 200,000-byte file starts at byte 101,696\n"
        << out;
    EXPECT_NE(out.find("sid=22222222 matched entries=1 eff=2 "), std::string::npos)
        << "a line cut by the start of the first read is skipped\n"
        << out;
    EXPECT_NE(out.find("sid=33333333 matched entries=1 eff=3 "), std::string::npos)
        << "a 50,000-byte file is read from byte 0\n"
        << out;
}

TEST_F(TokenPassTest, TruncationAndDeletion)
{
    UtcTime t = clock.utc_now() - 1s;
    // Two usage lines of 10 input tokens each give a history of 20.
    testing::write_file(
        transcript, testing::claude_usage_line(t, "m1", "r", 10, 0) + testing::claude_usage_line(t, "m2", "r", 10, 0));
    EXPECT_NE(rescan_pass(), "");
    EXPECT_EQ(history_total(key), 20);

    // Truncated and rewritten shorter before the next pass: not read again from its start.
    testing::write_file(transcript, testing::claude_usage_line(t, "m3", "r", 5, 0));
    EXPECT_EQ(rescan_pass(), "");
    EXPECT_EQ(history_total(key), 20);
    EXPECT_EQ(accounting->offset_of(transcript), fs::file_size(transcript)) << "the offset becomes the new size";
    // Only the appended m4 is read, adding 7 to make 27.
    testing::append_file(transcript, testing::claude_usage_line(t, "m4", "r", 7, 0));
    EXPECT_EQ(rescan_pass(), "") << "the session's samples were named once, at the first of them";
    EXPECT_EQ(history_total(key), 27) << "what is appended after the shrink is read";

    uint64_t offset = *accounting->offset_of(transcript);
    fs::remove(transcript);
    // Hands the handler a data-modify notice for the removed path, as a watcher would.
    accounting->transcript_watch_handler(WatchEvent { WatchEventKind::ModifyData, { transcript } });
    EXPECT_EQ(rescan_pass(), "") << "a vanished file contributes nothing";
    EXPECT_EQ(accounting->offset_of(transcript), offset) << "its offset stays";
    EXPECT_EQ(history_total(key), 27);
}

TEST_F(TokenPassTest, CodexRolloutTokens)
{
    fs::path rollout = codex_root / "2026/12/13/rollout-2026-12-13T14-02-33-basic.jsonl";
    // The short id and the history key come from the session uuid inside the fixture, not from the
    // file name. 18880 + 5×110 + 0.1×8064 = 18880 + 550 + 806.4 = 20236.4, which rounds to 20236.
    testing::write_file(rollout, testing::read_file(testing::fixture_path("codex/rollouts/basic.jsonl")));
    EXPECT_EQ(
        rescan_pass(), "havrel: tokens sid=01a26fb6 matched entries=2 eff=20236 (in=18880 out=110 cw=0 cr=8064)\n");
    const std::string id = "01a26fb6-6133-7ca1-8b52-096933b2a044";
    EXPECT_EQ(history_total(id), 20236);
    auto sessions = store.all_sessions();
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().codex_session_id, id);
    EXPECT_EQ(sessions->front().cwd, "/home/user/project");

    fs::path anonymous = codex_root / "2026/12/13/rollout-no-meta.jsonl";
    // A rollout holding only a token-count line has no session uuid. Its entries are reported as
    // unmatched, and no history appears under the file's stem either.
    testing::write_file(anonymous, testing::codex_token_count_line(clock.utc_now(), 5, 0, 1));
    EXPECT_EQ(rescan_pass(), "havrel: tokens unmatched (1 entries, no session uuid for " + anonymous.string() + ")\n");
    EXPECT_EQ(history_total("rollout-no-meta"), 0);
    testing::append_file(anonymous, testing::codex_token_count_line(clock.utc_now(), 6, 0, 1));
    EXPECT_EQ(rescan_pass(), "") << "a log without a session is named once, not at every line it gains";
}

TEST_F(TokenPassTest, SampleCarriesThePhaseOfTheMatchingSession)
{
    // The session is inserted straight into the store's fields, carrying the transcript's Claude
    // id and a waiting phase.
    with_store_fields(store, [&](StoreFields& fields) {
        SessionState s;
        s.id = "AAAAAAAA-0000-4000-8000-000000000000";
        s.claude_session_id = key;
        s.phase = SessionPhase::waiting_for_input();
        s.last_update = clock.utc_now() + 1h; // newer than the transcript: its phase stays
        fields.sessions.emplace(s.id, s);
        rebuild_snapshots(fields);
    });
    testing::write_file(transcript, testing::claude_usage_line(clock.utc_now(), "m", "r", 0, 2));
    (void)rescan_pass();
    with_store_fields(store, [&](StoreFields& fields) {
        ASSERT_EQ(fields.token_histories.count(key), 1u);
        // The sample takes the matching session's phase, and its 2 output tokens weigh 5×2 = 10.
        EXPECT_TRUE(fields.token_histories[key].back().phase.is(PhaseKind::WaitingForInput));
        EXPECT_EQ(fields.token_histories[key].back().tokens, 10);
    });
}

TEST_F(TokenPassTest, WatcherNoticesDecideWhatIsForwarded)
{
    EXPECT_EQ(rescan_pass(), "");
    UtcTime t = clock.utc_now();
    testing::write_file(transcript, testing::claude_usage_line(t, "m", "r", 3, 0));
    // Without stepping the clock no rescan is due, so anything read here comes only from paths the
    // handler forwarded.
    auto pass_without_rescan = [&] {
        CaptureStderr();
        accounting->run_pass(demo);
        return GetCapturedStderr();
    };
    for (auto kind :
        { WatchEventKind::Rename, WatchEventKind::Remove, WatchEventKind::Access, WatchEventKind::ModifyOther })
        accounting->transcript_watch_handler(WatchEvent { kind, { transcript } });
    accounting->transcript_watch_handler(WatchError { "event queue overflow" });
    // A Create for a different name, the transcript path with .tmp appended, is dropped like the
    // notices above.
    accounting->transcript_watch_handler(WatchEvent { WatchEventKind::Create, { transcript.string() + ".tmp" } });
    EXPECT_EQ(pass_without_rescan(), "") << "renames, removals, accesses, errors and other names are dropped";
    // A metadata change forwards the path, so the next pass reads the 3 input tokens.
    accounting->transcript_watch_handler(WatchEvent { WatchEventKind::ModifyMetadata, { transcript } });
    EXPECT_EQ(pass_without_rescan(), "havrel: tokens sid=11111111 matched entries=1 eff=3 (in=3 out=0 cw=0 cr=0)\n");
}

TEST_F(TokenPassTest, DemoModeReadsAndWritesNothing)
{
    testing::write_file(transcript, testing::claude_usage_line(clock.utc_now(), "m", "r", 3, 0));
    demo = true;
    // The path is forwarded while demo mode is on.
    accounting->transcript_watch_handler(WatchEvent { WatchEventKind::Create, { transcript } });
    thread_read_stats() = {};
    EXPECT_EQ(rescan_pass(), "");
    // A dump period is stepped so a dump would be due, yet nothing is written.
    clock.set_mono(clock.mono_now() + token_dump_period);
    EXPECT_EQ(rescan_pass(), "") << "not even the store dump";
    EXPECT_EQ(thread_read_stats().opens, 0u);
    EXPECT_FALSE(accounting->offset_of(transcript));

    // Leaving demo mode. The path forwarded during demo mode is no longer pending, so only a due
    // rescan finds the transcript.
    demo = false;
    CaptureStderr();
    accounting->run_pass(demo);
    EXPECT_EQ(without_dump(GetCapturedStderr()), "")
        << "the forwarded path was dropped, and the first rescan comes 1.5 s after demo mode";
    EXPECT_NE(rescan_pass().find("tokens sid=11111111"), std::string::npos);
}

TEST_F(TokenPassTest, StoreDumpSaysOnlyWhatChanged)
{
    testing::write_file(transcript, testing::claude_usage_line(clock.utc_now(), "m", "r", 1, 0));
    (void)rescan_pass();
    // A dump period is stepped so the next pass writes a dump. The session created from the
    // transcript alone shows its Claude id both as id and as claude.
    clock.set_mono(clock.mono_now() + token_dump_period);
    CaptureStderr();
    accounting->run_pass(demo);
    EXPECT_EQ(GetCapturedStderr(),
        "havrel: store dump  sessions=1 histories=1\n"
        "havrel:   session id=11111111 claude=11111111 codex=- h_by_claude=Some(1) h_by_codex=None h_by_id=Some(1)\n"
        "havrel:   history key=11111111 buckets=1 nonzero=1\n");

    // 19 more sessions, then half a minute of passes in which nothing happens.
    std::vector<ScannedSession> others;
    for (int i = 0; i < 19; ++i)
        others.push_back({ "other-" + std::to_string(i), "/tmp", clock.utc_now(), false, false });
    // The 19 sessions are applied as one scan, so they appear together in the next dump.
    apply_scanned_sessions(store, others);
    std::string written;
    // 200 passes of token_pass_period each. The expected 20 lines are one heading plus one line
    // per new session; the known session and its history are not repeated.
    for (int pass = 0; pass < 200; ++pass) {
        clock.set_mono(clock.mono_now() + token_pass_period);
        CaptureStderr();
        accounting->run_pass(demo);
        written += GetCapturedStderr();
    }
    EXPECT_EQ(written.substr(0, written.find('\n') + 1), "havrel: store dump  sessions=20 histories=1\n");
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 20) << "the new sessions once each:\n" << written;

    written.clear();
    // Another 200 quiet passes, in which no dump line has anything new to say.
    for (int pass = 0; pass < 200; ++pass) {
        clock.set_mono(clock.mono_now() + token_pass_period);
        CaptureStderr();
        accounting->run_pass(demo);
        written += GetCapturedStderr();
    }
    EXPECT_EQ(written, "") << "30 s with 20 sessions and nothing happening: nothing written";

    // A history that grows is no news; a session whose key gains one is.
    testing::append_file(transcript, testing::claude_usage_line(clock.utc_now() + 10s, "m2", "r2", 5, 0));
    // Recording a sample for other-0 creates a history under that id. This changes other-0's
    // session line from None to Some(1) and adds a history line, while the grown history of key is
    // left out.
    store.record_token_sample("other-0", clock.utc_now(), 9);
    clock.set_mono(clock.mono_now() + token_dump_period);
    CaptureStderr();
    accounting->run_pass(demo);
    EXPECT_EQ(GetCapturedStderr(),
        "havrel: store dump  sessions=20 histories=2\n"
        "havrel:   session id=other-0 claude=other-0 codex=- h_by_claude=Some(1) h_by_codex=None h_by_id=Some(1)\n"
        "havrel:   history key=other-0 buckets=1 nonzero=1\n")
        << "and the new samples of 11111111, whose first ones were named, are not named again";
    // 1 token from the first sample plus 5 from the appended one.
    EXPECT_EQ(history_total(key), 6);
    clock.set_mono(clock.mono_now() + token_dump_period);
    CaptureStderr();
    accounting->run_pass(demo);
    EXPECT_EQ(GetCapturedStderr(), "") << "the grown history of 11111111 is no news";
}

TEST_F(TokenPassTest, IdleTranscriptsCostOnlyMetadata)
{
    // 1000 files spread over 20 project directories, each holding 8 usage lines, with both content
    // and modification time an hour old.
    constexpr int count = 1000;
    std::string content;
    for (int i = 0; i < 8; ++i)
        content += testing::claude_usage_line(clock.utc_now() - 1h, "m" + std::to_string(i), "r", 1, 1);
    for (int i = 0; i < count; ++i) {
        fs::path path = claude_root / ("-p" + std::to_string(i % 20)) / ("s" + std::to_string(i) + ".jsonl");
        testing::write_file(path, content);
        testing::set_mtime(path, clock.utc_now() - 1h);
    }

    thread_read_stats() = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rescan_pass(), "");
    auto old_pass = std::chrono::steady_clock::now() - start;
    // Files older than the window are judged by their metadata alone, so the first pass opens none
    // of them.
    EXPECT_EQ(thread_read_stats().opens, 0u) << "logs not modified within 600 s are not opened";
    EXPECT_EQ(thread_read_stats().bytes, 0u);

    // The same logs freshly modified: the first pass reads each once, the next only stats them.
    for (const auto& entry : fs::recursive_directory_iterator(claude_root)) {
        if (entry.is_regular_file())
            testing::set_mtime(entry.path(), clock.utc_now() - 1s);
    }
    CaptureStderr();
    clock.set_mono(clock.mono_now() + token_rescan_period);
    accounting->run_pass(demo);
    (void)GetCapturedStderr();
    // Counters are reset after the reading pass, so only the pass over files already read to their
    // end is measured.
    thread_read_stats() = {};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(rescan_pass(), "");
    auto read_pass = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(thread_read_stats().opens, 0u) << "logs read to their end are only stat-ed";
    EXPECT_EQ(thread_read_stats().bytes, 0u);

    using ms = std::chrono::duration<double, std::milli>;
    // Both timings are recorded as test properties and printed; neither is asserted.
    RecordProperty("idle_pass_ms", std::to_string(ms(old_pass).count()));
    RecordProperty("consumed_pass_ms", std::to_string(ms(read_pass).count()));
    std::printf("[ measure  ] one token pass over %d transcripts: %.2f ms (not modified within 600 s), "
                "%.2f ms (recent, already read)\n",
        count, ms(old_pass).count(), ms(read_pass).count());
}

} // namespace
} // namespace havrel

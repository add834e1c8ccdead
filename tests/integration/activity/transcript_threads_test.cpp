// The watcher and the two store threads running for real in a fixture home, against a transcript that grows.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "integration/activity/activity_scan.h"
#include "integration/activity/token_accounting.h"
#include "integration/activity/transcript_watcher.h"
#include "integration/log_fixture.h"
#include "session/store_fields.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Polls cond until it holds or 15 s have passed (the threads work in 150 ms and 3 s
// steps); the pause only paces the polling.
template<typename F> bool eventually(F&& cond)
{
    // The deadline is on the steady clock, so a change of the wall clock during the test can
    // neither cut the wait short nor stretch it.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that became true during the final 20 ms
    // sleep still counts as met.
    return cond();
}

// All tokens recorded for the key.
int64_t tokens_of(SessionStore& store, const std::string& key)
{
    // Reads inside with_store_fields, so the sum sees one consistent history while the token
    // thread may be adding to it; a key with no history gives 0 rather than an error.
    return with_store_fields(store, [&](StoreFields& fields) {
        auto found = fields.token_histories.find(key);
        if (found == fields.token_histories.end())
            return int64_t { 0 };
        // The int64_t seed makes the whole sum run in int64_t, whatever the type of each bucket's
        // count.
        return std::accumulate(found->second.begin(), found->second.end(), int64_t { 0 },
            [](int64_t sum, const TokenBucket& b) { return sum + b.tokens; });
    });
}

TEST(TranscriptWatcher, ReportsFilesInFoldersCreatedLater)
{
    testing::TempDir root;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<WatchEventKind, fs::path>> seen;
    // The callback runs on the watcher's own thread: it records each path of an event under the
    // mutex and wakes saw(); notices that hold no WatchEvent are ignored.
    auto watcher = TranscriptWatcher::create([&](const WatchNotice& notice) {
        if (const auto* event = std::get_if<WatchEvent>(&notice)) {
            std::lock_guard lock(mutex);
            for (const fs::path& path : event->paths)
                seen.emplace_back(event->kind, path);
            changed.notify_all();
        }
    });
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_TRUE(watcher.value()->watch_recursive(root.path()).ok());
    // A root that does not exist makes watch_recursive report failure.
    EXPECT_FALSE(watcher.value()->watch_recursive(root.path() / "missing").ok());

    // A new day folder, as the Codex CLI makes one at midnight, and a log inside it.
    fs::path log = root.path() / "2026/12/14/rollout-x.jsonl";
    // The log lies three folder levels below the watched root, and none of those folders existed
    // when the watch began.
    testing::write_file(log, "{}\n");
    // Waits up to 10 s for the exact pair of kind and path, checking seen again on each wakeup;
    // events stay in seen, so one that arrived before the wait began still counts.
    auto saw = [&](WatchEventKind kind, const fs::path& path) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 10s, [&] { return std::find(seen.begin(), seen.end(), std::make_pair(kind, path)) != seen.end(); });
    };
    EXPECT_TRUE(saw(WatchEventKind::Create, log)) << "files in folders created after the watch began are reported";
    // The append must be reported as a data change of the same path, separately from its creation.
    testing::append_file(log, "{}\n");
    EXPECT_TRUE(saw(WatchEventKind::ModifyData, log)) << "and their writes";
}

TEST(TranscriptThreads, SessionAppearsFollowsAndCountsTokens)
{
    testing::TempHome home;
    std::unique_ptr<testing::ScopedEnv> env = testing::clean_log_env();
    // Only the projects root exists beforehand; the project folder appears when the transcript is
    // first written.
    fs::create_directories(home.path() / ".claude/projects");
    SessionStore store;
    DemoFlag demo { false };
    const std::string key = "aaaabbbb-0000-4000-8000-000000000001";
    const fs::path transcript = home.path() / ".claude/projects/-home-user-project" / (key + ".jsonl");

    // The capture is read only after the block closes: the jthreads request stop and join at the
    // closing brace (activity first, then tokens), so every log line they write is in it.
    CaptureStderr();
    {
        // Declared before the jthreads, so it is destroyed after them; both threads use it and
        // store by reference.
        TokenAccounting accounting(store, TranscriptRoots::from_environment(), system_clock());
        // If watching cannot start, the test returns here, before either thread exists.
        ASSERT_TRUE(accounting.start_watching());
        std::jthread tokens([&](std::stop_token stop) { run_token_accounting(accounting, demo, stop); });
        std::jthread activity([&](std::stop_token stop) {
            run_activity_loop(store, &TranscriptRoots::from_environment, demo, system_clock(), stop);
        });

        // Returns a copy of the session whose Claude id is the key, or nullopt while the activity
        // scan has not found it yet.
        auto session = [&]() -> std::optional<SessionState> {
            for (const SessionState& s : *store.all_sessions()) {
                if (s.claude_session_id == key)
                    return s;
            }
            return std::nullopt;
        };
        auto tokens_of_key = [&] { return tokens_of(store, key); };

        // The user's prompt: the session appears and is at work.
        testing::write_file(transcript, testing::claude_entry_line("user", testing::real_now()));
        EXPECT_TRUE(eventually([&] { return session() && session()->phase.is(PhaseKind::Processing); }))
            << "the activity scan finds the new transcript in its new project folder";

        // The answer: two API calls, the first written as two content blocks.
        UtcTime t = testing::real_now() - 1s;
        // The first two lines repeat message m1 and request r1 with the same counts, standing for
        // two content blocks of one API call; the third line is a separate call that also carries
        // cache counts.
        testing::append_file(transcript,
            testing::claude_usage_line(t, "m1", "r1", 10, 2) + testing::claude_usage_line(t, "m1", "r1", 10, 2)
                + testing::claude_usage_line(t, "m2", "r2", 1, 1, 1, 1));
        // The first call counts 10 + 5 × 2 = 20 (the weighting the next test spells out), its
        // repeated line adds nothing, and the second call adds 7, for 27.
        EXPECT_TRUE(eventually([&] { return tokens_of_key() == 27; })) << "20 + 7, the repeated block not counted";
        EXPECT_TRUE(eventually([&] { return session() && session()->phase.is(PhaseKind::Idle); }))
            << "the last line is the assistant's: the session rests";
        // Checked again once the session is Idle, so a sample counted a second time after the
        // first total was reached would show here.
        EXPECT_EQ(tokens_of_key(), 27) << "no sample counted twice by the watcher and the rescan";
    }
    std::string err = GetCapturedStderr();
    // The log line sums the two matched calls: input 10 + 1 = 11, output 2 + 1 = 3, plus one cache
    // write and one cache read; the sid is the key's first eight characters.
    EXPECT_NE(
        err.find("havrel: tokens sid=aaaabbbb matched entries=2 eff=27 (in=11 out=3 cw=1 cr=1)\n"), std::string::npos)
        << err;
    // Every usage line must be matched to the session.
    EXPECT_EQ(err.find("tokens unmatched"), std::string::npos) << err;
}

TEST(TranscriptThreads, LogFoldersCreatedAfterTheStartAreFollowed)
{
    // A fresh home: neither coding agent has run yet when the threads start.
    testing::TempHome home;
    std::unique_ptr<testing::ScopedEnv> env = testing::clean_log_env();
    SessionStore store;
    DemoFlag demo { false };
    const std::string claude_key = "aaaabbbb-0000-4000-8000-0000000000f1";
    const std::string codex_key = "0199aaaa-0000-7000-8000-0000000000f2";
    auto has_session = [&](const std::string& key) {
        for (const SessionState& s : *store.all_sessions()) {
            if (s.claude_session_id == key || s.codex_session_id == key)
                return true;
        }
        return false;
    };

    CaptureStderr();
    {
        // The same roots as in the previous test, passed here as an explicit RootsProvider.
        TokenAccounting accounting(store, RootsProvider(&TranscriptRoots::from_environment), system_clock());
        ASSERT_TRUE(accounting.start_watching());
        std::jthread tokens([&](std::stop_token stop) { run_token_accounting(accounting, demo, stop); });
        std::jthread activity([&](std::stop_token stop) {
            run_activity_loop(store, &TranscriptRoots::from_environment, demo, system_clock(), stop);
        });
        // The pause lets both threads make a first pass while neither .claude nor .codex exists,
        // so what follows checks folders that appear after the start.
        std::this_thread::sleep_for(200ms); // both threads have looked at the empty home

        // The first runs create the log folders.
        const UtcTime t = testing::real_now() - 1s;
        testing::write_file(home.path() / ".claude/projects/-home-user-project" / (claude_key + ".jsonl"),
            testing::claude_entry_line("user", t) + testing::claude_usage_line(t, "m1", "r1", 10, 2));
        testing::write_file(home.path() / ".codex/sessions/2026/12/13" / ("rollout-" + codex_key + ".jsonl"),
            testing::codex_meta_line(codex_key, "/home/user/cx", t) + testing::codex_token_count_line(t, 4, 0, 1));

        // One call with 10 input and 2 output tokens counts 10 + 5 × 2 = 20.
        EXPECT_TRUE(eventually([&] { return tokens_of(store, claude_key) == 20; }))
            << "the Claude folder made after the start is followed: 10 + 5 * 2";
        // Only a positive count is required for Codex, not an exact sum.
        EXPECT_TRUE(eventually([&] { return tokens_of(store, codex_key) > 0; })) << "and the Codex one";
        EXPECT_TRUE(eventually([&] { return has_session(claude_key) && has_session(codex_key); }))
            << "the activity scan finds both";
    }
    // Ends the capture started above; its content is not checked in this test.
    GetCapturedStderr();
}

} // namespace
} // namespace havrel

// Stress test of the store's one lock: writers, readers and a saver at once (run it under ThreadSanitizer).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/store.h"
#include "session/store_fields.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t noon = 1'740'830'400; // 2025-03-01T12:00:00Z
// Each event applier, the mark writer and the token writer run this many rounds; the replacing
// writer runs a tenth of them, 150.
constexpr int writer_rounds = 1500;
// The keep-alive writer never puts more than this many keys in the set, so the saver adds at most
// this many live sessions to its bound.
constexpr std::size_t max_keep_alive = 3;

// Collects broken invariants from any thread; the test reports the first one.
class Violations {
public:
    // Every call is counted, but only the first message is kept, because m_count++ == 0 holds on
    // the first call alone.
    void add(const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        if (m_count++ == 0)
            m_first = what;
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::string first() const
    {
        std::lock_guard lock(m_mutex);
        return m_first;
    }

private:
    // Mutable so that the const count() and first() can still take the lock.
    mutable std::mutex m_mutex;
    int m_count = 0;
    std::string m_first;
};

// Puts n in hex into an 8-digit group and a 12-digit group with zero groups between; for n = 4 it
// gives "00000004-0000-0000-0000-000000000004". The 40-byte buffer holds the 36 characters and the
// terminating NUL.
std::string iterm_key(int n)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-0000-0000-0000-%012X", n, n);
    return buf;
}

// Ids from a small pool so that writers collide on the same sessions.
std::string pick_id(std::mt19937& rng)
{
    // n runs from 0 to 39. The ten multiples of 4 become iterm_key ids and the other thirty become
    // "s" + n, so the keep-alive writer and the readers draw from the same ten keys.
    int n = static_cast<int>(rng() % 40);
    return n % 4 == 0 ? iterm_key(n) : "s" + std::to_string(n);
}

SessionPhase pick_phase(std::mt19937& rng)
{
    // The approval case uses tool ids t0 to t4, so the readers' lookup of "t1" sometimes finds a
    // match.
    switch (rng() % 6) {
    case 0:
        return SessionPhase::idle();
    case 1:
        return SessionPhase::processing();
    case 2:
        return SessionPhase::waiting_for_input();
    case 3:
        return SessionPhase::waiting_for_approval({ "t" + std::to_string(rng() % 5), "Bash", std::nullopt, true });
    case 4:
        return SessionPhase::compacting();
    default:
        return SessionPhase::ended();
    }
}

// Created up to 599 s ago and last updated up to 399 s ago. Half of the sessions get the Claude id
// "claude-" + id, the same form of key the token writer records under.
SessionState random_session(std::mt19937& rng, UtcTime now)
{
    SessionState s;
    s.id = pick_id(rng);
    s.cwd = "/home/dev/" + s.id;
    s.phase = pick_phase(rng);
    s.created_at = now - std::chrono::seconds(rng() % 600);
    s.last_update = now - std::chrono::seconds(rng() % 400);
    s.is_unread = rng() % 3 == 0;
    if (rng() % 2)
        s.claude_session_id = "claude-" + s.id;
    return s;
}

bool strictly_sorted(const SessionList& list)
{
    for (std::size_t i = 1; i < list.size(); ++i) {
        // The order is strict, so two equal neighbours, such as a repeated id, fail the check. An
        // empty or one-entry list passes.
        if (!snapshot_order_less(list[i - 1], list[i]))
            return false;
    }
    return true;
}

// The unread list must be exactly the unread members of the all-sessions list
// installed with it.
bool unread_matches(const SessionList& all, const SessionList& unread)
{
    // j moves through the unread list in step with the unread members of all. For all = [x unread,
    // y, z unread], unread must be exactly [x, z], in that order and with nothing after.
    std::size_t j = 0;
    for (const SessionState& s : all) {
        if (!s.is_unread)
            continue;
        if (j >= unread.size() || !(unread[j] == s))
            return false;
        ++j;
    }
    return j == unread.size();
}

TEST(StoreConcurrency, WritersReadersAndSaverKeepTheListsConsistent)
{
    // The UTC clock starts at noon and the monotonic clock at 1000 s, and both are shared by every
    // thread.
    ManualClock clock(MonoTime {} + 1000s, utc_from_unix(noon));
    SessionStore store(clock);
    Violations violations;
    // Set only after every writer has joined; the readers and the saver loop until then.
    std::atomic<bool> writers_done { false };
    std::atomic<int> saves { 0 };
    std::atomic<long> reads { 0 };

    std::vector<std::thread> writers;
    // Replaces everything now and then, as demo data and clear-sessions do.
    writers.emplace_back([&] {
        std::mt19937 rng(1);
        // 150 rounds. Rounds 0, 7, 14 and so on clear the store, and the rest replace it with 0 to
        // 29 random sessions.
        for (int round = 0; round < writer_rounds / 10; ++round) {
            std::vector<SessionState> sessions;
            for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i)
                sessions.push_back(random_session(rng, clock.utc_now()));
            if (round % 7 == 0)
                store.clear_sessions();
            else
                store.replace_sessions(std::move(sessions));
            std::this_thread::yield();
        }
    });
    // Two event appliers: change the map, rebuild, prune, mark.
    for (unsigned seed : { 2u, 3u }) {
        writers.emplace_back([&, seed] {
            std::mt19937 rng(seed);
            for (int round = 0; round < writer_rounds; ++round) {
                SessionState s = random_session(rng, clock.utc_now());
                // Under the store's lock it takes the agent-keyed sessions, inserts the session,
                // rebuilds, prunes and marks, in the order an applied event uses.
                with_store_fields(store, [&](StoreFields& f) {
                    std::vector<SessionState> taken
                        = take_sessions_by_agent_ids(f.sessions, s.id, s.claude_session_id, s.codex_session_id);
                    f.sessions.insert_or_assign(s.id, s);
                    rebuild_snapshots(f);
                    prune_sessions(f);
                    mark_changed(f, clock.mono_now());
                });
            }
        });
    }
    // Marks, sweeps and the keep-alive set, moving the clock on.
    writers.emplace_back([&] {
        std::mt19937 rng(4);
        for (int round = 0; round < writer_rounds; ++round) {
            std::string id = pick_id(rng);
            // Cycles through six actions; the clock moves 100 ms each round so that the ages seen
            // by the sweep keep growing.
            switch (round % 6) {
            case 0:
                store.mark_all_read();
                break;
            case 1:
                store.mark_session_read(id);
                break;
            case 2:
                store.mark_approval_answered(id);
                break;
            case 3: {
                IdSet live { iterm_key(0), iterm_key(4) };
                // Case 3 falls on rounds 3, 9, 15 and so on; those that are also 3 mod 4 (3, 15,
                // 27, ...) sweep with no live set, and the rest sweep with two live keys.
                store.sweep_sessions(round % 4 == 3 ? nullptr : &live, clock.utc_now());
                break;
            }
            case 4:
                with_store_fields(store, [&](StoreFields& f) {
                    f.keep_alive.clear();
                    // The bound is drawn again on each pass, but it is never above 3, so the set
                    // holds at most max_keep_alive keys.
                    for (std::size_t i = 0; i < rng() % (max_keep_alive + 1); ++i)
                        f.keep_alive.insert(iterm_key(static_cast<int>(4 * (rng() % 10))));
                });
                break;
            default:
                store.mark_changed();
                break;
            }
            clock.advance(100ms);
        }
    });
    // Token samples, as the token-accounting thread records them.
    writers.emplace_back([&] {
        std::mt19937 rng(5);
        for (int round = 0; round < writer_rounds; ++round) {
            // The key is either a bare id or "claude-" + id, the two forms
            // token_history_for_session can look up.
            std::string key = rng() % 2 ? pick_id(rng) : "claude-" + pick_id(rng);
            with_store_fields(store, [&](StoreFields& f) {
                record_token_sample(f.token_histories[key], clock.utc_now(), 1 + rng() % 1000, pick_phase(rng));
                // Raises the generation along with the history change.
                ++f.generation;
            });
        }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            uint64_t last_generation = 0;
            IdSet live { iterm_key(0) };
            while (!writers_done.load()) {
                // Within one reader the generation must never decrease between reads.
                uint64_t generation = store.generation();
                if (generation < last_generation)
                    violations.add("the generation went backwards");
                last_generation = generation;

                SessionListPtr all = store.all_sessions();
                if (!all || !strictly_sorted(*all))
                    violations.add("the all-sessions list is not in snapshot order");
                // Both lists are read in one locked call so they come from the same install; two
                // separate calls could pair lists from different rebuilds.
                auto [both_all, both_unread] = with_store_fields(
                    store, [](StoreFields& f) { return std::make_pair(f.all_sessions, f.unread_sessions); });
                if (!unread_matches(*both_all, *both_unread))
                    violations.add("the unread list does not match the list installed with it");
                if (!all->empty()) {
                    // The history of the newest session must stay within token_history_capacity
                    // buckets.
                    std::optional<TokenHistory> history = store.token_history_for_session(all->front());
                    if (history && history->size() > token_history_capacity)
                        violations.add("a token history grew past 60 buckets");
                }
                if (!strictly_sorted(store.focusable_sessions(&live)))
                    violations.add("focusable sessions are not in snapshot order");
                // A session returned for a tool id must be in the approval phase.
                if (auto s = store.find_session_awaiting_tool("t1"); s && !s->phase.approval())
                    violations.add("a session found awaiting a tool is not waiting for approval");
                // The old list must stay readable while writers install newer ones.
                std::size_t bytes = 0;
                // Walks the list taken at the top of this pass, which writers may since have
                // replaced.
                for (const SessionState& s : *all)
                    bytes += s.id.size() + s.cwd.size();
                if (bytes == 0 && !all->empty())
                    violations.add("a held list lost its contents");
                reads.fetch_add(1);
            }
        });
    }

    std::thread saver([&] {
        while (!writers_done.load()) {
            // Returns nullopt while no mark is pending, so the loop keeps polling.
            std::optional<SessionList> list = store.take_for_save();
            if (!list)
                continue;
            saves.fetch_add(1);
            // Sessions whose request is still answerable outlast the prune like live ones.
            const auto open_requests = std::count_if(list->begin(), list->end(), holds_open_request);
            // The bound is the prune limit, plus up to max_keep_alive live sessions, plus each
            // session holding an open request.
            if (list->size() > session_prune_limit + max_keep_alive + static_cast<std::size_t>(open_requests))
                violations.add("a save held more than 20 sessions plus the live ones and those holding a request");
            if (!strictly_sorted(*list))
                violations.add("a save is not in snapshot order");
        }
    });

    // The writers are joined before the flag is set, so readers and the saver cover the whole run.
    for (std::thread& t : writers)
        t.join();
    writers_done.store(true);
    for (std::thread& t : readers)
        t.join();
    saver.join();

    EXPECT_EQ(violations.count(), 0) << violations.first();
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(saves.load(), 0) << "the saver should have taken at least one marked list";

    // After the storm a final mark and save still hand over the whole current list.
    store.mark_changed();
    // The mark made just above guarantees a list is handed over, and it must equal the persistable
    // subset of the current list and keep-alive set.
    std::optional<SessionList> last = store.take_for_save();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, persistable_sessions(*store.all_sessions(), with_store_fields(store, [](StoreFields& f) {
        return f.keep_alive;
    })));
}

} // namespace
} // namespace havrel

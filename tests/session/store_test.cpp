// Tests of the session store: snapshot order, prune, sweep, marks and the save hand-off.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/apply_events.h"
#include "session/store.h"
#include "session/store_fields.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t noon = 1'740'830'400; // 2025-03-01T12:00:00Z
const std::string iterm_a = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
const std::string iterm_b = "11111111-2222-3333-4444-555555555555";

// Times are given in seconds relative to the fixed noon, so at(10) is ten seconds after it.
UtcTime at(int64_t seconds_after_noon)
{
    return utc_from_unix(noon + seconds_after_noon);
}

// created_at and last_update are set to the same time, so one number orders a test session.
SessionState make_session(std::string id, int64_t created = 0, SessionPhase phase = SessionPhase::idle())
{
    SessionState s;
    s.id = std::move(id);
    s.phase = std::move(phase);
    s.created_at = at(created);
    s.last_update = at(created);
    return s;
}

std::vector<std::string> ids_of(const SessionList& list)
{
    std::vector<std::string> ids;
    for (const SessionState& s : list)
        ids.push_back(s.id);
    return ids;
}

TokenHistory one_bucket()
{
    return TokenHistory { TokenBucket { SessionPhase::processing(), 1, at(0), 1 } };
}

class StoreTest : public ::testing::Test {
protected:
    ManualClock clock { MonoTime {} + 1000s, at(0) };
    SessionStore store { clock };

    // A copy of every field, taken under the lock.
    StoreFields fields()
    {
        // Copies the fields inside the locked callback, so the test reads a consistent set.
        return with_store_fields(store, [](StoreFields& f) { return f; });
    }
};

TEST(SnapshotOrder, NewestFirstThenIdBytes)
{
    StoreFields f;
    for (const char* id : { "ab", "b", "a", "B", "A", "\xc3\xa9", "z" })
        f.sessions.emplace(id, make_session(id, 0));
    f.sessions.emplace("old", make_session("old", -10));
    f.sessions.emplace("new", make_session("new", 10));
    rebuild_snapshots(f);
    EXPECT_EQ(
        ids_of(*f.all_sessions), (std::vector<std::string> { "new", "A", "B", "a", "ab", "b", "z", "\xc3\xa9", "old" }))
        << "capitals before small letters, a prefix before its extensions, bytes >= 0x80 after ASCII";
}

TEST_F(StoreTest, StartsEmpty)
{
    // The lists are present even when empty, so callers may dereference them without a null check.
    EXPECT_TRUE(store.all_sessions()->empty());
    EXPECT_TRUE(store.unread_sessions()->empty());
    EXPECT_EQ(store.generation(), 0u);
    EXPECT_FALSE(store.is_dirty());
    EXPECT_FALSE(store.change_time());
}

TEST_F(StoreTest, RebuildInstallsNewListsAndLeavesOldOnesIntact)
{
    SessionState unread = make_session("u", 5);
    unread.is_unread = true;
    // Created at 10, 5 and 0 s, so the order is b, u, a.
    store.replace_sessions({ make_session("a", 0), unread, make_session("b", 10) });
    SessionListPtr before = store.all_sessions();
    uint64_t generation = store.generation();
    EXPECT_EQ(ids_of(*before), (std::vector<std::string> { "b", "u", "a" }));
    EXPECT_EQ(ids_of(*store.unread_sessions()), std::vector<std::string> { "u" });

    // Clearing the flag installs fresh lists and raises the generation by one.
    store.mark_session_read("u");
    EXPECT_EQ(store.generation(), generation + 1);
    EXPECT_TRUE(store.unread_sessions()->empty());
    // The list held in before still shows u as unread, so rebuilds replace the lists rather than
    // editing them.
    EXPECT_TRUE((*before)[1].is_unread) << "a reader's list must never change under it";
    EXPECT_NE(store.all_sessions(), before);
}

TEST_F(StoreTest, MarkAllReadOnlyActsWhenSomethingWasUnread)
{
    store.replace_sessions({ make_session("a"), make_session("b") });
    uint64_t generation = store.generation();
    // With nothing unread there is no rebuild and no mark.
    store.mark_all_read();
    EXPECT_EQ(store.generation(), generation) << "nothing unread: no rebuild";
    EXPECT_FALSE(store.is_dirty());

    // Sets the flag and rebuilds directly, leaving the mark unset, so the mark checked below comes
    // only from mark_all_read.
    with_store_fields(store, [](StoreFields& f) {
        f.sessions["a"].is_unread = true;
        rebuild_snapshots(f);
    });
    clock.advance(3s);
    store.mark_all_read();
    EXPECT_TRUE(store.unread_sessions()->empty());
    EXPECT_TRUE(store.is_dirty());
    EXPECT_EQ(store.change_time(), clock.mono_now()) << "the mark records the store clock's monotonic now";
}

TEST_F(StoreTest, MarkSessionReadIgnoresUnknownAndReadSessions)
{
    store.replace_sessions({ make_session("a") });
    uint64_t generation = store.generation();
    store.mark_session_read("a");
    store.mark_session_read("missing");
    EXPECT_EQ(store.generation(), generation);
    EXPECT_FALSE(store.is_dirty());
}

TEST_F(StoreTest, MarkApprovalAnsweredMovesOnlyApprovalToProcessing)
{
    SessionState waiting
        = make_session("w", 0, SessionPhase::waiting_for_approval({ "t1", "Bash", std::nullopt, true }));
    waiting.attention_at = at(-5);
    waiting.is_unread = true;
    store.replace_sessions({ waiting, make_session("i", 0, SessionPhase::waiting_for_input()) });
    uint64_t generation = store.generation();

    // A session waiting for input leaves both the generation and the mark unchanged.
    store.mark_approval_answered("i");
    EXPECT_EQ(store.generation(), generation) << "a session waiting for input is left alone";
    EXPECT_FALSE(store.is_dirty());

    clock.advance(42s);
    store.mark_approval_answered("w");
    SessionState after = fields().sessions.at("w");
    EXPECT_TRUE(after.phase.is(PhaseKind::Processing));
    EXPECT_EQ(after.phase.approval(), nullptr);
    // last_update becomes the store clock's UTC now, at(42) after the 42 s advance.
    EXPECT_EQ(after.last_update, at(42));
    EXPECT_EQ(after.attention_at, at(-5)) << "attentionAt is not touched";
    EXPECT_TRUE(after.is_unread) << "isUnread is not touched";
    EXPECT_TRUE(store.is_dirty());
}

TEST_F(StoreTest, MarkApprovalAnsweredWithARequestIdMovesOnlyThatRequest)
{
    store.replace_sessions(
        { make_session("w", 0, SessionPhase::waiting_for_approval({ "t2", "Bash", std::nullopt, true })) });
    // A request id that differs from the one the session waits on leaves it waiting.
    store.mark_approval_answered("w", "t1");
    EXPECT_TRUE(fields().sessions.at("w").phase.is(PhaseKind::WaitingForApproval)) << "it waits on another request now";
    store.mark_approval_answered("w", "t2");
    EXPECT_TRUE(fields().sessions.at("w").phase.is(PhaseKind::Processing));
}

TEST_F(StoreTest, OnlyRequestsNoHookWaitsOnAreSettledByTheirLog)
{
    SessionState held
        = make_session("held", 0, SessionPhase::waiting_for_approval({ "t1", "Bash", std::nullopt, true }));
    // The last approval field is false here and true for held, and only the false one is reported
    // by unanswerable_requests.
    SessionState gone
        = make_session("gone", 1, SessionPhase::waiting_for_approval({ "t2", "Bash", std::nullopt, false }));
    gone.claude_session_id = "c2";
    gone.attention_at = at(-3);
    gone.is_unread = true;
    store.replace_sessions({ held, gone });
    const auto requests = store.unanswerable_requests();
    ASSERT_EQ(requests.size(), 1u) << "the island can still answer the held one";
    EXPECT_EQ(requests[0].session_id, "gone");
    EXPECT_EQ(requests[0].claude_session_id, "c2");
    EXPECT_EQ(requests[0].tool_use_id, "t2");
    // With no event time, since comes from attention_at.
    EXPECT_EQ(requests[0].since, at(-3)) << "no event time known: since it began to wait";

    EXPECT_FALSE(store.settle_request("held", "t1", SessionPhase::idle(), at(5)))
        << "a log never moves a request the island can answer";
    EXPECT_FALSE(store.settle_request("gone", "t1", SessionPhase::idle(), at(5))) << "another request";
    // Refused settles leave the mark unset.
    EXPECT_FALSE(store.is_dirty());

    clock.advance(9s);
    // The event time at(5) becomes last_update, while phase_since takes the store clock's now,
    // at(9). Attention and unread are both cleared.
    EXPECT_TRUE(store.settle_request("gone", "t2", SessionPhase::processing(), at(5)));
    const SessionState after = fields().sessions.at("gone");
    EXPECT_TRUE(after.phase.is(PhaseKind::Processing));
    EXPECT_EQ(after.last_update, at(5));
    EXPECT_EQ(after.phase_since, at(9));
    EXPECT_FALSE(after.attention_at);
    EXPECT_FALSE(after.is_unread);
    EXPECT_TRUE(store.is_dirty());
    EXPECT_TRUE(fields().sessions.at("held").phase.is(PhaseKind::WaitingForApproval));
}

TEST_F(StoreTest, ASettledRequestTakesAttentionAsAStatusEventOfItsPhaseWould)
{
    struct Case {
        SessionPhase next;
        bool unread;
        std::optional<UtcTime> attention;
    };
    // Only waiting for input marks the session unread and keeps attention_at; ended and processing
    // clear it.
    const Case cases[] = {
        { SessionPhase::waiting_for_input(), true, at(-3) },
        { SessionPhase::ended(), false, std::nullopt },
        { SessionPhase::processing(), false, std::nullopt },
    };
    for (const Case& c : cases) {
        SessionState gone
            = make_session("gone", 1, SessionPhase::waiting_for_approval({ "t2", "Bash", std::nullopt, false }));
        gone.attention_at = at(-3);
        // Each case starts again from a fresh copy, so no case sees the previous one's state.
        store.replace_sessions({ gone });
        ASSERT_TRUE(store.settle_request("gone", "t2", c.next, at(5))) << phase_kind_name(c.next.kind());
        const SessionState after = fields().sessions.at("gone");
        EXPECT_EQ(after.phase, c.next);
        EXPECT_EQ(after.is_unread, c.unread) << phase_kind_name(c.next.kind());
        EXPECT_EQ(after.attention_at, c.attention) << "waiting for input keeps the time it began to wait";
    }
    SessionState fresh = make_session("fresh", 1, SessionPhase::waiting_for_approval({ "t3", "Bash", {}, false }));
    store.replace_sessions({ fresh });
    // Takes the clock to at(4); with no earlier attention time, waiting for input starts it at
    // that now.
    clock.advance(4s);
    ASSERT_TRUE(store.settle_request("fresh", "t3", SessionPhase::waiting_for_input(), at(5)));
    EXPECT_EQ(fields().sessions.at("fresh").attention_at, clock.utc_now()) << "none before: from now";
}

TEST_F(StoreTest, ReplaceSessionsResetsHistoriesKeepAliveAndMark)
{
    with_store_fields(store, [](StoreFields& f) {
        f.token_histories["x"] = one_bucket();
        f.keep_alive.insert(iterm_a);
    });
    store.mark_changed();
    SessionState first = make_session("a", 0);
    SessionState second = make_session("a", 0);
    second.cwd = "/later";
    // "a" appears twice, and the second copy with cwd "/later" replaces the first, leaving two
    // sessions.
    store.replace_sessions({ first, second, make_session("b") });

    StoreFields f = fields();
    EXPECT_EQ(f.sessions.size(), 2u);
    EXPECT_EQ(f.sessions.at("a").cwd, "/later") << "a later entry with the same id wins";
    EXPECT_TRUE(f.token_histories.empty());
    EXPECT_TRUE(f.keep_alive.empty());
    // The mark set just before the replace is cleared, along with the histories and the keep-alive
    // set.
    EXPECT_FALSE(f.dirty);
    EXPECT_FALSE(f.change_time);
    EXPECT_EQ(f.all_sessions->size(), 2u);
}

TEST_F(StoreTest, TokenHistoryPrefersClaudeThenCodexThenId)
{
    SessionState s = make_session("pane");
    s.claude_session_id = "claude-1";
    s.codex_session_id = "codex-1";
    EXPECT_FALSE(store.token_history_for_session(s)) << "no histories at all";

    // Each key gets a different token count, so the returned value shows which key was chosen.
    auto history_with = [](int64_t tokens) {
        return TokenHistory { TokenBucket { SessionPhase::processing(), tokens, at(0), 1 } };
    };
    with_store_fields(store, [&](StoreFields& f) {
        f.token_histories["pane"] = history_with(1);
        f.token_histories["codex-1"] = history_with(2);
        f.token_histories["claude-1"] = history_with(3);
    });
    // The lookup order is the Claude id (3), then the Codex id (2), then the id (1); with none of
    // them present it returns nothing.
    EXPECT_EQ(store.token_history_for_session(s)->back().tokens, 3);
    s.claude_session_id.reset();
    EXPECT_EQ(store.token_history_for_session(s)->back().tokens, 2);
    s.codex_session_id.reset();
    EXPECT_EQ(store.token_history_for_session(s)->back().tokens, 1);
    s.id = "other";
    EXPECT_FALSE(store.token_history_for_session(s));
}

TEST_F(StoreTest, FindsTheFirstSessionAwaitingATool)
{
    auto approval = [](const char* tool_use_id) {
        return SessionPhase::waiting_for_approval({ tool_use_id, "Bash", std::nullopt, true });
    };
    store.replace_sessions({ make_session("older", 0, approval("t1")), make_session("newer", 10, approval("t1")),
        make_session("other", 20, approval("t2")), make_session("input", 30, SessionPhase::waiting_for_input()) });
    // Both wait on t1, and newer (created at 10 s) comes before older (0 s) in snapshot order, so
    // it is the one returned.
    EXPECT_EQ(store.find_session_awaiting_tool("t1")->id, "newer") << "snapshot order decides between two";
    EXPECT_EQ(store.approval_session_id("t2"), std::optional<std::string>("other"));
    EXPECT_FALSE(store.find_session_awaiting_tool("t3"));
    EXPECT_FALSE(store.approval_session_id(""));
}

TEST_F(StoreTest, FocusableSessions)
{
    SessionState unread_idle = make_session("unread-idle", 7);
    unread_idle.is_unread = true;
    SessionState unread_ended = make_session("unread-ended", 8, SessionPhase::ended());
    unread_ended.is_unread = true;
    store.replace_sessions({
        make_session("idle", 1),
        make_session("processing", 2, SessionPhase::processing()),
        make_session("input", 3, SessionPhase::waiting_for_input()),
        make_session("approval", 4, SessionPhase::waiting_for_approval({ "t", "Bash", std::nullopt, true })),
        make_session("compacting", 5, SessionPhase::compacting()),
        make_session(iterm_a, 6),
        unread_idle,
        unread_ended,
        make_session(iterm_b, 9, SessionPhase::ended()),
    });
    // Newest first: unread-ended (8) and the iterm_b session (9) are dropped as ended, unread-idle
    // (7) stays for its news, the iterm_a session (6) is idle and read, and idle (1) has no news.
    const std::vector<std::string> busy { "unread-idle", "compacting", "approval", "input", "processing" };
    EXPECT_EQ(ids_of(store.focusable_sessions(nullptr)), busy) << "without a live set idle sessions need news";

    IdSet live { iterm_a, iterm_b };
    // With the live set, the idle iterm_a session now qualifies between unread-idle and
    // compacting.
    std::vector<std::string> with_live { "unread-idle", iterm_a, "compacting", "approval", "input", "processing" };
    EXPECT_EQ(ids_of(store.focusable_sessions(&live)), with_live) << "ended sessions never qualify, even live ones";
}

TEST(PruneSessions, KeepsTwentyNewestAndLiveOnesWithTheirHistories)
{
    StoreFields f;
    // Sessions s100 to s124 are created at 0 to 24 s, so the twenty newest are s105 to s124.
    for (int i = 0; i < 25; ++i) {
        std::string id = "s" + std::to_string(100 + i);
        SessionState s = make_session(id, i);
        s.claude_session_id = "claude-" + id;
        s.codex_session_id = "codex-" + id;
        f.sessions.emplace(id, s);
        f.token_histories[id] = one_bucket();
        f.token_histories["claude-" + id] = one_bucket();
        f.token_histories["codex-" + id] = one_bucket();
    }
    // Keeping s100 to s102 alive leaves s103 and s104 as the only ones dropped, for 23 sessions.
    for (const char* old : { "s100", "s101", "s102" })
        f.keep_alive.insert(old);
    // gone-pane is a key with no session, which tests that keep-alive keys keep their histories
    // even without one.
    f.keep_alive.insert("gone-pane");
    f.token_histories["gone-pane"] = one_bucket();
    f.token_histories["stray"] = one_bucket();
    rebuild_snapshots(f);
    uint64_t generation = f.generation;

    prune_sessions(f);
    EXPECT_EQ(f.sessions.size(), 23u);
    for (const char* dropped : { "s103", "s104" }) {
        std::string id = dropped;
        EXPECT_FALSE(f.sessions.contains(id));
        EXPECT_FALSE(f.token_histories.contains(id));
        EXPECT_FALSE(f.token_histories.contains("claude-" + id));
        EXPECT_FALSE(f.token_histories.contains("codex-" + id));
    }
    EXPECT_TRUE(f.sessions.contains("s100")) << "a live iTerm2 session survives however old";
    EXPECT_TRUE(f.token_histories.contains("codex-s100"));
    EXPECT_TRUE(f.token_histories.contains("gone-pane")) << "keys of the keep-alive set keep their histories";
    EXPECT_FALSE(f.token_histories.contains("stray"));
    // 23 kept sessions times three histories each, plus gone-pane's, makes 70; stray is dropped.
    EXPECT_EQ(f.token_histories.size(), 23u * 3 + 1);
    EXPECT_EQ(f.all_sessions->size(), 23u) << "the lists are rebuilt";
    // Exactly one rebuild follows the prune.
    EXPECT_EQ(f.generation, generation + 1);
    EXPECT_FALSE(f.dirty) << "prune leaves the mark to its caller";
}

TEST(PruneSessions, TwentyOrFewerIsLeftAlone)
{
    StoreFields f;
    for (int i = 0; i < 20; ++i)
        f.sessions.emplace(std::to_string(i), make_session(std::to_string(i), i));
    f.token_histories["stray"] = one_bucket();
    rebuild_snapshots(f);
    uint64_t generation = f.generation;
    prune_sessions(f);
    EXPECT_EQ(f.sessions.size(), 20u);
    // With twenty sessions there is no prune, so the histories are not cleaned up and the
    // generation stays the same.
    EXPECT_TRUE(f.token_histories.contains("stray")) << "no prune, no history clean-up";
    EXPECT_EQ(f.generation, generation);
}

TEST(PersistableSessions, FirstTwentyPlusLiveOnesInListOrder)
{
    SessionList list;
    // Created at 0, -1, -2 and so on, so s0 is newest and the list runs s0 to s29.
    for (int i = 0; i < 30; ++i)
        list.push_back(make_session("s" + std::to_string(i), -i));
    SessionList plain = persistable_sessions(list, {});
    ASSERT_EQ(plain.size(), 20u);
    EXPECT_EQ(plain.back().id, "s19");

    // s3 is already among the first twenty, so only s22 and s27 are appended, in list order, for
    // 22 entries.
    SessionList with_live = persistable_sessions(list, { "s27", "s22", "s3" });
    ASSERT_EQ(with_live.size(), 22u);
    EXPECT_EQ(with_live[20].id, "s22");
    EXPECT_EQ(with_live[21].id, "s27");
}

// A permission request whose hook command waits was dropped unanswered once 20 newer sessions
// existed: the prune removed the waiting session, and with it the held request. Such a session is
// now kept, and saved, like a live terminal's, until its request ends (answered, or its hook gone).
TEST_F(StoreTest, ASessionHoldingARequestOutlastsThePruneUntilTheRequestEnds)
{
    // Each event moves the clock 1 s, so every later session is newer than the one before.
    auto apply = [&](std::string id, std::string status, std::optional<std::string> tool_use_id = std::nullopt) {
        IslandEvent event { std::move(id), std::move(status) };
        event.tool_use_id = std::move(tool_use_id);
        event.tool = "Bash";
        apply_status_event(store, event, clock.utc_now());
        clock.advance(1s);
    };
    auto saved_ids = [&] {
        // Marks before taking, so each call returns a list.
        store.mark_changed();
        auto list = store.take_for_save();
        return list ? ids_of(*list) : std::vector<std::string> {};
    };
    auto contains = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    struct Case {
        const char* ending;
        std::function<void()> end_request;
    };
    const Case cases[] = {
        { "answered on the island", [&] { store.mark_approval_answered("waiting", "toolu_w"); } },
        { "its hook command went away", [&] { store.keep_resolvable_only({}); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        store.clear_sessions();
        apply("waiting", "idle");
        apply("waiting", "waiting_for_approval", "toolu_w");
        ASSERT_TRUE(store.find_session_awaiting_tool("toolu_w"));
        // With 26 sessions, only the 20 newest plus the one holding the request remain.
        for (int i = 1; i <= 25; ++i)
            apply("newer-" + std::to_string(i), "idle");
        EXPECT_EQ(store.all_sessions()->size(), 21u) << "the 20 newest and the one holding a request";
        EXPECT_TRUE(store.find_session_awaiting_tool("toolu_w")) << "still waiting for the island's answer";
        EXPECT_TRUE(contains(saved_ids(), "waiting")) << "and saved with the others";

        c.end_request();
        // A further event runs the prune again, which now counts waiting as an ordinary old
        // session.
        apply("newest", "idle");
        EXPECT_EQ(store.all_sessions()->size(), 20u) << "once the request has ended, the next prune takes it";
        EXPECT_FALSE(contains(ids_of(*store.all_sessions()), "waiting"));
    }
}

TEST(TakeSessionsByAgentIds, RemovesOtherAgentKeyedSessionsNewestFirst)
{
    auto map_with = [](std::initializer_list<std::pair<const char*, int64_t>> entries) {
        SessionMap map;
        for (const auto& [id, updated] : entries) {
            SessionState s = make_session(id);
            s.last_update = at(updated);
            map.emplace(id, s);
        }
        return map;
    };

    // Both agent-keyed sessions are taken, codex (updated at 2 s) before claude (1 s), and only
    // pane is left in the map.
    SessionMap map = map_with({ { "claude", 1 }, { "codex", 2 }, { "pane", 0 } });
    std::vector<SessionState> taken = take_sessions_by_agent_ids(map, "pane", "claude", "codex");
    EXPECT_EQ(ids_of(taken), (std::vector<std::string> { "codex", "claude" }));
    EXPECT_EQ(map.size(), 1u);

    map = map_with({ { "claude", 1 }, { "codex", 1 } });
    taken = take_sessions_by_agent_ids(map, "pane", "claude", "codex");
    EXPECT_EQ(ids_of(taken), (std::vector<std::string> { "claude", "codex" })) << "equal times keep Claude first";

    map = map_with({ { "claude", 1 }, { "codex", 2 } });
    // The target id is also the Claude id, so its session stays; with no Codex id nothing is
    // taken.
    taken = take_sessions_by_agent_ids(map, "claude", "claude", std::nullopt);
    EXPECT_TRUE(taken.empty()) << "the target's own session is not taken";
    EXPECT_EQ(map.size(), 2u);

    taken = take_sessions_by_agent_ids(map, "pane", "missing", std::nullopt);
    EXPECT_TRUE(taken.empty());
}

struct SweepCase {
    const char* name;
    std::string id;
    SessionPhase phase;
    bool unread;
    // Negative values put last_update in the future.
    std::chrono::milliseconds age; // now - lastUpdate
    bool live_set; // a live set is present (it never holds the id)
    bool removed;
};

TEST_F(StoreTest, SweepRemovesStaleAndDeadSessions)
{
    const SessionPhase approval = SessionPhase::waiting_for_approval({ "t", "Bash", std::nullopt, true });
    // Read idle, processing, compacting and ended sessions are removed at an age of 180 s, and
    // 179.9 s truncates to 179. Unread, waiting-for-input and approval sessions stay at any age
    // unless an iterm_key id is missing from a present live set, which removes it from 5 s on.
    const SweepCase cases[] = {
        { "idle at 180 s", "a", SessionPhase::idle(), false, 180'000ms, false, true },
        { "idle at 179.9 s is age 179", "a", SessionPhase::idle(), false, 179'900ms, false, false },
        { "processing at 180 s", "a", SessionPhase::processing(), false, 180'000ms, false, true },
        { "compacting at 180 s", "a", SessionPhase::compacting(), false, 180'000ms, false, true },
        { "ended at 180 s", "a", SessionPhase::ended(), false, 180'000ms, false, true },
        { "unread idle at any age", "a", SessionPhase::idle(), true, 86'400'000ms, false, false },
        { "waiting for input at any age", "a", SessionPhase::waiting_for_input(), false, 86'400'000ms, false, false },
        { "approval at any age", "a", approval, false, 86'400'000ms, false, false },
        { "approval, dead iTerm2 key at 5 s", iterm_a, approval, false, 5'000ms, true, true },
        { "approval, dead iTerm2 key at 4.999 s", iterm_a, approval, false, 4'999ms, true, false },
        { "dead iTerm2 key without a live set", iterm_a, SessionPhase::idle(), true, 3'600'000ms, false, false },
        { "non-iTerm2 key missing from the live set", "pane-7", approval, false, 3'600'000ms, true, false },
        { "last update in the future", "a", SessionPhase::idle(), false, -600'000ms, false, false },
    };
    for (const SweepCase& c : cases) {
        SessionState s = make_session(c.id, 0, c.phase);
        s.is_unread = c.unread;
        store.replace_sessions({ s });
        // A history under the id, which a removal must also drop.
        with_store_fields(store, [&](StoreFields& f) { f.token_histories[c.id] = one_bucket(); });
        IdSet live { iterm_b };
        uint64_t generation = store.generation();
        // The live set holds only iterm_b, so it never contains the case's id.
        store.sweep_sessions(c.live_set ? &live : nullptr, at(0) + c.age);
        EXPECT_EQ(store.all_sessions()->empty(), c.removed) << c.name;
        EXPECT_EQ(store.is_dirty(), c.removed) << c.name;
        // A removal raises the generation by one and sets the mark; otherwise neither changes.
        EXPECT_EQ(store.generation(), generation + (c.removed ? 1 : 0)) << c.name;
        EXPECT_EQ(fields().token_histories.empty(), c.removed) << c.name;
    }
}

TEST_F(StoreTest, SweepKeepsLiveItermSessionsUntilIdleTooLong)
{
    SessionState live_session = make_session(iterm_a);
    live_session.claude_session_id = "claude-a";
    store.replace_sessions({ live_session, make_session(iterm_b, 0, SessionPhase::waiting_for_input()) });
    with_store_fields(store, [](StoreFields& f) { f.token_histories["claude-a"] = one_bucket(); });
    IdSet live { iterm_a, iterm_b };
    store.sweep_sessions(&live, at(179));
    EXPECT_EQ(store.all_sessions()->size(), 2u);
    // At 180 s the live, idle, read iterm_a session is swept, while the iterm_b session waiting
    // for input stays.
    store.sweep_sessions(&live, at(180));
    EXPECT_EQ(ids_of(*store.all_sessions()), std::vector<std::string> { iterm_b })
        << "a live pane is still swept when idle and read for 180 s";
    // Histories under agent ids are kept by the sweep and removed by a later prune.
    EXPECT_TRUE(fields().token_histories.contains("claude-a")) << "histories under agent ids wait for a prune";
}

TEST_F(StoreTest, SweepAgeOfFarApartTimesDoesNotOverflow)
{
    SessionState s = make_session("a");
    s.last_update = UtcTime::min();
    SessionState future = make_session("b");
    future.last_update = UtcTime::max();
    store.replace_sessions({ s, future });
    // Sweeping at the far end of the range removes a, whose age would overflow if computed
    // naively, and keeps b, whose age is 0.
    store.sweep_sessions(nullptr, UtcTime::max());
    EXPECT_EQ(ids_of(*store.all_sessions()), std::vector<std::string> { "b" });
    // Sweeping at the minimum time gives b a last update in the future, hence age 0, so it stays.
    store.sweep_sessions(nullptr, UtcTime::min());
    EXPECT_EQ(store.all_sessions()->size(), 1u) << "a last update far in the future has age 0";
}

TEST_F(StoreTest, ClearSessionsEmptiesButKeepsKeepAliveAndChangeTime)
{
    SessionState unread = make_session("a");
    unread.is_unread = true;
    store.replace_sessions({ unread });
    with_store_fields(store, [](StoreFields& f) {
        f.token_histories["a"] = one_bucket();
        f.keep_alive.insert(iterm_a);
    });
    store.mark_changed();
    MonoTime marked = clock.mono_now();
    uint64_t generation = store.generation();

    store.clear_sessions();
    StoreFields f = fields();
    EXPECT_TRUE(f.sessions.empty());
    EXPECT_TRUE(f.token_histories.empty());
    EXPECT_TRUE(f.all_sessions->empty());
    EXPECT_TRUE(f.unread_sessions->empty());
    // The rebuild raises the generation by one.
    EXPECT_EQ(f.generation, generation + 1);
    // Clearing leaves the earlier mark time and the keep-alive set untouched.
    EXPECT_FALSE(f.dirty);
    EXPECT_EQ(f.change_time, marked);
    EXPECT_TRUE(f.keep_alive.contains(iterm_a));
}

TEST_F(StoreTest, TakeForSaveConsumesTheMarkOnce)
{
    EXPECT_FALSE(store.take_for_save()) << "nothing changed, nothing to save";

    std::vector<SessionState> sessions;
    // Created at 0, -1, ..., -24, so s24 is the oldest and falls outside the first twenty.
    for (int i = 0; i < 25; ++i)
        sessions.push_back(make_session("s" + std::to_string(i), -i));
    store.replace_sessions(sessions);
    with_store_fields(store, [](StoreFields& f) { f.keep_alive.insert("s24"); });
    store.mark_changed();

    std::optional<SessionList> saved = store.take_for_save();
    ASSERT_TRUE(saved);
    // The twenty newest plus the kept-alive s24, which comes last.
    EXPECT_EQ(saved->size(), 21u);
    EXPECT_EQ(saved->back().id, "s24");
    EXPECT_FALSE(store.is_dirty());
    EXPECT_FALSE(store.change_time());
    // Taking the list consumes the mark, so a second take returns nothing until the next mark.
    EXPECT_FALSE(store.take_for_save()) << "a second saver must not write the same list again";
}

TEST_F(StoreTest, InstallLoadedSessionsTouchesOnlyTheMap)
{
    with_store_fields(store, [](StoreFields& f) {
        f.token_histories["x"] = one_bucket();
        f.keep_alive.insert(iterm_a);
    });
    store.mark_changed();
    MonoTime marked = clock.mono_now();

    SessionMap loaded;
    SessionState unread = make_session("b", 5);
    unread.is_unread = true;
    loaded.emplace("a", make_session("a", 0));
    loaded.emplace("b", unread);
    uint64_t generation = store.generation();
    // Only the map is replaced and the lists rebuilt; the histories, keep-alive set and earlier
    // mark stay as they were.
    store.install_loaded_sessions(loaded);

    StoreFields f = fields();
    EXPECT_EQ(ids_of(*f.all_sessions), (std::vector<std::string> { "b", "a" }));
    EXPECT_EQ(ids_of(*f.unread_sessions), std::vector<std::string> { "b" });
    EXPECT_EQ(f.generation, generation + 1);
    EXPECT_TRUE(f.token_histories.contains("x"));
    EXPECT_TRUE(f.keep_alive.contains(iterm_a));
    EXPECT_TRUE(f.dirty);
    EXPECT_EQ(f.change_time, marked);
}

} // namespace
} // namespace havrel

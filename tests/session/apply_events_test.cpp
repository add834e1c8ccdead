// Tests of the rules that apply status events, notify requests and transcript activity to the store.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "session/apply_events.h"
#include "session/store_fields.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t noon = 1'740'830'400; // 2025-03-01T12:00:00Z
const std::string pane_a = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
const std::string pane_b = "11111111-2222-3333-4444-555555555555";
const std::string claude_a = "f966bd9a-dc11-464b-a0e8-6be031cf7e6b";
const std::string claude_b = "31f8b603-1fd7-44f6-b27d-305757e6a92c";
const std::string codex_a = "01a26fb7-f964-7f42-8e24-4155a46ad849";

// Times are offsets in seconds from the fixture's UTC instant at(0). For example, at(-50) is fifty
// seconds before it.
UtcTime at(int64_t seconds_after_noon)
{
    return utc_from_unix(noon + seconds_after_noon);
}

// created_at and last_update start equal, and the phase defaults to idle. Every other field keeps
// its default.
SessionState make_session(std::string id, int64_t created, SessionPhase phase = SessionPhase::idle())
{
    SessionState s;
    s.id = std::move(id);
    s.phase = std::move(phase);
    s.created_at = at(created);
    s.last_update = at(created);
    return s;
}

IslandEvent make_event(std::string session_id, std::string status)
{
    IslandEvent e;
    e.session_id = std::move(session_id);
    e.status = std::move(status);
    return e;
}

NotifyRequest make_notify(std::string sid, std::string status)
{
    NotifyRequest r;
    r.sid = std::move(sid);
    r.status = std::move(status);
    return r;
}

// Positional fields: id, cwd, time of the last event, a flag, and active. This helper always sets
// the flag to false, and such records fill claude_session_id. Records built with true there, as in
// ScannedCreatesSessions, fill codex_session_id instead.
ScannedSession scanned(std::string id, int64_t last_event, bool active = false, std::string cwd = {})
{
    return ScannedSession { std::move(id), std::move(cwd), at(last_event), false, active };
}

// A resolvable approval for the Bash tool with the summary "ls". Only its tool_use_id varies
// between tests.
PermissionContext approval_ctx(std::string id = "toolu_1")
{
    return PermissionContext { std::move(id), "Bash", "ls", true };
}

class ApplyEventsTest : public ::testing::Test {
protected:
    // The monotonic part starts at 1000 s and the UTC part at at(0). advance() moves the clock,
    // and the store reads it for its change mark.
    ManualClock clock { MonoTime {} + 1000s, at(0) };
    SessionStore store { clock };

    // Inserts or replaces each session by id, then rebuilds the snapshots. Without the rebuild,
    // all_sessions() and so ids() would still show the old list.
    void put(std::vector<SessionState> sessions)
    {
        with_store_fields(store, [&](StoreFields& f) {
            for (SessionState& s : sessions)
                f.sessions.insert_or_assign(s.id, std::move(s));
            rebuild_snapshots(f);
        });
    }

    // Copies the session out while the store's fields are held. An absent key gives nullopt.
    std::optional<SessionState> get(const std::string& id)
    {
        return with_store_fields(store, [&](StoreFields& f) -> std::optional<SessionState> {
            auto it = f.sessions.find(id);
            if (it == f.sessions.end())
                return std::nullopt;
            return it->second;
        });
    }

    // The ids are sorted, so expected lists can be written in sorted order whatever order the
    // store keeps internally.
    std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        for (const SessionState& s : *store.all_sessions())
            out.push_back(s.id);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Applies an event to a fresh copy of one session and returns the result.
    SessionState after_event(SessionState start, const IslandEvent& event, UtcTime now)
    {
        // Empties the map before putting the start session, so each call sees exactly one session.
        // The result is read back under the event's key.
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        put({ start });
        apply_status_event(store, event, now);
        return *get(event.session_id);
    }
};

// ---- Status events ----

TEST_F(ApplyEventsTest, StatusEventCreatesSessionAndMarksStore)
{
    IslandEvent e = make_event("7", "running_tool");
    e.claude_session_id = claude_a;
    e.cwd = "/home/user/project";
    e.tool = "Bash";
    e.subtitle = "project · main";
    e.excerpt = "ignored";
    // Moving the clock by 5 s before applying shows that change_time() is read when the event is
    // applied, not when the store was built.
    clock.advance(5s);
    // created_at and last_update take this argument, at(3), and not the clock's UTC time, which is
    // still at(0).
    apply_status_event(store, e, at(3));

    auto s = get("7");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "/home/user/project");
    EXPECT_EQ(s->claude_session_id, claude_a);
    EXPECT_FALSE(s->codex_session_id);
    EXPECT_EQ(s->last_tool, "Bash");
    EXPECT_EQ(s->subtitle, "project · main");
    EXPECT_EQ(s->excerpt, "") << "the event's excerpt is never applied";
    EXPECT_EQ(s->created_at, at(3));
    EXPECT_EQ(s->last_update, at(3));
    EXPECT_EQ(s->phase, SessionPhase::processing());
    EXPECT_FALSE(s->is_unread);
    EXPECT_FALSE(s->attention_at);

    EXPECT_EQ(store.all_sessions()->size(), 1u) << "the shared list must be rebuilt before the lock is released";
    EXPECT_TRUE(store.is_dirty());
    EXPECT_EQ(store.change_time(), clock.mono_now()) << "the changed mark uses the store's monotonic clock";
}

// Each row gives the start phase, unread flag and attention, the status word sent, and the
// expected phase, unread flag and attention presence.
struct PhaseCase {
    const char* name;
    SessionPhase start_phase;
    bool start_unread;
    bool start_attention;
    const char* status;
    bool with_tool; // the event carries tool and tool_use_id
    SessionPhase want_phase;
    bool want_unread;
    bool want_attention;
};

TEST_F(ApplyEventsTest, PhaseTableAndAttentionRules)
{
    // The old approval carries "toolu_old". The expected new one carries "toolu_new" and "Edit"
    // with no summary, matching what a with_tool event sends.
    const SessionPhase approval = SessionPhase::waiting_for_approval(approval_ctx("toolu_old"));
    const SessionPhase new_approval
        = SessionPhase::waiting_for_approval(PermissionContext { "toolu_new", "Edit", std::nullopt, true });
    const PhaseCase cases[] = {
        { "running_tool", SessionPhase::idle(), false, false, "running_tool", false, SessionPhase::processing(), false,
            false },
        { "processing clears waiting", SessionPhase::waiting_for_input(), true, true, "processing", false,
            SessionPhase::processing(), false, false },
        { "compacting on waiting clears attention and unread", SessionPhase::waiting_for_input(), true, true,
            "compacting", false, SessionPhase::compacting(), false, false },
        { "idle keeps unread but drops attention", SessionPhase::waiting_for_input(), true, true, "idle", false,
            SessionPhase::idle(), true, false },
        { "ended", approval, false, true, "ended", false, SessionPhase::ended(), false, false },
        { "waiting_for_input sets unread and attention", SessionPhase::processing(), false, false, "waiting_for_input",
            false, SessionPhase::waiting_for_input(), true, true },
        { "approval replaces the old context and clears unread", approval, true, true, "waiting_for_approval", true,
            new_approval, false, true },
        { "approval without tool ids keeps the phase", SessionPhase::waiting_for_input(), true, true,
            "waiting_for_approval", false, SessionPhase::waiting_for_input(), true, true },
        { "approval without tool ids on a processing session", SessionPhase::processing(), false, false,
            "waiting_for_approval", false, SessionPhase::processing(), false, false },
        { "capitals are not a status word", SessionPhase::waiting_for_input(), true, true, "PROCESSING", false,
            SessionPhase::waiting_for_input(), true, true },
        { "padded word is not a status word", SessionPhase::idle(), false, false, " processing", false,
            SessionPhase::idle(), false, false },
        { "unknown word still applies the attention rules", SessionPhase::processing(), true, true, "unknown", false,
            SessionPhase::processing(), false, false },
        { "unknown word keeps a waiting approval", approval, true, true, "unknown", false, approval, false, true },
    };
    for (const PhaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a session created at -100, with attention at -50 when the row asks
        // for it, and excerpt "old excerpt". This lets the loop check that every event clears the
        // excerpt.
        SessionState start = make_session("7", -100, c.start_phase);
        start.is_unread = c.start_unread;
        if (c.start_attention)
            start.attention_at = at(-50);
        start.excerpt = "old excerpt";
        IslandEvent e = make_event("7", c.status);
        // Only rows with with_tool set fill tool and tool_use_id. The rows without it show that a
        // waiting_for_approval event lacking both leaves the phase as it was.
        if (c.with_tool) {
            e.tool = "Edit";
            e.tool_use_id = "toolu_new";
        }
        SessionState s = after_event(start, e, at(0));
        EXPECT_EQ(s.phase, c.want_phase);
        EXPECT_EQ(s.is_unread, c.want_unread);
        EXPECT_EQ(s.attention_at.has_value(), c.want_attention);
        // Only when attention existed before and is expected after does its time get compared,
        // since otherwise there is no earlier value to keep.
        if (c.start_attention && c.want_attention) {
            EXPECT_EQ(s.attention_at, at(-50)) << "an existing attention time is never moved";
        }
        EXPECT_EQ(s.last_update, at(0)) << "every event refreshes lastUpdate, recognised or not";
        EXPECT_EQ(s.excerpt, "") << "every event empties the excerpt";
    }
}

TEST_F(ApplyEventsTest, ALogEventOlderThanTheSessionsStateNeverOverridesIt)
{
    // Codex's Stop hook arrives at once; the log monitor reads a tool result line written 150 ms
    // before it only at its next poll.
    IslandEvent stop = make_event(codex_a, "waiting_for_input");
    // The stop event and the later log event both use the Codex id as their key and as
    // codex_session_id, so they land on the same session.
    stop.codex_session_id = codex_a;
    IslandEvent result = make_event(codex_a, "processing");
    result.codex_session_id = codex_a;
    result.tool = "Codex";
    struct Case {
        std::optional<UtcTime> line_time;
        PhaseKind phase;
        const char* why;
    };
    // The stop is applied at at(10). A result line stamped 150 ms before that is older than the
    // state it would replace, so it is ignored. A line at or after at(10), or one with no
    // occurred_at, applies.
    const Case cases[] = {
        { at(10) - 150ms, PhaseKind::WaitingForInput, "written before the hook's event was applied" },
        { at(10), PhaseKind::Processing, "written at the same instant" },
        { at(11), PhaseKind::Processing, "written after it" },
        { std::nullopt, PhaseKind::Processing, "a hook event happens when it arrives" },
    };
    for (const Case& c : cases) {
        // Each row starts over with an empty store, the stop applied at at(10), and then the
        // result applied at at(12) with that row's line time.
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        apply_status_event(store, stop, at(10));
        result.occurred_at = c.line_time;
        apply_status_event(store, result, at(12));
        EXPECT_EQ(get(codex_a)->phase.kind(), c.phase) << c.why;
        // An ignored event leaves last_update at the stop's at(10). An applied one moves it to
        // at(12).
        EXPECT_EQ(get(codex_a)->last_update, c.phase == PhaseKind::Processing ? at(12) : at(10))
            << c.why << ": an older event changes nothing at all";
    }

    // A session filed under a terminal key is found by its Codex id too; one loaded from the file
    // knows no time of its state, and the event applies.
    SessionState pane = make_session(pane_a, 0, SessionPhase::waiting_for_input());
    // The pane is keyed by a terminal key but carries the Codex id, and its phase has been known
    // since at(10). The result line at at(9) is older than that.
    pane.codex_session_id = codex_a;
    pane.phase_since = at(10);
    result.occurred_at = at(9);
    // The pane copy is changed in place, so the second pass puts a session without phase_since.
    // Such a session cannot be compared with the line's time, so the event applies.
    for (const bool loaded : { false, true }) {
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        if (loaded)
            pane.phase_since.reset();
        put({ pane });
        apply_status_event(store, result, at(12));
        EXPECT_EQ(get(pane_a)->phase.kind(), loaded ? PhaseKind::Processing : PhaseKind::WaitingForInput) << loaded;
    }
}

TEST_F(ApplyEventsTest, WaitingForInputTwiceKeepsFirstAttention)
{
    // The first waiting_for_input sets attention at at(1). The second, at at(9), finds it already
    // set and only refreshes last_update.
    apply_status_event(store, make_event("7", "waiting_for_input"), at(1));
    apply_status_event(store, make_event("7", "waiting_for_input"), at(9));
    auto s = get("7");
    EXPECT_EQ(s->attention_at, at(1)) << "the user has been waiting since the first event";
    EXPECT_EQ(s->last_update, at(9));
}

TEST_F(ApplyEventsTest, ApprovalContextFromEvent)
{
    struct Case {
        std::optional<bool> resolvable;
        bool want;
    };
    // Three cases of approval_resolvable: absent and true both give a resolvable context, and only
    // an explicit false does not.
    for (Case c : { Case { std::nullopt, true }, Case { false, false }, Case { true, true } }) {
        IslandEvent e = make_event("7", "waiting_for_approval");
        // Empty strings rather than absent values, to show that an empty tool and tool_use_id
        // still produce an approval context.
        e.tool = "";
        e.tool_use_id = "";
        e.tool_summary = std::nullopt;
        e.approval_resolvable = c.resolvable;
        SessionState s = after_event(make_session("7", -10, SessionPhase::processing()), e, at(0));
        const PermissionContext* ctx = s.phase.approval();
        ASSERT_TRUE(ctx) << "empty tool and tool_use_id still count as carried";
        EXPECT_EQ(ctx->resolvable, c.want) << "absent means the island can answer";
        EXPECT_EQ(ctx->tool_use_id, "");
        EXPECT_FALSE(ctx->summary) << "an absent summary stays absent";
        EXPECT_EQ(s.last_tool, std::nullopt) << "an empty tool name does not overwrite lastTool";
    }
}

TEST_F(ApplyEventsTest, EmptyOrAbsentFieldsKeepTheSessions)
{
    // Every field that an event could overwrite starts with a value, so each empty field in the
    // event can be seen to keep it.
    SessionState start = make_session("7", -10);
    start.cwd = "/old";
    start.subtitle = "old subtitle";
    start.last_tool = "Read";
    start.claude_session_id = claude_a;
    start.status_text = "kept";
    IslandEvent e = make_event("7", "processing");
    e.cwd = "";
    e.subtitle = "";
    e.tool = "";
    e.claude_session_id = "";
    // Only the Codex id is non-empty, so it is the one agent id that gets recorded.
    e.codex_session_id = codex_a;
    SessionState s = after_event(start, e, at(0));
    EXPECT_EQ(s.cwd, "/old");
    EXPECT_EQ(s.subtitle, "old subtitle");
    EXPECT_EQ(s.last_tool, "Read");
    EXPECT_EQ(s.claude_session_id, claude_a);
    EXPECT_EQ(s.codex_session_id, codex_a);
    EXPECT_EQ(s.status_text, "kept") << "status events never touch statusText";
    EXPECT_EQ(s.created_at, at(-10));
}

TEST_F(ApplyEventsTest, EventWithoutTerminalKeyLandsOnPaneCarryingTheAgentId)
{
    // pane_a already carries the Claude id, and the event's key is that same id. The event is
    // routed to the pane rather than creating a new entry.
    SessionState pane = make_session(pane_a, -100, SessionPhase::processing());
    pane.claude_session_id = claude_a;
    put({ pane, make_session(pane_b, -100) });

    IslandEvent e = make_event(claude_a, "waiting_for_input");
    e.claude_session_id = claude_a;
    apply_status_event(store, e, at(0));

    EXPECT_EQ(ids(), (std::vector<std::string> { pane_a, pane_b }))
        << "no session may appear under the Claude id; the pane keeps its upper-case key";
    auto s = get(pane_a);
    EXPECT_EQ(s->phase, SessionPhase::waiting_for_input());
    EXPECT_EQ(s->created_at, at(-100));
}

TEST_F(ApplyEventsTest, AgentIdMatchRenamesNonPaneSessionToEventKey)
{
    // A WezTerm pane key is no iTerm2 key, so the session found by its agent id
    // takes the event's key.
    SessionState pane = make_session("12", -100);
    // The Claude id is stored in the Codex slot. The match ignores which slot holds the id, and
    // the session is re-keyed from "12" to the event's key.
    pane.codex_session_id = claude_a;
    put({ pane });
    IslandEvent e = make_event(claude_a, "processing");
    e.claude_session_id = claude_a;
    apply_status_event(store, e, at(0));
    EXPECT_EQ(ids(), (std::vector<std::string> { claude_a })) << "a Claude id may match a Codex id";
    EXPECT_EQ(get(claude_a)->created_at, at(-100));
}

TEST_F(ApplyEventsTest, AgentIdMatchAmongSeveralIsDeterministic)
{
    // "1" was last updated at -100, while "2" and "4" were both updated at -5. The tie goes to
    // "2", the smaller id, which is renamed to the Claude id. That leaves "1", "4" and the Claude
    // id.
    SessionState older = make_session("1", -100);
    older.claude_session_id = claude_a;
    SessionState newer = make_session("2", -100);
    newer.claude_session_id = claude_a;
    newer.last_update = at(-5);
    SessionState tie_b = make_session("4", -100);
    tie_b.codex_session_id = claude_a;
    tie_b.last_update = at(-5);
    put({ older, newer, tie_b });
    IslandEvent e = make_event(claude_a, "processing");
    e.claude_session_id = claude_a;
    apply_status_event(store, e, at(0));
    EXPECT_EQ(ids(), (std::vector<std::string> { "1", "4", claude_a }))
        << "the latest lastUpdate wins, equal times go to the smallest id";
}

TEST_F(ApplyEventsTest, AgentKeySessionMergesIntoTerminalKey)
{
    // A session keyed by the Claude id, as a scan creates. An event keyed "7" with that Claude id
    // moves it under "7" with its fields intact.
    SessionState scanned_session = make_session(claude_a, -300, SessionPhase::processing());
    scanned_session.cwd = "/home/user/project";
    scanned_session.claude_session_id = claude_a;
    scanned_session.subtitle = "from scan";
    scanned_session.status_text = "status";
    put({ scanned_session });

    IslandEvent e = make_event("7", "waiting_for_input");
    e.claude_session_id = claude_a;
    apply_status_event(store, e, at(0));

    EXPECT_EQ(ids(), (std::vector<std::string> { "7" }));
    auto s = get("7");
    EXPECT_EQ(s->created_at, at(-300)) << "the merged session keeps its history";
    EXPECT_EQ(s->cwd, "/home/user/project");
    EXPECT_EQ(s->subtitle, "from scan");
    EXPECT_EQ(s->status_text, "status");
    EXPECT_EQ(s->claude_session_id, claude_a);
    EXPECT_EQ(s->phase, SessionPhase::waiting_for_input());
}

TEST_F(ApplyEventsTest, ExistingTerminalSessionWinsAndAgentKeySessionsAreDropped)
{
    // Three sessions. The event's terminal key "7" already exists, so that one keeps its own
    // fields and the two agent-keyed sessions are removed.
    SessionState by_claude = make_session(claude_a, -300);
    by_claude.subtitle = "claude";
    SessionState by_codex = make_session(codex_a, -200);
    SessionState terminal = make_session("7", -100);
    terminal.subtitle = "terminal";
    put({ by_claude, by_codex, terminal });

    IslandEvent e = make_event("7", "processing");
    e.claude_session_id = claude_a;
    e.codex_session_id = codex_a;
    apply_status_event(store, e, at(0));
    EXPECT_EQ(ids(), (std::vector<std::string> { "7" }));
    EXPECT_EQ(get("7")->subtitle, "terminal");
    EXPECT_EQ(get("7")->created_at, at(-100));
}

TEST_F(ApplyEventsTest, NewestTakenSessionIsKept)
{
    // With no "7" present, the agent-keyed session updated most recently (by_claude at -10,
    // against by_codex at -20) becomes "7". So created_at is -300.
    SessionState by_claude = make_session(claude_a, -300);
    by_claude.last_update = at(-10);
    SessionState by_codex = make_session(codex_a, -200);
    by_codex.last_update = at(-20);
    put({ by_claude, by_codex });
    IslandEvent e = make_event("7", "processing");
    e.claude_session_id = claude_a;
    e.codex_session_id = codex_a;
    apply_status_event(store, e, at(0));
    EXPECT_EQ(ids(), (std::vector<std::string> { "7" }));
    EXPECT_EQ(get("7")->created_at, at(-300)) << "the most recently updated agent session survives";
}

TEST_F(ApplyEventsTest, InsertIsFollowedByPrune)
{
    // Twenty sessions created from -1000 to -981. The new "7" makes twenty-one, so one session
    // must go.
    std::vector<SessionState> sessions;
    for (int i = 0; i < 20; ++i)
        sessions.push_back(make_session("s" + std::to_string(i), -1000 + i));
    put(sessions);
    // Token histories are keyed by session id here, so pruning s0 must also drop its history while
    // s1's stays.
    with_store_fields(store, [](StoreFields& f) {
        f.token_histories["s0"] = TokenHistory(1);
        f.token_histories["s1"] = TokenHistory(1);
    });
    apply_status_event(store, make_event("7", "processing"), at(0));
    auto listed = ids();
    EXPECT_EQ(listed.size(), 20u) << "the limit holds after every applied input";
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "7")) << "the new session is the newest";
    EXPECT_FALSE(std::count(listed.begin(), listed.end(), "s0")) << "the oldest created session goes";
    with_store_fields(store, [](StoreFields& f) {
        EXPECT_FALSE(f.token_histories.contains("s0"));
        EXPECT_TRUE(f.token_histories.contains("s1"));
    });
}

// ---- Notify requests ----

TEST_F(ApplyEventsTest, NotifyStatusWords)
{
    struct Case {
        const char* name;
        const char* status;
        SessionPhase want_phase;
        bool want_unread;
        const char* want_status_text;
    };
    // Busy words are matched ignoring case and surrounding spaces but are stored as sent. Any
    // other word waits for input. An empty status waits but leaves the stored text.
    const Case cases[] = {
        { "busy word in capitals with spaces", "  WORKING \n", SessionPhase::processing(), false, "  WORKING \n" },
        { "running_tool", "running_tool", SessionPhase::processing(), false, "running_tool" },
        { "any other word waits for input", "Done", SessionPhase::waiting_for_input(), true, "Done" },
        { "empty status waits and keeps the text", "", SessionPhase::waiting_for_input(), true, "previous" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        // Each case starts in an approval, so the checks below also show that a notify always
        // replaces the approval context.
        SessionState start = make_session("abc", -10, SessionPhase::waiting_for_approval(approval_ctx()));
        start.status_text = "previous";
        start.excerpt = "x";
        put({ start });
        NotifyRequest r = make_notify("abc", c.status);
        r.msg = "message";
        r.excerpt = "excerpt";
        apply_notify_request(store, r, at(0));
        auto s = get("abc");
        EXPECT_EQ(s->phase, c.want_phase) << "an approval context never survives a notify";
        EXPECT_EQ(s->is_unread, c.want_unread);
        EXPECT_EQ(s->attention_at.has_value(), c.want_unread);
        EXPECT_EQ(s->status_text, c.want_status_text) << "statusText is stored untrimmed";
        EXPECT_EQ(s->excerpt, "") << "msg and excerpt are not applied";
        EXPECT_EQ(s->last_update, at(0));
    }
}

TEST_F(ApplyEventsTest, NotifyKeyCase)
{
    struct Case {
        const char* sid;
        const char* key;
    };
    const Case cases[] = {
        { "abc-1", "abc-1" }, { "Abc-1", "abc-1" }, // any ASCII lower-case letter folds the whole id down
        { "ABC-1", "ABC-1" }, { "\xc3\xa9-1", "\xc3\x89-1" }, // é has no ASCII lower-case letter: upper case
        { "\xc3\x9f", "SS" }, // ß upper-cases to two letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        // "working" is a busy word, so the only thing under test is how the key's case is folded.
        apply_notify_request(store, make_notify(c.sid, "working"), at(0));
        EXPECT_EQ(ids(), (std::vector<std::string> { c.key }));
    }
}

TEST_F(ApplyEventsTest, NotifyNewSessionFields)
{
    // "done" is not a busy word, so the new session starts waiting for input, unread, with
    // attention at now. repo_root fills cwd.
    NotifyRequest r = make_notify("ABC", "done");
    r.repo_root = "/repo";
    r.subtitle = "repo · main";
    r.claude_session_id = "F966BD9A";
    apply_notify_request(store, r, at(0));
    auto s = get("ABC");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "/repo");
    EXPECT_EQ(s->subtitle, "repo · main");
    EXPECT_EQ(s->status_text, "done");
    EXPECT_EQ(s->claude_session_id, "f966bd9a") << "agent ids are lower-cased";
    EXPECT_FALSE(s->codex_session_id);
    EXPECT_EQ(s->created_at, at(0));
    EXPECT_EQ(s->attention_at, at(0));
    EXPECT_TRUE(s->is_unread);
}

// Attention moves to now unless the session was already waiting for input and unread. In that one
// case the original at(-5) is kept.
TEST_F(ApplyEventsTest, NotifyAttentionKeptOnlyWhileAlreadyWaitingUnread)
{
    struct Case {
        const char* name;
        SessionPhase phase;
        bool unread;
        bool keeps;
    };
    const Case cases[] = {
        { "waiting and unread", SessionPhase::waiting_for_input(), true, true },
        { "waiting but read", SessionPhase::waiting_for_input(), false, false },
        { "unread but approval", SessionPhase::waiting_for_approval(approval_ctx()), true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        SessionState start = make_session("abc", -10, c.phase);
        start.is_unread = c.unread;
        start.attention_at = at(-5);
        put({ start });
        apply_notify_request(store, make_notify("abc", "done"), at(0));
        EXPECT_EQ(get("abc")->attention_at, c.keeps ? at(-5) : at(0));
    }
}

TEST_F(ApplyEventsTest, NotifyMergesAgentKeySessionWithoutSearchingByAgentId)
{
    // The notify carries both ids. Only a session keyed by an agent id is merged, and no session
    // is searched for by the ids it carries.
    SessionState by_claude = make_session(claude_a, -300);
    by_claude.claude_session_id = claude_a;
    SessionState pane = make_session(pane_a, -200);
    pane.codex_session_id = codex_a;
    put({ by_claude, pane });

    NotifyRequest r = make_notify("7", "working");
    // The upper-case Claude id is lower-cased before lookup, so it finds the session keyed by
    // claude_a.
    r.claude_session_id = "F966BD9A-DC11-464B-A0E8-6BE031CF7E6B";
    r.codex_session_id = codex_a;
    apply_notify_request(store, r, at(0));
    EXPECT_EQ(ids(), (std::vector<std::string> { pane_a, "7" }))
        << "the Claude-keyed session folds into 7; the pane carrying the Codex id is left alone";
    EXPECT_EQ(get("7")->created_at, at(-300));
    EXPECT_EQ(get("7")->codex_session_id, codex_a);
}

// ---- Transcript activity ----

TEST_F(ApplyEventsTest, InputWithoutASessionKeyChangesNothing)
{
    SessionState agent = make_session(claude_a, -100);
    put({ agent });
    // The generation is recorded before the three inputs, so any change to the store would show as
    // a new value.
    const uint64_t generation = store.generation();

    // An empty notify key, with and without a Claude id, and then an empty event key with one.
    // None of them may create, move or mark anything.
    NotifyRequest notify = make_notify("", "Stopped");
    apply_notify_request(store, notify, at(1));
    notify.claude_session_id = claude_a;
    apply_notify_request(store, notify, at(2));
    IslandEvent event = make_event("", "waiting_for_input");
    event.claude_session_id = claude_a;
    apply_status_event(store, event, at(3));

    EXPECT_EQ(ids(), (std::vector<std::string> { claude_a })) << "no session is created under an empty id";
    EXPECT_EQ(get(claude_a), agent) << "nor is one moved there";
    EXPECT_EQ(store.generation(), generation);
    EXPECT_FALSE(store.is_dirty());
}

TEST_F(ApplyEventsTest, ScannedCreatesSessions)
{
    // The Codex id is in upper case, its flag is true and it is active. It is stored under the
    // lower-cased id, in the Codex slot, as processing.
    ScannedSession codex { "01A26FB7-F964-7F42-8E24-4155A46AD849", "/p", at(-7), true, true };
    // The Claude record is not active, so its session starts idle. Its created_at and last_update
    // both take the record's at(-5).
    apply_scanned_sessions(store, { scanned(claude_a, -5, false, "/q"), codex });
    auto claude = get(claude_a);
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->claude_session_id, claude_a);
    EXPECT_FALSE(claude->codex_session_id);
    EXPECT_EQ(claude->phase, SessionPhase::idle());
    EXPECT_EQ(claude->created_at, at(-5));
    EXPECT_EQ(claude->last_update, at(-5));
    EXPECT_EQ(claude->cwd, "/q");
    auto c = get(codex_a);
    ASSERT_TRUE(c) << "scanned ids are lower-cased";
    EXPECT_EQ(c->codex_session_id, codex_a);
    EXPECT_FALSE(c->claude_session_id);
    EXPECT_EQ(c->phase, SessionPhase::processing());
    EXPECT_TRUE(store.is_dirty());
}

TEST_F(ApplyEventsTest, ScannedUpdatesOnlyForward)
{
    const SessionPhase approval = SessionPhase::waiting_for_approval(approval_ctx());
    struct Case {
        const char* name;
        SessionPhase start;
        int64_t last_event; // session's lastUpdate is at(0)
        bool active;
        SessionPhase want_phase;
        int64_t want_update;
    };
    // The start session's last_update is at(0). Only a record strictly later than that applies.
    // Only idle and processing are switched by the active flag, and other phases keep their state
    // while lastUpdate still advances.
    const Case cases[] = {
        { "idle becomes processing", SessionPhase::idle(), 5, true, SessionPhase::processing(), 5 },
        { "processing becomes idle", SessionPhase::processing(), 5, false, SessionPhase::idle(), 5 },
        { "approval is never left", approval, 5, false, approval, 5 },
        { "waiting for input stays", SessionPhase::waiting_for_input(), 5, true, SessionPhase::waiting_for_input(), 5 },
        { "compacting stays", SessionPhase::compacting(), 5, false, SessionPhase::compacting(), 5 },
        { "older event changes nothing", SessionPhase::idle(), -5, true, SessionPhase::idle(), 0 },
        { "equal time changes nothing", SessionPhase::idle(), 0, true, SessionPhase::idle(), 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_store_fields(store, [](StoreFields& f) { f.sessions.clear(); });
        SessionState start = make_session(claude_a, -100, c.start);
        start.last_update = at(0);
        put({ start });
        apply_scanned_sessions(store, { scanned(claude_a, c.last_event, c.active) });
        auto s = get(claude_a);
        EXPECT_EQ(s->phase, c.want_phase);
        EXPECT_EQ(s->last_update, at(c.want_update)) << "lastUpdate never moves backwards";
    }
}

TEST_F(ApplyEventsTest, ScannedFindsSessionByAgentId)
{
    SessionState pane = make_session(pane_a, -100);
    pane.claude_session_id = claude_a;
    put({ pane });
    apply_scanned_sessions(store, { scanned(claude_a, 5, true, "/elsewhere") });
    EXPECT_EQ(ids(), (std::vector<std::string> { pane_a }));
    EXPECT_EQ(get(pane_a)->phase, SessionPhase::processing());
    EXPECT_EQ(get(pane_a)->last_update, at(5));
}

TEST_F(ApplyEventsTest, ScannedNothingChangedLeavesStoreUntouched)
{
    // The record at 5 is older than the session's lastUpdate at 10, and the record with an empty
    // id is skipped. So nothing changes at all.
    SessionState s = make_session(claude_a, -100);
    s.last_update = at(10);
    put({ s });
    uint64_t generation = store.generation();
    apply_scanned_sessions(store, { scanned(claude_a, 5, true), scanned("", 20, true, "/p") });
    EXPECT_EQ(store.generation(), generation) << "an unchanged scan must not wake the readers";
    EXPECT_FALSE(store.is_dirty()) << "nor cause a save";
    EXPECT_EQ(ids(), (std::vector<std::string> { claude_a })) << "an empty id is skipped";
}

TEST_F(ApplyEventsTest, ScannedTwoRecordsForOneNewKey)
{
    // First pair: the record at 5 creates the session, and the later record at 3 is older, so it
    // is ignored. Second pair: created at 5, then the record at 8 is newer and sets it idle.
    apply_scanned_sessions(store, { scanned(claude_a, 5, true), scanned(claude_a, 3, false) });
    EXPECT_EQ(get(claude_a)->last_update, at(5));
    EXPECT_EQ(get(claude_a)->phase, SessionPhase::processing()) << "the older record changes nothing";
    apply_scanned_sessions(store, { scanned(claude_b, 5, true), scanned(claude_b, 8, false) });
    EXPECT_EQ(get(claude_b)->last_update, at(8));
    EXPECT_EQ(get(claude_b)->created_at, at(5));
    EXPECT_EQ(get(claude_b)->phase, SessionPhase::idle());
}

TEST_F(ApplyEventsTest, ScannedAttachesToPaneInSameFolder)
{
    // Both sessions share the record's folder, but only pane_a takes the id. The record's at(5) is
    // older than the pane's at(10), so lastUpdate stays and only the id is attached.
    SessionState pane = make_session(pane_a, -100, SessionPhase::waiting_for_input());
    pane.cwd = "/home/user/project";
    pane.last_update = at(10);
    SessionState wezterm = make_session("7", -100);
    wezterm.cwd = "/home/user/project";
    put({ pane, wezterm });
    apply_scanned_sessions(store, { scanned(claude_a, 5, true, "/home/user/project") });
    EXPECT_EQ(ids(), (std::vector<std::string> { pane_a, "7" })) << "only iTerm2 panes take an agent id";
    auto s = get(pane_a);
    EXPECT_EQ(s->claude_session_id, claude_a);
    EXPECT_EQ(s->last_update, at(10)) << "an older event does not move lastUpdate back";
    EXPECT_EQ(s->phase, SessionPhase::waiting_for_input()) << "attaching never changes the phase";
    EXPECT_TRUE(store.is_dirty());
}

TEST_F(ApplyEventsTest, ScannedAttachChoosesPane)
{
    // pane_c's folder "/p/sub" differs from the record's "/p", so it is never chosen.
    const std::string pane_c = "CCCCCCCC-2222-3333-4444-555555555555";
    struct Case {
        const char* name;
        bool a_has_tokens;
        bool b_free; // pane_b has no Claude id
        std::string want;
    };
    // Pane a is stale (id "old-a", updated at -1). Pane b is free or stale (updated at -2). A free
    // b wins. Between two stale panes the later update, a, wins. If a's old id has token samples,
    // a is skipped and b is chosen.
    const Case cases[] = {
        { "a free slot beats a stale one", false, true, pane_b },
        { "among stale slots the latest update", false, false, pane_a },
        { "a slot with token samples is never taken", true, false, pane_b },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_store_fields(store, [](StoreFields& f) {
            f.sessions.clear();
            f.token_histories.clear();
        });
        SessionState a = make_session(pane_a, -100);
        a.cwd = "/p";
        a.claude_session_id = "old-a";
        a.last_update = at(-1);
        SessionState b = make_session(pane_b, -100);
        b.cwd = "/p";
        if (!c.b_free)
            b.claude_session_id = "old-b";
        b.last_update = at(-2);
        SessionState other_cwd = make_session(pane_c, -100);
        other_cwd.cwd = "/p/sub";
        put({ a, b, other_cwd });
        if (c.a_has_tokens)
            with_store_fields(store, [](StoreFields& f) { f.token_histories["old-a"] = TokenHistory(1); });
        apply_scanned_sessions(store, { scanned(claude_a, -50, false, "/p") });
        EXPECT_EQ(ids().size(), 3u) << "attaching creates no session";
        EXPECT_EQ(get(c.want)->claude_session_id, claude_a);
        EXPECT_FALSE(get(pane_c)->claude_session_id) << "the folder must match exactly";
    }
}

TEST_F(ApplyEventsTest, ScannedCodexUsesCodexSlot)
{
    // The Claude slot is busy and has token samples, but a Codex record only needs the Codex slot.
    // It attaches anyway and moves lastUpdate forward to its at(5).
    SessionState pane = make_session(pane_a, -100);
    pane.cwd = "/p";
    pane.claude_session_id = "busy-claude";
    put({ pane });
    with_store_fields(store, [](StoreFields& f) { f.token_histories["busy-claude"] = TokenHistory(1); });
    apply_scanned_sessions(store, { ScannedSession { codex_a, "/p", at(5), true, false } });
    auto s = get(pane_a);
    EXPECT_EQ(s->codex_session_id, codex_a);
    EXPECT_EQ(s->claude_session_id, "busy-claude");
    EXPECT_EQ(s->last_update, at(5));
}

TEST_F(ApplyEventsTest, ScannedPrunesAfterCreating)
{
    std::vector<ScannedSession> records;
    // Last event times 0 to 24. Keeping twenty drops s0 through s4.
    for (int i = 0; i < 25; ++i)
        records.push_back(scanned("s" + std::to_string(i), i));
    apply_scanned_sessions(store, records);
    auto listed = ids();
    EXPECT_EQ(listed.size(), 20u);
    EXPECT_FALSE(std::count(listed.begin(), listed.end(), "s4")) << "the oldest transcripts are dropped";
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "s5"));
}

TEST_F(ApplyEventsTest, RemovedSessionsComeBackOnlyForALaterTranscript)
{
    // Pruned: five of 25 transcripts over the limit. The next scan of the same logs
    // must not bring them back to be pruned again.
    std::vector<ScannedSession> records;
    for (int i = 0; i < 25; ++i)
        records.push_back(scanned("s" + std::to_string(i), i));
    apply_scanned_sessions(store, records);
    // The first scan marked the store for saving, and take_for_save clears that mark. A second
    // identical scan must not recreate s0 to s4 or mark the store again.
    ASSERT_TRUE(store.take_for_save());
    apply_scanned_sessions(store, records);
    EXPECT_FALSE(store.take_for_save()) << "an unchanged scan after a prune changes nothing";
    EXPECT_FALSE(get("s4"));

    // Swept: an ended session in a terminal pane, found by its Claude id.
    SessionState ended = make_session(pane_a, 30, SessionPhase::ended());
    ended.claude_session_id = claude_a;
    put({ ended });
    store.sweep_sessions(nullptr, at(30 + 180));
    ASSERT_FALSE(get(pane_a));
    // Clears the save mark left by the sweep, so the check after the next scan sees only that
    // scan's effect.
    store.take_for_save();
    // Records at 30 and 29 are not newer than the session's end at 30, so it stays gone. The
    // single record at 31 brings it back under the Claude id, active and so processing.
    apply_scanned_sessions(store, { scanned(claude_a, 30), scanned(claude_a, 29, true) });
    EXPECT_FALSE(get(claude_a)) << "a transcript no newer than the session's end leaves it gone";
    EXPECT_FALSE(store.take_for_save());
    apply_scanned_sessions(store, { scanned(claude_a, 31, true) });
    ASSERT_TRUE(get(claude_a)) << "one written after the session left brings it back";
    EXPECT_EQ(get(claude_a)->phase, SessionPhase::processing());
}

// ---- Real payload sequences ----

// The hook command's event-to-status table, enough to replay captured payloads.
IslandEvent event_from_payload(const nlohmann::json& payload, bool codex, const std::string& terminal_key,
    std::optional<std::string>& last_tool_use_id)
{
    // Some hook names are mapped only for Claude and fall through to "unknown" for Codex, among
    // them SessionEnd, PreCompact and Notification.
    std::string name = payload.value("hook_event_name", "");
    std::string status = "unknown";
    if (name == "PreToolUse")
        status = "running_tool";
    else if (name == "PostToolUse" || name == "UserPromptSubmit"
        || (!codex
            && (name == "PostToolUseFailure" || name == "SubagentStart" || name == "SubagentStop"
                || name == "PostCompact")))
        status = "processing";
    else if (!codex && name == "PreCompact")
        status = "compacting";
    else if (name == "Stop" || (!codex && (name == "StopFailure" || name == "Notification")))
        status = "waiting_for_input";
    else if (name == "PermissionRequest")
        status = "waiting_for_approval";
    else if (name == "SessionStart")
        status = "idle";
    else if (!codex && name == "SessionEnd")
        status = "ended";

    std::string agent_id = payload.value("session_id", "");
    // Without a terminal key, the event is keyed by the agent id, so the store has to find the
    // session by that id.
    IslandEvent e = make_event(terminal_key.empty() ? agent_id : terminal_key, status);
    (codex ? e.codex_session_id : e.claude_session_id) = agent_id;
    e.cwd = payload.value("cwd", "");
    if (payload.contains("tool_name"))
        e.tool = payload["tool_name"].get<std::string>();
    // The last tool_use_id seen is remembered. A later PermissionRequest payload without one takes
    // it, so the approval context can name the tool call.
    if (payload.contains("tool_use_id")) {
        e.tool_use_id = payload["tool_use_id"].get<std::string>();
        last_tool_use_id = e.tool_use_id;
    } else if (name == "PermissionRequest") {
        e.tool_use_id = last_tool_use_id;
    }
    // Only tool_input.command becomes the summary. Other tool inputs leave it absent.
    if (payload.contains("tool_input") && payload["tool_input"].contains("command"))
        e.tool_summary = payload["tool_input"]["command"].get<std::string>();
    return e;
}

std::vector<nlohmann::json> scenario(const std::string& agent, const std::string& name)
{
    // Files are replayed in file-name order after sorting, since directory_iterator gives no fixed
    // order.
    fs::path dir = fs::path(HAVREL_FIXTURES_DIR) / agent / "hooks-by-scenario" / name;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> payloads;
    for (const fs::path& file : files)
        payloads.push_back(nlohmann::json::parse(std::ifstream(file)));
    return payloads;
}

TEST_F(ApplyEventsTest, ClaudePermissionRunInTerminalPane)
{
    auto payloads = scenario("claude", "perm-allow");
    ASSERT_EQ(payloads.size(), 10u);
    // All payloads of one run share this session_id, which becomes the event's Claude id.
    const std::string agent_id = payloads[0]["session_id"];
    // Transcript scanning saw the run before its first hook arrived.
    apply_scanned_sessions(store, { scanned(agent_id, -60, true, "/home/user/project") });

    std::optional<std::string> tool_use_id;
    std::vector<PhaseKind> phases;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Payload i is applied at at(i), so every event is later than the scan at -60 and later
        // than the one before it.
        apply_status_event(store, event_from_payload(payloads[i], false, "7", tool_use_id), at(int64_t(i)));
        phases.push_back(get("7")->phase.kind());
        if (payloads[i]["hook_event_name"] == "PermissionRequest") {
            SessionState waiting = *get("7");
            const PermissionContext* ctx = waiting.phase.approval();
            ASSERT_TRUE(ctx);
            EXPECT_EQ(ctx->tool_use_id, "toolu_01154b07095c2646698af69a");
            EXPECT_EQ(ctx->tool_name, "Bash");
            EXPECT_EQ(ctx->summary, "echo hello > out.txt");
            EXPECT_TRUE(ctx->resolvable);
        }
    }
    using P = PhaseKind;
    // SessionStart gives idle, PreToolUse and PostToolUse give processing, the permission request
    // gives an approval, and Stop gives waiting for input. SessionEnd gives ended.
    EXPECT_EQ(phases,
        (std::vector<PhaseKind> { P::Idle, P::Processing, P::Processing, P::Processing, P::WaitingForApproval,
            P::Processing, P::Processing, P::Processing, P::WaitingForInput, P::Ended }));
    EXPECT_EQ(ids(), (std::vector<std::string> { "7" })) << "the scanned session folds into the pane";
    auto s = get("7");
    EXPECT_EQ(s->created_at, at(-60));
    EXPECT_EQ(s->claude_session_id, agent_id);
    EXPECT_EQ(s->last_tool, "Bash");
    EXPECT_FALSE(s->is_unread) << "ended clears unread";
}

TEST_F(ApplyEventsTest, CodexEscalationWithoutTerminalKeyLandsOnAttachedPane)
{
    auto payloads = scenario("codex", "tui-escalate");
    ASSERT_FALSE(payloads.empty());
    const std::string agent_id = payloads[0]["session_id"];
    SessionState pane = make_session(pane_a, -100);
    pane.cwd = "/home/user/project";
    put({ pane });
    // The flag is true and the record is active, so the Codex id attaches to the pane found by its
    // folder.
    apply_scanned_sessions(store, { ScannedSession { agent_id, "/home/user/project", at(-50), true, true } });
    ASSERT_EQ(get(pane_a)->codex_session_id, agent_id);

    std::optional<std::string> tool_use_id;
    bool saw_approval = false;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // No terminal key is given, so each event is keyed by the Codex id and reaches the pane
        // through its codex_session_id.
        IslandEvent e = event_from_payload(payloads[i], true, "", tool_use_id);
        apply_status_event(store, e, at(int64_t(i)));
        // The approval may be replaced by later events, so it is recorded as soon as it is seen in
        // any step.
        saw_approval = saw_approval || get(pane_a)->phase.is(PhaseKind::WaitingForApproval);
    }
    EXPECT_TRUE(saw_approval);
    EXPECT_EQ(ids(), (std::vector<std::string> { pane_a })) << "every event reaches the pane's session";
    EXPECT_EQ(get(pane_a)->phase, SessionPhase::waiting_for_input())
        << "Codex's SessionEnd maps to unknown and leaves the Stop's phase";
    EXPECT_TRUE(get(pane_a)->is_unread);
}

} // namespace
} // namespace havrel

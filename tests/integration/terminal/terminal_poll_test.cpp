// poll_iterm's probes over the desktop backend and havrel-term's pane cache, and the focus
// outcomes.
#include <tuple>

#include <gtest/gtest.h>

#include "integration/terminal/terminal_poll.h"
#include "session/store_fields.h"
#include "support/fake_runner.h"
#include "support/terminal_windows.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::InlineThreads;

// Builds a session whose creation and last-update times are both the given Unix second; a smaller
// `created` makes an older session, which the prune test relies on.
SessionState session(std::string id, int64_t created)
{
    SessionState s;
    s.id = std::move(id);
    s.created_at = utc_from_unix(created);
    s.last_update = s.created_at;
    return s;
}

// Pane reader that returns whatever the test last stored in `panes`. It starts as nullopt, and the
// havrel-term test expects that to give no current id and an empty live set.
class FixedPanes final : public TerminalPaneReader {
public:
    std::optional<TerminalPanes> panes;
    std::optional<TerminalPanes> terminal_panes() const override { return panes; }
};

// poll_iterm with probes that run inline (an answer is there on the next poll) over a window
// system that says which window is active.
class Poll : public ::testing::Test {
protected:
    // Sets up two sessions, cur-1 in window 0x10 and other in window 0x20, with 0x10 active. The
    // active-window callback reads m_active through `this` on every call, so a test switches the
    // active window by assigning m_active between polls.
    Poll()
    {
        testing::windows_of_their_own(m_desktop->ops);
        m_desktop->ops.active_window = [this] { return m_active; };
        SessionState current = session("cur-1", 1000);
        current.terminal = testing::terminal_in_window(0x10);
        SessionState other = session("other", 1001);
        other.terminal = testing::terminal_in_window(0x20);
        m_store->replace_sessions({ current, other });
    }

    // The backend name is captured by value into the lambda. An empty ThreadStarter falls back to
    // the inline starter, so only a test that passes its own starter changes how probes run.
    TerminalParts parts(std::string backend = "iterm", ThreadStarter threads = {})
    {
        return TerminalParts { std::make_shared<TerminalBackend>([backend] { return backend; }), m_panes,
            std::make_shared<FocusRequest>(m_clock), m_runner, std::nullopt, threads ? threads : m_threads.starter(),
            m_desktop, {}, std::nullopt };
    }
    TerminalPoll make(std::string backend = "iterm") { return TerminalPoll(m_clock, parts(backend), m_store); }

    // Reads the store's keep_alive set, the ids that the havrel-term pane list protects from
    // pruning.
    IdSet keep_alive()
    {
        return with_store_fields(*m_store, [](StoreFields& fields) { return fields.keep_alive; });
    }
    // Returns "(none)" for an id not in the store, so a missing session can be told apart from one
    // whose status text is empty.
    std::string status_text(const std::string& id)
    {
        for (const SessionState& s : *m_store->all_sessions()) {
            if (s.id == id)
                return s.status_text;
        }
        return "(none)";
    }

    ManualClock m_clock;
    std::shared_ptr<SessionStore> m_store = std::make_shared<SessionStore>(m_clock);
    std::shared_ptr<FakeRunner> m_runner = std::make_shared<FakeRunner>(m_clock);
    std::shared_ptr<FixedPanes> m_panes = std::make_shared<FixedPanes>();
    std::shared_ptr<DesktopTerminal> m_desktop = std::make_shared<DesktopTerminal>();
    InlineThreads m_threads;
    // Starts at cur-1's window, so the first probe answer names cur-1.
    std::optional<TerminalWindow> m_active = 0x10;
};

// A probe started inline has its answer taken on the following poll, so each check pairs two
// polls. Starts are spaced by the manual clock: 249 ms after the first start nothing runs, and at
// 250 ms the second one starts.
TEST_F(Poll, CurrentIdProbeRunsOnlyWhenWantedAndEvery250ms)
{
    auto poll = make();
    // With the tab hidden and no pending focus, no probe is wanted at all.
    poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(m_threads.started, 0) << "no pending focus and no Sessions tab; the desktop lists no sessions";

    auto outcome = poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(m_threads.started, 1);
    outcome = poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(poll.current_session_id(), "cur-1") << "the session whose terminal window is active";
    EXPECT_TRUE(outcome.redraw);
    EXPECT_EQ(m_threads.started, 1) << "not again within 250 ms";
    m_clock.advance(249ms);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(m_threads.started, 1);
    m_clock.advance(1ms);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(m_threads.started, 2);
    outcome = poll.poll_iterm(SessionsTab::Shown);
    EXPECT_FALSE(outcome.redraw) << "the same current id again changes nothing";
    EXPECT_TRUE(m_runner->calls().empty()) << "the probe runs no program";
}

// With the pending focus on "other" and window 0x10 active, the answer names cur-1, so the focus
// stays pending. Once 0x20 is active and 250 ms have passed, the next answer names "other", which
// yields the confirmed move and clears the pending id.
TEST_F(Poll, AnAnswerNamingThePendingFocusStartsTheMarkerMove)
{
    auto poll = make();
    poll.set_pending_focus_id("other");
    poll.poll_iterm(SessionsTab::Hidden);
    auto outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(poll.current_session_id(), "cur-1");
    EXPECT_EQ(outcome.focus_move, std::nullopt) << "another session only updates the current id";
    EXPECT_EQ(poll.pending_focus_id(), "other");

    m_active = 0x20;
    m_clock.advance(250ms);
    poll.poll_iterm(SessionsTab::Hidden);
    outcome = poll.poll_iterm(SessionsTab::Hidden);
    ASSERT_TRUE(outcome.focus_move);
    // The move's time equals the clock at the two polls that started and answered the probe, as
    // the clock does not move between them.
    EXPECT_EQ(*outcome.focus_move, (ConfirmedFocusMove { "other", "other", m_clock.mono_now(), 180ms }));
    EXPECT_EQ(poll.pending_focus_id(), std::nullopt);
    EXPECT_TRUE(outcome.redraw);
}

// A click on a session whose terminal never becomes the active window (a window manager that
// refuses, a terminal on another screen) must not leave a probe running every 250 ms for the
// rest of the agent's life.
TEST_F(Poll, AFocusNothingConfirmsIsGivenUpAndTheProbeStops)
{
    // 0x99 is no session's window, so no answer can ever name the pending session.
    m_active = 0x99;
    auto poll = make();
    poll.set_pending_focus_id("other");
    // Polls every 250 ms until focus_give_up has passed; the extra poll after the loop is the one
    // past the limit that ends the pending focus.
    for (auto waited = 0ms; waited < focus_give_up; waited += 250ms) {
        poll.poll_iterm(SessionsTab::Hidden);
        m_clock.advance(250ms);
    }
    poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(poll.pending_focus_id(), std::nullopt) << "given up " << focus_give_up.count() << " ms after the click";
    // Counted after the give-up, so the next 20 polls (5 s) must add no start.
    const int started = m_threads.started;
    for (int i = 0; i < 20; ++i) {
        m_clock.advance(250ms);
        poll.poll_iterm(SessionsTab::Hidden);
    }
    EXPECT_EQ(m_threads.started, started) << "no probe while nothing is pending and the Sessions tab is hidden";
}

TEST_F(Poll, ATerminalThatCannotBeFoundSaysSoOnTheCardAndEndsThePendingFocus)
{
    auto poll = make();
    poll.set_pending_focus_id("other");
    // A queued outcome is read on the poll itself, so one poll is enough here, unlike the probe
    // answers.
    m_desktop->outcomes->push({ "other", FocusOutcome::Kind::NotFound, std::nullopt });
    auto outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_TRUE(outcome.redraw);
    EXPECT_EQ(poll.pending_focus_id(), std::nullopt) << "the highlight box does not stay";
    EXPECT_EQ(status_text("other"), terminal_not_found_text);
    EXPECT_TRUE(m_store->is_dirty());

    // An Activated outcome for the same session removes the not-found note.
    m_desktop->outcomes->push({ "other", FocusOutcome::Kind::Activated, 0x20 });
    outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_TRUE(outcome.redraw);
    EXPECT_EQ(status_text("other"), "") << "found again: the note goes";

    // Gives cur-1 a status text of its own before its terminal is activated, to show that only the
    // not-found note is cleared.
    SessionList sessions = *m_store->all_sessions();
    for (SessionState& s : sessions) {
        if (s.id == "cur-1")
            s.status_text = "Streaming";
    }
    m_store->replace_sessions(sessions);
    m_desktop->outcomes->push({ "cur-1", FocusOutcome::Kind::Activated, 0x10 });
    poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(status_text("cur-1"), "Streaming") << "a notification's own status text stays";
}

// Sessions s0..s21 are created at 1000..1021, and s0, renamed "4", is the oldest. The pane list
// holds pane 5 as current and panes 4 and 5, which become string ids. With the 20 newest kept, "4"
// and s1 fall beyond them; "4" survives as a live pane and s1 is pruned.
TEST_F(Poll, HavrelTermListsItsPanesAndOnlyThoseArePruned)
{
    std::vector<SessionState> sessions;
    for (int i = 0; i < 22; ++i)
        sessions.push_back(session("s" + std::to_string(i), 1000 + i));
    sessions[0].id = "4"; // the oldest, beyond the 20 newest
    m_store->replace_sessions(sessions);
    m_panes->panes = TerminalPanes { 5, { 4, 5 } };
    auto poll = make("havrel-term");

    poll.poll_iterm(SessionsTab::Hidden);
    auto outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_TRUE(outcome.redraw);
    EXPECT_EQ(poll.live_session_ids(), (IdSet { "4", "5" }));
    EXPECT_EQ(keep_alive(), (IdSet { "4", "5" }));
    auto ids = with_store_fields(*m_store, [](StoreFields& f) {
        IdSet ids;
        for (const auto& [id, s] : f.sessions)
            ids.insert(id);
        return ids;
    });
    EXPECT_TRUE(ids.contains("4")) << "a live pane's session survives the prune";
    EXPECT_FALSE(ids.contains("s1")) << "the oldest session without a pane is pruned";
    EXPECT_TRUE(m_store->is_dirty());

    // The same members, reversed. take_for_save clears the dirty flag between the two polls, so
    // the last checks see only what the second poll wrote.
    m_panes->panes = TerminalPanes { 5, { 5, 4 } };
    m_clock.advance(1s);
    poll.poll_iterm(SessionsTab::Hidden);
    std::ignore = m_store->take_for_save();
    outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_FALSE(outcome.redraw) << "the same members in another order change nothing";
    EXPECT_FALSE(m_store->is_dirty());
}

// The iterm backend lists no sessions. No list probe runs, live ids stay unknown (nullopt rather
// than empty), and a keep_alive set written beforehand is left as it was.
TEST_F(Poll, TheDesktopListsNoSessionsSoNothingIsPruned)
{
    with_store_fields(*m_store, [](StoreFields& f) { f.keep_alive = { "X" }; });
    auto poll = make();
    for (int i = 0; i < 3; ++i) {
        poll.poll_iterm(SessionsTab::Hidden);
        m_clock.advance(1s);
    }
    EXPECT_EQ(poll.live_session_ids(), std::nullopt);
    EXPECT_EQ(keep_alive(), IdSet { "X" });
    EXPECT_FALSE(poll.list_probe_outstanding());
    EXPECT_EQ(m_threads.started, 0);
}

// havrel-term is read from the pane cache, with no thread and no program. Pane ids become text as
// they are, so -1 becomes "-1".
TEST_F(Poll, HavrelTermAnswersFromThePaneCacheWithoutThreads)
{
    auto poll = make("havrel-term");
    poll.poll_iterm(SessionsTab::Shown);
    auto outcome = poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(m_threads.started, 0);
    EXPECT_TRUE(m_runner->calls().empty());
    EXPECT_EQ(poll.current_session_id(), std::nullopt);
    EXPECT_EQ(poll.live_session_ids(), IdSet {});

    m_panes->panes = TerminalPanes { 5, { 4, 5, -1 } };
    m_clock.advance(1s);
    poll.poll_iterm(SessionsTab::Shown);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(poll.current_session_id(), "5");
    EXPECT_EQ(poll.live_session_ids(), (IdSet { "4", "5", "-1" }));
    EXPECT_EQ(keep_alive(), (IdSet { "4", "5", "-1" }));
    EXPECT_EQ(m_threads.started, 0);
}

// A starter that returns false never runs the probe. The first poll still marks it outstanding,
// and the next poll drops it so that a later poll can start it again.
TEST_F(Poll, AProbeThatEndsWithoutAnAnswerIsForgotten)
{
    TerminalPoll poll(m_clock, parts("iterm", [](std::function<void()>) { return false; }), m_store);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_TRUE(poll.current_probe_outstanding());
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_FALSE(poll.current_probe_outstanding()) << "otherwise the probe would never run again";
    EXPECT_FALSE(poll.list_probe_outstanding());
}

} // namespace
} // namespace havrel

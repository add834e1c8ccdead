// The AppleScript texts, osascript answers, poll_iterm's probes and the repository slug lookup.
#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>

#include "integration/terminal/iterm.h"
#include "session/store_fields.h"
#include "support/fake_runner.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::InlineThreads;
using testing::TempDir;

TEST(AppleScript, TextsAreExact)
{
    // The sizes are byte counts of the script texts. For example, the one-line activation text
    // below has 37 bytes: "tell" and a space make 5, "application" and a space make 17, "iTerm2"
    // in its quotes and a space make 26, "to" and a space make 29, and "activate" makes 37.
    EXPECT_EQ(current_session_script.size(), 158u);
    EXPECT_EQ(session_list_script.size(), 530u);
    EXPECT_EQ(activation_script.size(), 37u);
    // On any error the script returns an empty string instead of failing, so a missing window or
    // tab reaches the caller as an empty answer with exit status zero, not as an osascript
    // failure.
    EXPECT_EQ(current_session_script,
        "tell application \"iTerm2\"\n  try\n    return unique id of current session of current tab of current "
        "window as string\n  on error\n    return \"\"\n  end try\nend tell");
    EXPECT_EQ(activation_script, "tell application \"iTerm2\" to activate");
    // The list script gathers every session's unique id over all windows and tabs. It joins them
    // by setting AppleScript's text item delimiters to linefeed, then puts the old delimiters back
    // before returning, so the caller gets one id per line.
    EXPECT_EQ(session_list_script,
        "tell application \"iTerm2\"\n"
        "  try\n"
        "    set ids to {}\n"
        "    repeat with w in windows\n"
        "      repeat with t in tabs of w\n"
        "        repeat with s in sessions of t\n"
        "          copy (unique id of s as string) to end of ids\n"
        "        end repeat\n"
        "      end repeat\n"
        "    end repeat\n"
        "    set oldDelimiters to AppleScript's text item delimiters\n"
        "    set AppleScript's text item delimiters to linefeed\n"
        "    set joinedIds to ids as text\n"
        "    set AppleScript's text item delimiters to oldDelimiters\n"
        "    return joinedIds\n"
        "  on error\n"
        "    return \"\"\n"
        "  end try\n"
        "end tell");
}

// A session id is pasted between quotes inside the script text, so any character that could end
// the quote, the line or the statement must make select_script refuse the id instead of returning
// a script.
TEST(AppleScript, SelectScriptSplicesOnlySafeIds)
{
    // The id appears unchanged inside the quoted comparison. The script selects the window, then
    // the tab, then the session, and answers "found", or "not found" once every session has been
    // tried.
    EXPECT_EQ(select_script("8A1F-00B2"),
        "tell application \"iTerm2\"\n"
        "  repeat with w in windows\n"
        "    repeat with t in tabs of w\n"
        "      repeat with s in sessions of t\n"
        "        if (unique id of s as string) is \"8A1F-00B2\" then\n"
        "          select w\n"
        "          select t\n"
        "          select s\n"
        "          return \"found\"\n"
        "        end if\n"
        "      end repeat\n"
        "    end repeat\n"
        "  end repeat\n"
        "  return \"not found\"\n"
        "end tell");
    // Letters of both cases, digits, colon, underscore and dot are all accepted, as this id shows.
    EXPECT_TRUE(select_script("W0T0P0:AB_cd.9"));
    // Each of these is refused with nullopt: the empty id, a quote, a backslash, a newline, a
    // space, a non-ASCII letter and an ampersand.
    for (std::string_view id : { "", "a\"b", "a\\b", "a\nb", "a b", "\u00c9", "a&b" })
        EXPECT_EQ(select_script(id), std::nullopt) << "id '" << id << "' would change the script";
    // Length alone is enough to refuse an id: 129 characters, each accepted on its own, still give
    // nullopt.
    EXPECT_EQ(select_script(std::string(129, 'A')), std::nullopt);
}

// run_osascript gives the trimmed output on exit status zero. It gives nullopt on a nonzero status
// or when the program cannot be run at all.
TEST(RunOsascript, TrimsTheAnswerAndFailsOnError)
{
    FakeRunner runner;
    runner.on_run = [](const Command&) -> Result<ProcessResult> { return FakeRunner::exited(0, "\n AB\xff \u3000\n"); };
    EXPECT_EQ(run_osascript(runner, "x"), "AB\uFFFD") << "invalid UTF-8 replaced, Unicode space trimmed";
    // The script goes to the absolute osascript path as the single argument after -e, with a null
    // input so nothing is read from stdin.
    auto call = runner.calls().at(0);
    EXPECT_EQ(call.command.program, "/usr/bin/osascript");
    EXPECT_EQ(call.command.args, (std::vector<std::string> { "-e", "x" }));
    EXPECT_EQ(call.command.input.kind, ProcessInput::Kind::Null);
    // A nonzero exit gives nullopt even though the process wrote output.
    runner.on_run = [](const Command&) -> Result<ProcessResult> { return FakeRunner::exited(1, "out"); };
    EXPECT_EQ(run_osascript(runner, "x"), std::nullopt);
    // With no on_run handler the fake's run fails, which is the case of osascript not being found.
    runner.on_run = nullptr;
    EXPECT_EQ(run_osascript(runner, "x"), std::nullopt) << "osascript missing, as on Linux";
    // The script text "x" is expected to give nullopt through the real runner on whatever system
    // runs the tests, so the failure path is also checked without a fake.
    EXPECT_EQ(run_osascript(*system_program_runner(), "x"), std::nullopt) << "the real runner on this system";
}

TEST(ParseSessionList, OneUpperCasedIdPerLine)
{
    // Lines are split with CR and surrounding spaces trimmed and blank lines dropped, then
    // upper-cased into a set. "ab-1" and "AB-1" collapse into one entry, giving {"AB-1", "CD-2"}.
    EXPECT_EQ(parse_session_list("ab-1\r\n\n  cd-2 \nAB-1\n"), (IdSet { "AB-1", "CD-2" }));
    EXPECT_EQ(parse_session_list(""), IdSet {});
}

// The creation time and the last update are the same Unix time, so sessions made with rising
// created values are ordered oldest to newest.
SessionState session(std::string id, int64_t created)
{
    SessionState s;
    s.id = std::move(id);
    s.created_at = utc_from_unix(created);
    s.last_update = s.created_at;
    return s;
}

// Returns whatever the test stored. nullopt stands for no pane state having arrived yet.
class FixedPanes final : public TerminalPaneReader {
public:
    std::optional<TerminalPanes> panes;
    std::optional<TerminalPanes> terminal_panes() const override { return panes; }
};

// poll_iterm with probes that run inline: an answer is there on the next poll.
class Poll : public ::testing::Test {
protected:
    // The fake tells the two probes apart by the script after -e. The current-session answer gets
    // a trailing newline so trimming is exercised. Clearing either optional field makes that
    // probe's run fail.
    Poll()
    {
        // The lambda reads m_current and m_list at each call, so a test can change the answers
        // after make().
        m_runner->on_run = [this](const Command& command) -> Result<ProcessResult> {
            const std::string& script = command.args.at(1);
            if (script == current_session_script) {
                if (!m_current)
                    return make_error("No such file or directory");
                return FakeRunner::exited(0, *m_current + "\n");
            }
            if (!m_list)
                return make_error("No such file or directory");
            return FakeRunner::exited(0, *m_list);
        };
    }

    // Threads run inline, so a probe finishes inside the poll that started it and its answer is
    // taken up on the next poll. The backend name "havrel-term" makes the poll read the pane
    // reader instead of running osascript.
    ItermPoll make(std::string backend = "iterm")
    {
        TerminalParts parts { std::make_shared<TerminalBackend>([backend] { return backend; }), m_panes,
            std::make_shared<FocusRequest>(m_clock), m_runner, std::nullopt, m_threads.starter() };
        return ItermPoll(m_clock, parts, m_store);
    }

    // Counts the runner calls whose -e argument is exactly the given script.
    std::size_t scripts_run(std::string_view script) const
    {
        std::size_t n = 0;
        for (const auto& call : m_runner->calls())
            n += call.command.args.at(1) == script ? 1 : 0;
        return n;
    }

    // Reads the store's keep-alive set under the store's field access, as the poll writes it.
    IdSet keep_alive()
    {
        return with_store_fields(*m_store, [](StoreFields& fields) { return fields.keep_alive; });
    }

    ManualClock m_clock;
    std::shared_ptr<SessionStore> m_store = std::make_shared<SessionStore>(m_clock);
    std::shared_ptr<FakeRunner> m_runner = std::make_shared<FakeRunner>(m_clock);
    std::shared_ptr<FixedPanes> m_panes = std::make_shared<FixedPanes>();
    InlineThreads m_threads;
    // The default answers are "cur-1" for the current session and "A" and "B" for the list. Tests
    // change or reset these to change the next answers.
    std::optional<std::string> m_current = "cur-1";
    std::optional<std::string> m_list = "A\nB";
};

TEST_F(Poll, CurrentIdProbeRunsOnlyWhenWantedAndEvery250ms)
{
    auto poll = make();
    // With the tab hidden and no pending focus, only the list probe runs.
    poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(scripts_run(current_session_script), 0u) << "no pending focus and no Sessions tab";
    EXPECT_EQ(scripts_run(session_list_script), 1u) << "the list probe runs on the first poll";

    auto outcome = poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(scripts_run(current_session_script), 1u);
    outcome = poll.poll_iterm(SessionsTab::Shown);
    // The answer "cur-1" is stored upper-cased as "CUR-1", and the change asks for a redraw.
    EXPECT_EQ(poll.current_session_id(), "CUR-1") << "taken on the poll after the probe";
    EXPECT_TRUE(outcome.redraw);
    EXPECT_EQ(scripts_run(current_session_script), 1u) << "not again within 250 ms";
    // 249 ms after the last probe is still inside the interval. The next millisecond reaches 250
    // ms and the probe runs again.
    m_clock.advance(249ms);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(scripts_run(current_session_script), 1u);
    m_clock.advance(1ms);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(scripts_run(current_session_script), 2u);
    outcome = poll.poll_iterm(SessionsTab::Shown);
    // The second "CUR-1" answer equals the stored id, so no redraw is asked for.
    EXPECT_FALSE(outcome.redraw) << "the same current id again changes nothing";
}

TEST_F(Poll, AnAnswerNamingThePendingFocusStartsTheMarkerMove)
{
    auto poll = make();
    poll.set_pending_focus_id("OTHER");
    // The pending focus alone makes the current-session probe run, though the tab is hidden.
    poll.poll_iterm(SessionsTab::Hidden);
    auto outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(poll.current_session_id(), "CUR-1");
    EXPECT_EQ(outcome.focus_move, std::nullopt) << "another session only updates the current id";
    // An answer that names another session leaves the pending focus in place.
    EXPECT_EQ(poll.pending_focus_id(), "OTHER");

    poll.set_pending_focus_id("CUR-1");
    // Moving past the 250 ms interval lets the next poll probe again.
    m_clock.advance(250ms);
    poll.poll_iterm(SessionsTab::Hidden);
    outcome = poll.poll_iterm(SessionsTab::Hidden);
    ASSERT_TRUE(outcome.focus_move);
    // The move carries the pending id, the answered id, the clock's monotonic time and a fixed 180
    // ms, and taking it clears the pending focus.
    EXPECT_EQ(*outcome.focus_move, (ConfirmedFocusMove { "CUR-1", "CUR-1", m_clock.mono_now(), 180ms }));
    EXPECT_EQ(poll.pending_focus_id(), std::nullopt);
    EXPECT_TRUE(outcome.redraw);
}

TEST_F(Poll, AChangedIdListReplacesTheKeepAliveSetAndPrunesOnce)
{
    std::vector<SessionState> sessions;
    // Twenty-two sessions are created at Unix times 1000 to 1021, so s0 is the oldest and s21 the
    // newest.
    for (int i = 0; i < 22; ++i)
        sessions.push_back(session("s" + std::to_string(i), 1000 + i));
    sessions[0].id = "A"; // the oldest, beyond the 20 newest
    m_store->replace_sessions(sessions);
    auto poll = make();

    poll.poll_iterm(SessionsTab::Hidden);
    // The first poll starts the list probe. This second poll takes the answer {A, B} as the live
    // ids and the keep-alive set, and prunes the store.
    auto outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_TRUE(outcome.redraw);
    EXPECT_EQ(poll.live_session_ids(), (IdSet { "A", "B" }));
    EXPECT_EQ(keep_alive(), (IdSet { "A", "B" }));
    auto ids = with_store_fields(*m_store, [](StoreFields& f) {
        IdSet ids;
        for (const auto& [id, s] : f.sessions)
            ids.insert(id);
        return ids;
    });
    EXPECT_TRUE(ids.contains("A")) << "a live terminal's session survives the prune";
    // s0 (renamed A) and s1 fall outside the 20 newest, s2 to s21. A is kept only because it is in
    // the keep-alive set, and s1 has nothing to keep it.
    EXPECT_FALSE(ids.contains("s1")) << "the oldest session without a terminal is pruned";
    EXPECT_TRUE(m_store->is_dirty());

    // Lower case and another order parse to the same set {A, B}, because ids are upper-cased and a
    // set has no order.
    m_list = "b\na";
    m_clock.advance(1s);
    poll.poll_iterm(SessionsTab::Hidden);
    // take_for_save clears the dirty flag, so is_dirty afterwards shows only whether the second
    // answer wrote anything.
    std::ignore = m_store->take_for_save();
    outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_FALSE(outcome.redraw) << "the same members in another order change nothing";
    EXPECT_FALSE(m_store->is_dirty());
}

TEST_F(Poll, AFailedListProbeKeepsTheLiveSessions)
{
    auto poll = make();
    poll.poll_iterm(SessionsTab::Hidden);
    poll.poll_iterm(SessionsTab::Hidden);
    ASSERT_EQ(keep_alive(), (IdSet { "A", "B" }));

    // A failed run, unlike an empty answer, leaves both the live ids and the keep-alive set as
    // they were.
    m_list.reset(); // osascript fails for a moment
    m_clock.advance(1s);
    poll.poll_iterm(SessionsTab::Hidden);
    auto outcome = poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_FALSE(outcome.redraw);
    EXPECT_EQ(poll.live_session_ids(), (IdSet { "A", "B" }));
    EXPECT_EQ(keep_alive(), (IdSet { "A", "B" })) << "a failed probe must not empty the keep-alive set";
    EXPECT_FALSE(poll.list_probe_outstanding()) << "the next probe can start";

    // An empty output with exit status zero is an answer with no ids, so it replaces the set with
    // an empty one.
    m_list = "";
    m_clock.advance(1s);
    poll.poll_iterm(SessionsTab::Hidden);
    poll.poll_iterm(SessionsTab::Hidden);
    EXPECT_EQ(keep_alive(), IdSet {}) << "an answered empty list is taken like any other";
}

// The system runner is used here. Where osascript cannot answer, both probes fail, so the live ids
// stay unknown and the keep-alive set written beforehand is left alone.
TEST_F(Poll, WithoutOsascriptNothingIsPruned)
{
    auto parts = TerminalParts { std::make_shared<TerminalBackend>([] { return std::string("iterm"); }), m_panes,
        std::make_shared<FocusRequest>(m_clock), system_program_runner(), std::nullopt, m_threads.starter() };
    ItermPoll real(m_clock, parts, m_store);
    with_store_fields(*m_store, [](StoreFields& f) { f.keep_alive = { "X" }; });
    real.poll_iterm(SessionsTab::Shown);
    auto outcome = real.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(real.live_session_ids(), std::nullopt);
    EXPECT_EQ(keep_alive(), IdSet { "X" });
    EXPECT_EQ(real.current_session_id(), std::nullopt);
    EXPECT_TRUE(outcome.redraw) << "no current session and no pending focus";
}

TEST_F(Poll, HavrelTermAnswersFromThePaneCacheWithoutThreads)
{
    auto poll = make("havrel-term");
    poll.poll_iterm(SessionsTab::Shown);
    auto outcome = poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(m_threads.started, 0);
    EXPECT_TRUE(m_runner->calls().empty());
    EXPECT_EQ(poll.current_session_id(), std::nullopt);
    // Without pane state there is no current id, and the live set is empty rather than unknown.
    EXPECT_EQ(poll.live_session_ids(), IdSet {});

    // Focused pane 5 and panes 4, 5 and -1 become the ids "5" and {"4", "5", "-1"}, written in
    // decimal with the sign kept.
    m_panes->panes = TerminalPanes { 5, { 4, 5, -1 } };
    m_clock.advance(1s);
    poll.poll_iterm(SessionsTab::Shown);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_EQ(poll.current_session_id(), "5");
    EXPECT_EQ(poll.live_session_ids(), (IdSet { "4", "5", "-1" }));
    EXPECT_EQ(keep_alive(), (IdSet { "4", "5", "-1" }));
    EXPECT_EQ(m_threads.started, 0);
}

TEST_F(Poll, AProbeThatEndsWithoutAnAnswerIsForgotten)
{
    // This starter refuses every thread, so a probe is marked outstanding but its body never runs.
    TerminalParts parts { std::make_shared<TerminalBackend>([] { return std::string("iterm"); }), m_panes,
        std::make_shared<FocusRequest>(m_clock), m_runner, std::nullopt, [](std::function<void()>) { return false; } };
    ItermPoll poll(m_clock, parts, m_store);
    poll.poll_iterm(SessionsTab::Shown);
    EXPECT_TRUE(poll.current_probe_outstanding());
    poll.poll_iterm(SessionsTab::Shown);
    // The next poll clears probes whose thread never started, so a later interval can start them
    // again.
    EXPECT_FALSE(poll.current_probe_outstanding()) << "otherwise the probe would never run again";
    EXPECT_FALSE(poll.list_probe_outstanding());
}

TEST(RepoSlug, FromRemoteTexts)
{
    // A slug is the last two segments of the path part with ".git" removed, so "a/b/c/d.git" gives
    // "c/d". An empty segment ("a//b", "a:/b") or too little text ("a", ":a", ".git", "") gives
    // nullopt, while "a:b" is kept whole.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        { "a:b/c.git", "b/c" },
        { "a/b/c", "b/c" },
        { "a/b/c/d.git", "c/d" },
        { "a:b", "a:b" },
        { "a//b", std::nullopt },
        { "a", std::nullopt },
        { ":a", std::nullopt },
        { ".git", std::nullopt },
        { "", std::nullopt },
        { "git@github.com:owner/repo.git", "owner/repo" },
        { "https://github.com/owner/repo", "owner/repo" },
        { "a:/b", std::nullopt },
    };
    for (const auto& [remote, slug] : cases)
        EXPECT_EQ(repo_slug_from_remote(remote), slug) << "remote '" << remote << "'";
}

// A lookup that was made and found no slug.
const std::optional<std::optional<std::string>> failed_lookup { std::in_place, std::nullopt };

class RepoLookup : public ::testing::Test {
protected:
    // git runs directly through run_process, with stderr captured for the failure message. A
    // failed ASSERT returns only from this helper, so the test then goes on with a missing
    // repository.
    void git(const fs::path& dir, std::vector<std::string> args)
    {
        Command command;
        command.program = "git";
        command.args = { "-C", dir.string() };
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.error_output = ProcessOutput::capture();
        auto result = run_process(command);
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result.value().status.success()) << result.value().err;
    }

    TempDir m_dir;
    RepoSlugCache m_cache;
};

TEST_F(RepoLookup, RealRepositories)
{
    auto with_origin = m_dir.path() / "with-origin";
    auto without = m_dir.path() / "without";
    auto plain = m_dir.path() / "plain";
    fs::create_directories(with_origin);
    fs::create_directories(without);
    fs::create_directories(plain);
    git(with_origin, { "init", "-q" });
    git(with_origin, { "remote", "add", "origin", "git@example.com:owner/repo.git" });
    git(without, { "init", "-q" });

    auto runner = system_program_runner();
    // Each lookup runs git in the folder and records the outcome. plain is not a repository, so
    // its git call fails and a failed lookup is recorded.
    resolve_repo_slug(m_cache, *runner, with_origin.string());
    resolve_repo_slug(m_cache, *runner, without.string());
    resolve_repo_slug(m_cache, *runner, plain.string());
    EXPECT_EQ(m_cache.slug(with_origin.string()), std::optional<std::optional<std::string>>("owner/repo"));
    EXPECT_EQ(m_cache.slug(without.string()), failed_lookup) << "no origin remote records a failed lookup";
    EXPECT_EQ(m_cache.slug(plain.string()), failed_lookup);
    // A folder never passed to resolve_repo_slug has no cache entry at all.
    EXPECT_EQ(m_cache.slug("/never"), std::nullopt);

    // The remote changes after the first lookup, and the cached "owner/repo" must still be
    // returned.
    git(with_origin, { "remote", "set-url", "origin", "https://example.com/other/name" });
    resolve_repo_slug(m_cache, *runner, with_origin.string());
    EXPECT_EQ(m_cache.slug(with_origin.string()), std::optional<std::optional<std::string>>("owner/repo"))
        << "a known folder is not looked up again";
}

TEST_F(RepoLookup, TheFolderCannotReadAsAnOption)
{
    FakeRunner runner;
    // A folder that starts with a dash goes to git as "./-c", so it cannot be read as an option.
    resolve_repo_slug(m_cache, runner, "-c");
    resolve_repo_slug(m_cache, runner, "");
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u) << "an empty folder does nothing";
    EXPECT_EQ(calls[0].command.program, "git") << "git is found over absolute PATH entries, not through env";
    EXPECT_EQ(calls[0].command.args, (std::vector<std::string> { "-C", "./-c", "remote", "get-url", "origin" }));
    // The fake has no on_run, so git's run fails and the failure is cached under the folder as
    // given, not under "./-c".
    EXPECT_EQ(m_cache.slug("-c"), failed_lookup);
}

} // namespace
} // namespace havrel

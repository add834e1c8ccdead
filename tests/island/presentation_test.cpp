// Which sessions the island shows and how it names them: visibility, notification choice,
// grouping, labels, text cutting and number labels.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "island/presentation.h"
#include "island_support.h"

namespace havrel {
namespace {

using testing::fixed_clock;
using testing::session;
using testing::StubTextSource;

// Reduces refs to their ids, in order, so the results compare with plain string lists.
std::vector<std::string> ids(const SessionRefs& refs)
{
    std::vector<std::string> out;
    for (const SessionState* s : refs)
        out.push_back(s->id);
    return out;
}

TEST(Visibility, BusyWaitingUnreadAndLiveSessionsShowIdleReadOnesDoNot)
{
    struct Case {
        const char* name;
        SessionPhase phase;
        bool unread;
        bool live;
        bool visible;
    };
    const Case cases[] = {
        { "idle, read, not live", SessionPhase::idle(), false, false, false },
        { "idle and unread", SessionPhase::idle(), true, false, true },
        { "idle and live", SessionPhase::idle(), false, true, true },
        { "processing", SessionPhase::processing(), false, false, true },
        { "compacting", SessionPhase::compacting(), false, false, true },
        { "waiting for input", SessionPhase::waiting_for_input(), false, false, true },
        { "waiting for approval", testing::approval("Bash"), false, false, true },
        { "ended, even unread and live", SessionPhase::ended(), true, true, false },
    };
    // Each case is checked with and without the live set holding "a". A null pointer stands for no
    // live sessions.
    for (const Case& c : cases) {
        SessionState s = session("a", c.phase);
        s.is_unread = c.unread;
        const SessionList list { s };
        const IdSet live { "a" };
        EXPECT_EQ(visible_sessions(list, c.live ? &live : nullptr).size(), c.visible ? 1u : 0u) << c.name;
        // The third argument caps how many sessions come back, and a cap of 0 returns none.
        EXPECT_EQ(visible_sessions(list, c.live ? &live : nullptr, 0).size(), 0u) << c.name << ": a limit of 0";
    }
}

TEST(Visibility, NotificationsAreUnreadOrWaitingAndNeverEnded)
{
    SessionState unread = session("unread", SessionPhase::idle());
    unread.is_unread = true;
    SessionState ended = session("ended", SessionPhase::ended());
    ended.is_unread = true;
    const SessionList list { session("busy", SessionPhase::processing()), unread,
        session("input", SessionPhase::waiting_for_input()), ended, session("ask", testing::approval("Edit")) };
    // Unread and waiting sessions keep list order. The busy one is left out, and so is the ended
    // one, even though it is unread.
    EXPECT_EQ(ids(notification_sessions(list)), (std::vector<std::string> { "unread", "input", "ask" }));
}

TEST(CurrentNotification, LatestUpdateWinsAndATieGoesToTheLaterInSnapshotOrder)
{
    SessionState a = session("a", SessionPhase::waiting_for_input());
    SessionState b = session("b", SessionPhase::waiting_for_input());
    SessionState c = session("c", SessionPhase::waiting_for_input());
    // c is 1 ns older than a and b, which leaves those two tied for the newest.
    c.last_update -= std::chrono::nanoseconds(1);
    EXPECT_EQ(current_notification(SessionList { a, b, c })->id, "b") << "a and b tie; b comes later";
    b.last_update -= std::chrono::seconds(1);
    // Once b is a second older, a is newest, still 1 ns ahead of c.
    EXPECT_EQ(current_notification(SessionList { a, b, c })->id, "a");
    // With no notification the result is nullptr.
    EXPECT_EQ(current_notification(SessionList { session("busy", SessionPhase::processing()) }), nullptr);
}

TEST(MiniCard, ShowsTheFirstWaitingApprovalInSnapshotOrderOverANewerNotification)
{
    // Allow and Deny answer the first session waiting for approval in snapshot order: the card
    // must show that one, however recent another notification is.
    SessionState newer = session("newer", SessionPhase::waiting_for_input());
    newer.last_update += std::chrono::minutes(5);
    SessionState first_ask = session("first", testing::approval("Bash"), 1);
    SessionState second_ask = session("second", testing::approval("Edit"), 2);
    second_ask.last_update += std::chrono::minutes(1);
    // The third argument of session gives the order of 1 and 2. Recency does not decide between
    // the two requests: "second" is updated later but is not chosen.
    const IslandSessions sessions = testing::snapshot({ second_ask, newer, first_ask });
    // The waiting-for-input session is five minutes newer than every other, so it is the current
    // notification.
    EXPECT_EQ(current_notification(sessions.list())->id, "newer");
    EXPECT_EQ(first_awaiting_approval(sessions.list())->id, "first");
    EXPECT_EQ(mini_card_session(sessions.list())->id, "first");

    const IslandSessions no_ask = testing::snapshot({ newer });
    // Without a request, the card falls back to current_notification.
    EXPECT_EQ(mini_card_session(no_ask.list())->id, "newer") << "without a request the current notification";
}

TEST(ProjectLabel, SubtitleBeforeTheDotElseTheFolderFirstSegmentTrimmed)
{
    struct Case {
        std::string subtitle;
        std::string cwd;
        std::string label;
    };
    // The subtitle part before " · " is used, then its first path segment with any leading '/' or
    // '\\' separators skipped, then trimmed. An empty subtitle falls back to the cwd's last
    // folder, and "/" or an empty cwd gives "".
    const Case cases[] = {
        { "api/server · main", "/x", "api" },
        { "", "/work/app/", "app" },
        { "", "/", "" },
        { "/tools\\ · dev", "/x", "tools" },
        { "  /tools", "/x", "" }, // white space is trimmed last, after the first segment
        { "\\\\web\\site", "/x", "web" },
        { " spaced name · br", "/x", "spaced name" },
        { "", "", "" },
    };
    for (const Case& c : cases) {
        SessionState s = session("a", SessionPhase::idle(), 0, c.subtitle);
        s.cwd = c.cwd;
        EXPECT_EQ(project_label(s), c.label) << "subtitle '" << c.subtitle << "', cwd '" << c.cwd << "'";
    }
}

TEST(Paths, TildeIsAPlainBytePrefixAndTheLastComponentMustBeANamedOne)
{
    EXPECT_EQ(tilde_path("/Users/ann/x", "/Users/ann"), "~/x");
    // The home prefix is matched as bytes, so "/Users/anna" also starts with "/Users/ann".
    EXPECT_EQ(tilde_path("/Users/anna/x", "/Users/ann"), "~a/x") << "a byte prefix, not a folder prefix";
    EXPECT_EQ(tilde_path("/srv/x", "/Users/ann"), "/srv/x");
    EXPECT_EQ(tilde_path("/Users/ann/x", ""), "/Users/ann/x") << "no home folder known";
    EXPECT_EQ(tilde_path("", "/Users/ann"), "");

    EXPECT_EQ(last_path_component("/work/app"), "app");
    EXPECT_EQ(last_path_component("/work/app/"), "app");
    // A trailing "/" or "/." is dropped.
    EXPECT_EQ(last_path_component("/work/app/."), "app");
    // The root stays "/", and a path ending in ".." is returned whole rather than resolved.
    EXPECT_EQ(last_path_component("/"), "/");
    EXPECT_EQ(last_path_component("/work/.."), "/work/..");
    EXPECT_EQ(last_path_component("rel"), "rel");
    // Invalid bytes are replaced rather than passed through.
    EXPECT_EQ(last_path_component("/w/caf\xff"), "caf\xEF\xBF\xBD") << "invalid UTF-8 replaced";
}

TEST(Grouping, GroupsKeepTheOrderOfTheirFirstSessionAndDisplayOrderFollowsThem)
{
    const IslandSessions sessions = testing::snapshot({
        session("a1", SessionPhase::processing(), 1, "api · main"),
        session("w1", SessionPhase::processing(), 2, "web"),
        session("a2", SessionPhase::processing(), 3, "api/server"),
        session("n1", SessionPhase::processing(), 4, "/"),
        session("w2", SessionPhase::processing(), 5, "web · fix"),
    });
    const SessionRefs visible = visible_sessions(sessions.list(), nullptr);
    const std::vector<ProjectGroup> groups = group_sessions_by_project(visible);
    // The labels come from the subtitles: "api · main" and "api/server" give "api", and "/" gives
    // the empty label.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].label, "api");
    EXPECT_EQ(ids(groups[0].sessions), (std::vector<std::string> { "a1", "a2" }));
    EXPECT_EQ(groups[1].label, "web");
    EXPECT_EQ(groups[2].label, "") << "an empty label is a group of its own";
    // Grouped, each group lists its sessions together, and the groups keep the order of their
    // first sessions.
    EXPECT_EQ(ids(collect_display_sessions(sessions.list(), nullptr, true)),
        (std::vector<std::string> { "a1", "a2", "w1", "w2", "n1" }));
    // Ungrouped, the display keeps snapshot order.
    EXPECT_EQ(ids(collect_display_sessions(sessions.list(), nullptr, false)),
        (std::vector<std::string> { "a1", "w1", "a2", "n1", "w2" }));
}

TEST(FocusMoves, ContainSessionsOfEitherEndThroughFrozenMoves)
{
    FocusMove inner { { FocusMarker::Focused { "deep" } }, { FocusMarker::Target { "mid" } }, {}, {} };
    // The from end is a frozen marker holding a whole earlier move. The search looks through both
    // ends of that move as well as this move's own.
    FocusMove move { { FocusMarker::Frozen { std::make_shared<const FocusMove>(inner), {} } },
        { FocusMarker::Target { "to" } }, {}, {} };
    EXPECT_TRUE(focus_move_contains(move, "to"));
    EXPECT_TRUE(focus_move_contains(move, "deep"));
    EXPECT_TRUE(focus_move_contains(move, "mid"));
    EXPECT_FALSE(focus_move_contains(move, "other"));
    // An empty id does not match ends that name no session.
    EXPECT_FALSE(focus_move_contains(FocusMove {}, "")) << "ends without a session contain nothing";
}

TEST(Labels, PhaseWordsAndTitles)
{
    EXPECT_EQ(phase_label(SessionPhase::processing()), "working");
    EXPECT_EQ(phase_label(testing::approval("Bash")), "approve Bash");
    EXPECT_EQ(phase_title(testing::approval("Bash")), "Approve Bash");
    // phase_label gives lower-case words ("working", "approve Bash"). phase_title gives the
    // capitalised form for every phase.
    EXPECT_EQ(phase_title(SessionPhase::waiting_for_input()), "Waiting");
    EXPECT_EQ(phase_title(SessionPhase::compacting()), "Compacting");
    EXPECT_EQ(phase_title(SessionPhase::processing()), "Working");
    EXPECT_EQ(phase_title(SessionPhase::idle()), "Idle");
    EXPECT_EQ(phase_title(SessionPhase::ended()), "Ended");
}

TEST(TextCutting, FitTextTrimsCutsByCharactersAndEllipsises)
{
    // The stub measures 6 pt per character at 10 pt; the ellipsis is one character.
    StubTextSource text;
    struct Case {
        const char* value;
        std::optional<std::string_view> ellipsis;
        float max_width;
        const char* want;
    };
    // Text is trimmed first. At 30 pt, five 6 pt characters fit, so four are kept and the ellipsis
    // takes the fifth place. When even the ellipsis barely fits, or 0 pt is left, the ellipsis
    // alone remains. Without an ellipsis at least one character is kept, even in 2 pt. Each
    // accented letter counts as one character, not as its UTF-8 bytes.
    const Case cases[] = {
        { "  fits  ", "…", 24, "fits" },
        { "abcdefgh", "…", 30, "abcd…" },
        { "abcdefgh", "…", 6, "…" },
        { "abcdefgh", "…", 0, "…" },
        { "abcdefgh", std::nullopt, 30, "abcde" },
        { "abcdefgh", std::nullopt, 2, "a" },
        { "äöüßéèêë", "…", 30, "äöüß…" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_text(text, c.value, false, c.ellipsis, 10, c.max_width), c.want)
            << c.value << " in " << c.max_width;

    EXPECT_EQ(truncate_with_ellipsis("abcdef", 4), "abc…");
    EXPECT_EQ(truncate_with_ellipsis("abcd", 4), "abcd");
    // The limit counts characters and includes the ellipsis: 4 gives three letters and "…".
    EXPECT_EQ(truncate_with_ellipsis("äöüßé", 4), "äöü…") << "counted in characters";
}

// A notice's reason is read whole: wrapped, never cut. Long paths break after a '/'.
TEST(TextWrapping, EveryCharacterIsKeptAndEachLineFits)
{
    // 6 pt per character at 10 pt.
    StubTextSource text;
    struct Case {
        const char* value;
        int chars; // the width in characters
        std::vector<std::string> want;
    };
    // Lines break at spaces, or after a '/' inside a long path. A word longer than a line is split
    // at the width, as is a path whose only '/' comes too early. An empty text gives no lines, and
    // a zero width puts one character on each line.
    const Case cases[] = {
        { "  fits  ", 10, { "fits" } },
        { "", 10, {} },
        { "Sessions are not saved: No space left on device", 24,
            { "Sessions are not saved:", "No space left on device" } },
        { "off: /home/ann/.havrel/run belongs to another user", 10,
            { "off:", "/home/ann/", ".havrel/", "run", "belongs to", "another", "user" } },
        { "abcdefghijklmnop qr", 10, { "abcdefghij", "klmnop qr" } },
        { "a/bcdefghijklmn", 10, { "a/bcdefghi", "jklmn" } }, // the '/' too early to break after
        { "ééééééééééé", 10, { "éééééééééé", "é" } },
        { "abc", 0, { "a", "b", "c" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The stub measures 6 pt per character at 10 pt, so the width is counted in characters.
        const float max_width = float(c.chars) * 6;
        const std::vector<std::string> lines = wrap_text(text, c.value, FontWeight::SemiBold, 10, max_width);
        EXPECT_EQ(lines, c.want);
        std::string joined;
        for (const std::string& line : lines) {
            // At width 0 no line can fit, so the width check only runs for positive widths.
            if (c.chars > 0) {
                EXPECT_LE(StubTextSource::width_of(line, 10, 0), max_width) << line;
            }
            joined += line;
        }
        std::string whole(c.value);
        // Spaces are removed from both sides because wrapping drops the spaces where it breaks.
        // All other characters must survive, in order.
        std::erase(whole, ' ');
        std::erase(joined, ' ');
        EXPECT_EQ(joined, whole) << "nothing is cut away";
    }
}

TEST(TextCutting, AMiddleCutKeepsTheEndAndCutsBetweenWordsOrPathParts)
{
    // 6 pt per character at 10 pt.
    StubTextSource text;
    struct Case {
        const char* value;
        float max_width;
        const char* want;
    };
    // 150 pt holds 25 characters, so "echo hello…/escalated.txt" keeps the start and the end. The
    // cut falls at a space or a path part. With no boundary, "abcd…vwxyz" gives the end the odd
    // extra character. A text that already has a "…" is kept whole when it fits; otherwise it is
    // cut again around that mark, so only one ellipsis remains.
    const Case cases[] = {
        { "  make  ", 60, "make" },
        { "echo hello > /tmp/rc.s6Xk2Q/outside/escalated.txt", 150, "echo hello…/escalated.txt" },
        { "echo hello > /tmp/rc.s6Xk2Q/outside/escalated.txt", 240, "echo hello >…/outside/escalated.txt" },
        { "npm run build -- --watch=false", 150, "npm run…-- --watch=false" },
        { "abcdefghijklmnopqrstuvwxyz", 60, "abcd…vwxyz" },
        { "abcdefgh", 6, "…" },
        // A text cut before keeps its one mark: whole when it fits, else cut again around it.
        { "abc…xyz", 60, "abc…xyz" },
        { "abcdefghijklmnop…0123", 90, "abcdefghij…0123" },
        { "ab…cdefghijklmnopqrstu", 90, "ab…jklmnopqrstu" },
    };
    for (const Case& c : cases) {
        const std::string fitted = fit_text_middle(text, c.value, FontWeight::Regular, 10, c.max_width);
        EXPECT_EQ(fitted, c.want) << c.value << " in " << c.max_width;
        // Whatever the case, the result never exceeds the width.
        EXPECT_LE(StubTextSource::width_of(fitted, 10, 0), c.max_width) << c.value;
    }
}

TEST(TextCutting, ASessionLabelKeepsWhatTellsSessionsApart)
{
    // 6 pt per character at 10 pt.
    StubTextSource text;
    struct Case {
        const char* label;
        float max_width;
        const char* want;
    };
    // A path label keeps its last folders behind "…/": 120 pt holds 20 characters, and
    // "…/acme/shop-alpha" uses 17. At 60 pt even "…/rc.s6Ab12" is too wide, and the label is cut
    // in the middle. A label with " · " keeps the branch tail when that fits; otherwise it keeps
    // the front. A plain name is cut in the middle.
    const Case cases[] = {
        { "~/projects/alpha", 120, "~/projects/alpha" },
        { "~/src/github.com/acme/shop-alpha", 120, "…/acme/shop-alpha" },
        { "~/src/github.com/acme/shop-alpha", 180, "…/github.com/acme/shop-alpha" },
        { "/tmp/rc.s6Ab12", 72, "…/rc.s6Ab12" },
        { "/tmp/rc.s6Ab12", 60, "/tmp…6Ab12" },
        { "shop-backend/api · feature/login", 150, "…/api · feature/login" },
        { "terminal-kit · feature/pane-bells", 120, "terminal-kit · feat…" },
        { "a-very-long-repository-name", 90, "a-very…ory-name" },
    };
    for (const Case& c : cases) {
        const std::string fitted = fit_session_label(text, c.label, FontWeight::Medium, 10, c.max_width);
        EXPECT_EQ(fitted, c.want) << c.label << " in " << c.max_width;
        EXPECT_LE(StubTextSource::width_of(fitted, 10, 0), c.max_width) << c.label;
    }
}

TEST(NumberLabels, CountsTokensAndDates)
{
    // Values below 1000 show whole. Above that, one decimal with K, M or B. Rounding can move a
    // value to the next unit: 999,950 gives "1.0M", while 999,949 gives "999.9K".
    const std::pair<std::uint64_t, const char*> counts[] = {
        { 0, "0" },
        { 999, "999" },
        { 1500, "1.5K" },
        { 999'949, "999.9K" },
        { 999'950, "1.0M" },
        { 2'345'678, "2.3M" },
        { 999'960'000, "1.0B" },
        { 4'000'000'000, "4.0B" },
    };
    for (const auto& [n, want] : counts)
        EXPECT_EQ(compact_count(n), want) << n;

    // Tokens below 1000 show whole. K values show no decimal, and M and B show one. 999.6 rounds
    // up to "1K tok", and 999,600 to "1.0M tok".
    const std::pair<double, const char*> tokens[] = {
        { 512.0, "512 tok" },
        { 999.6, "1K tok" },
        { 12'400.0, "12K tok" },
        { 999'600.0, "1.0M tok" },
        { 2'500'000.0, "2.5M tok" },
        { 999'990'000.0, "1.0B tok" },
        { 1.25e9, "1.2B tok" },
    };
    for (const auto& [x, want] : tokens)
        EXPECT_EQ(token_count_label(x), want) << x;

    // A full YYYY-MM-DD date becomes MM/DD, and any other shape is returned unchanged.
    EXPECT_EQ(short_date("2025-01-15"), "01/15");
    EXPECT_EQ(short_date("2025-01"), "2025-01");
    EXPECT_EQ(short_date("a-b-c-d"), "a-b-c-d");
}

} // namespace
} // namespace havrel

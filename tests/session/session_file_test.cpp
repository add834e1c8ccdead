// sessions.json: byte-exact round trip, load rules, the saver's ordering, and
// atomicity under SIGKILL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "session/session_file.h"
#include "session/store_fields.h"
#include "session_file_support.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace havrel::session_file_testing;

std::string golden_text()
{
    // HAVREL_TEST_DATA_DIR is supplied by the build. If the fixture cannot be read the text is
    // empty, which the golden test asserts against before using it.
    return read_text(fs::path(HAVREL_TEST_DATA_DIR) / "sessions" / "golden.json");
}

UtcTime at(std::string_view text)
{
    // A bad time is reported as a test failure but still yields a default UtcTime, so one bad
    // literal does not abort the caller mid-check.
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(UtcTime {});
}

// This returns the first record with this id, or nullptr when none has it.
const SessionState* find_id(const SessionList& list, std::string_view id)
{
    for (const auto& s : list) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

TEST_F(SessionFileTest, GoldenFileRoundTripsByteForByte)
{
    std::string golden = golden_text();
    ASSERT_FALSE(golden.empty());
    // write_file places the text at the path that load_sessions reads, inside the throwaway HOME.
    write_file(golden);

    SessionStore store;
    load_sessions(store);
    // The golden file has seven records, and all of them must pass the load's dropping rules: ids,
    // duplicate agent ids, unread limits.
    ASSERT_EQ(store.all_sessions()->size(), 7u) << "every golden record must survive the load clean-up";
    EXPECT_FALSE(store.is_dirty()) << "a load must not schedule a save";

    // Spot checks that the reader really read what the writer then writes.
    const SessionList& list = *store.all_sessions();
    const PermissionContext* ctx = list[0].phase.approval();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->summary, "rm -rf build && cmake -B build");
    EXPECT_TRUE(ctx->resolvable);
    // The 123456789 ns part shows created_at keeps full nanosecond precision through the reader,
    // not just seconds or milliseconds.
    EXPECT_EQ(list[0].created_at, at("2025-03-01T09:00:00Z") + std::chrono::nanoseconds(123456789));
    ASSERT_NE(list[1].phase.approval(), nullptr);
    EXPECT_FALSE(list[1].phase.approval()->summary);
    EXPECT_FALSE(list[1].phase.approval()->resolvable);
    // A tab, a newline and a control byte in the excerpt must read back raw, so the writer must
    // escape them the same way to reproduce the file.
    EXPECT_EQ(list[3].excerpt, "line one\nline\ttwo \x01 end");
    // Record 6's createdAt comes back as the epoch. That matches a record with no createdAt, and
    // the order puts it last.
    EXPECT_EQ(list[6].created_at, unix_epoch());

    // save_store marks the store changed and runs the quit path's save, so this compares the
    // complete rewritten file with the fixture.
    EXPECT_EQ(save_store(store), golden) << "load then save must reproduce the file exactly";
    EXPECT_EQ(mode_of(file()), 0600u) << "the session file holds private paths";
    EXPECT_EQ(mode_of(m_home.state_dir()), 0700u);
}

TEST_F(SessionFileTest, SavedOrderIsSnapshotOrderWhateverTheFileOrder)
{
    // The golden file is parsed, then reversed and rotated by three. That yields an order unlike
    // the golden one, which the load must not carry into the save.
    auto golden = parse_sessions(golden_text());
    ASSERT_TRUE(golden) << golden.error();
    SessionList shuffled = golden.value();
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
    write_file(serialize_sessions(shuffled));

    SessionStore store;
    load_sessions(store);
    EXPECT_EQ(save_store(store), golden_text()) << "the written order is createdAt newest first, then id bytes";
}

TEST_F(SessionFileTest, EmptyListIsWrittenAsTwoCharacters)
{
    EXPECT_EQ(serialize_sessions({}), "[]");
    SessionStore store;
    // A new store has no sessions, but save_store marks it changed, so the saver still writes an
    // empty list rather than nothing.
    EXPECT_EQ(save_store(store), "[]");
}

TEST_F(SessionFileTest, PhaseWithoutContextHasNoCtxKey)
{
    SessionState s = make_session("a", unix_epoch(), unix_epoch());
    s.phase = SessionPhase::waiting_for_input();
    std::string text = serialize_sessions({ s });
    // The search text pins the writer's layout: two-space indent per level, with the phase object
    // four spaces in and its members six.
    EXPECT_NE(text.find("    \"phase\": {\n      \"kind\": \"waitingForInput\"\n    },\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ctx"), std::string::npos);
    EXPECT_EQ(text.find("lastTool"), std::string::npos) << "absent optional fields are not written";
}

// What identifies a session's terminal survives a restart of the agent in the file, in the
// file's camelCase, after the members an older reader knows; a value the reader cannot use
// costs the session nothing else.
TEST_F(SessionFileTest, TheSessionsTerminalIsKeptAndABadOneIsDropped)
{
    SessionState s = make_session("a", unix_epoch(), unix_epoch());
    // Only some TerminalFacts members are filled, to check that unset ones are left out while each
    // set one appears under its camelCase key.
    s.terminal = TerminalFacts { .window_id = 4194310,
        .ancestors = { 812, 790 },
        .ancestor_starts = { 4711, 99 },
        .boot_id = "b0",
        .tmux_socket = "/tmp/tmux-0/default",
        .tmux_pane = "%3",
        .gnome_terminal_screen = "/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",
        .gnome_terminal_service = ":1.2" };
    const std::string text = serialize_sessions({ s });
    EXPECT_NE(text.find("\"terminal\": {\n      \"windowId\": 4194310,\n      \"ancestors\": [\n"), std::string::npos)
        << text;
    for (const char* key :
        { "ancestorStarts", "bootId", "tmuxSocket", "tmuxPane", "gnomeTerminalScreen", "gnomeTerminalService" })
        EXPECT_NE(text.find(std::string("\"") + key + "\": "), std::string::npos) << key;
    // The terminal member sits after isUnread, which is the last member the test checks for before
    // it.
    EXPECT_GT(text.find("\"terminal\""), text.find("\"isUnread\"")) << "the new member comes last";
    auto back = parse_sessions(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back.value().size(), 1u);
    EXPECT_EQ(back.value()[0].terminal, s.terminal);

    write_file(text);
    SessionStore store;
    load_sessions(store);
    ASSERT_EQ(store.all_sessions()->size(), 1u);
    EXPECT_EQ(store.all_sessions()->front().terminal, s.terminal) << "a restarted agent knows the terminal";

    // The record ends with "terminal": so each bad value below is appended and the object closed
    // with "}]". Only the terminal varies from case to case.
    const std::string record = R"({"id":"b","cwd":"/w","phase":{"kind":"idle"},"lastUpdate":"2025-03-01T08:00:00Z",)"
                               R"("statusText":"kept","terminal":)";
    // One byte over max_terminal_text_bytes, the same text limit the hook socket applies.
    const std::string long_text(max_terminal_text_bytes + 1, '/');
    // Each bad terminal must still let the file load. The record keeps its statusText, and only
    // the terminal is dropped. This includes null and an empty object, which carry no usable fact.
    for (const std::string& bad : std::vector<std::string> { R"("xterm")", R"({"windowId":-1})",
             R"({"ancestors":[1,2],"ancestorStarts":[1]})", R"({"windowId":1,"windowId":2})", "null", "{}",
             // A window or a bus name rests on the ancestors' start times and the boot: alone,
             // or on ancestors without them, it may be any program's.
             R"({"windowId":1})", R"({"windowId":1,"ancestors":[1,2]})",
             R"({"windowId":1,"ancestors":[1,2],"ancestorStarts":[5,6]})",
             R"({"gnomeTerminalScreen":"/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",)"
             R"("gnomeTerminalService":":1.2","ancestors":[3]})",
             // Each text at most max_terminal_text_bytes, as on the hook socket.
             R"({"tmuxSocket":")" + long_text + R"(","tmuxPane":"%1"})",
             R"({"kittyListenOn":"unix:)" + long_text + R"("})", R"({"weztermSocket":")" + long_text + R"("})",
             R"({"bootId":")" + long_text + R"("})" }) {
        auto loaded = parse_sessions("[" + record + bad + "}]");
        ASSERT_TRUE(loaded) << bad << ": " << loaded.error();
        ASSERT_EQ(loaded.value().size(), 1u);
        EXPECT_FALSE(loaded.value()[0].terminal) << bad;
        EXPECT_EQ(loaded.value()[0].status_text, "kept") << bad;
    }

    // What the reader can use of a partial record stays: the tmux pane without the ancestors,
    // the ancestors without the window they do not come with.
    auto partial = parse_sessions(
        "[" + record + R"({"windowId":1,"ancestors":[1,2],"tmuxSocket":"/tmp/tmux-0/default","tmuxPane":"%1"}}])");
    ASSERT_TRUE(partial) << partial.error();
    ASSERT_TRUE(partial.value()[0].terminal);
    // The partial record keeps tmuxSocket and tmuxPane. windowId and the ancestors are dropped
    // because no ancestorStarts or bootId came with them.
    EXPECT_EQ(
        *partial.value()[0].terminal, (TerminalFacts { .tmux_socket = "/tmp/tmux-0/default", .tmux_pane = "%1" }));
}

// One load case: the file's text and either the check of the loaded list or
// nullptr when the whole file must be refused.
struct LoadCase {
    const char* name;
    std::string text;
    // A null check marks a case whose file must be refused whole. LoadRules then expects the store
    // untouched instead of calling it.
    std::function<void(const SessionList&)> check;
};

std::string record(std::string_view id, std::string_view fields)
{
    // Every record gets an idle phase, cwd "/w" and both times at 2025-01-01. Passing a key
    // already here in `fields`, such as cwd, produces a duplicate key.
    std::string r = "{\"id\": \"" + std::string(id)
        + "\", \"cwd\": \"/w\", \"phase\": {\"kind\": \"idle\"}, "
          "\"lastUpdate\": \"2025-01-01T00:00:00Z\", \"createdAt\": \"2025-01-01T00:00:00Z\"";
    if (!fields.empty())
        r += ", " + std::string(fields);
    return r + "}";
}

// A record with its own phase and lastUpdate; the other keys as in record().
std::string record_with(
    std::string_view id, std::string_view phase, std::string_view last_update, std::string_view extra = "")
{
    std::string r = "{\"id\": \"" + std::string(id) + "\", \"cwd\": \"/w\", \"phase\": " + std::string(phase)
        + ", \"lastUpdate\": \"" + std::string(last_update) + "\", \"createdAt\": \"2025-01-01T00:00:00Z\"";
    if (!extra.empty())
        r += ", " + std::string(extra);
    return r + "}";
}

std::vector<LoadCase> load_cases()
{
    std::vector<LoadCase> cases;
    // White space around the array is allowed.
    cases.push_back({ "empty array", " \n[]\n ", [](const SessionList& l) { EXPECT_TRUE(l.empty()); } });
    // Phase kinds are matched exactly. "sleeping" and "Processing", a case variant, fall back to
    // idle instead of refusing the file. A null ctx on a phase that needs none is accepted.
    cases.push_back({ "kinds: unknown words and idle read as idle",
        "[" + record_with("a", R"({"kind": "idle"})", "2025-01-01T00:00:01Z") + ","
            + record_with("b", R"({"kind": "sleeping"})", "2025-01-01T00:00:02Z") + ","
            + record_with("c", R"({"kind": "Processing"})", "2025-01-01T00:00:03Z") + ","
            + record_with("d", R"({"kind": "compacting"})", "2025-01-01T00:00:04Z") + ","
            + record_with("e", R"({"kind": "ended"})", "2025-01-01T00:00:05Z") + ","
            + record_with("f", R"({"kind": "processing", "ctx": null})", "2025-01-01T00:00:06Z") + "]",
        [](const SessionList& l) {
            ASSERT_EQ(l.size(), 6u);
            EXPECT_EQ(find_id(l, "a")->phase.kind(), PhaseKind::Idle);
            EXPECT_EQ(find_id(l, "b")->phase.kind(), PhaseKind::Idle);
            EXPECT_EQ(find_id(l, "c")->phase.kind(), PhaseKind::Idle) << "kind words are exact";
            EXPECT_EQ(find_id(l, "d")->phase.kind(), PhaseKind::Compacting);
            EXPECT_EQ(find_id(l, "e")->phase.kind(), PhaseKind::Ended);
            EXPECT_EQ(find_id(l, "f")->phase.kind(), PhaseKind::Processing);
        } });
    // A record in waitingForApproval without its context refuses the whole file. The valid "ok"
    // record before it does not save the rest.
    cases.push_back({ "waitingForApproval without ctx refuses the whole file",
        "[" + record("ok", "") + "," + record_with("x", R"({"kind": "waitingForApproval"})", "2025-01-01T00:00:00Z")
            + "]",
        nullptr });
    cases.push_back({ "waitingForApproval with ctx null refuses the whole file",
        "[" + record_with("x", R"({"kind": "waitingForApproval", "ctx": null})", "2025-01-01T00:00:00Z") + "]",
        nullptr });
    cases.push_back({ "ctx resolvable defaults to false, summary null is none",
        "["
            + record_with("x",
                R"({"kind": "waitingForApproval", "ctx": {"toolUseId": "t", "toolName": "Bash", "summary": null}})",
                "2025-01-01T00:00:00Z")
            + "]",
        [](const SessionList& l) {
            ASSERT_EQ(l.size(), 1u);
            const PermissionContext* ctx = l[0].phase.approval();
            ASSERT_NE(ctx, nullptr);
            EXPECT_FALSE(ctx->resolvable);
            EXPECT_FALSE(ctx->summary);
        } });
    // The "old" record has a later lastUpdate but no createdAt. Its createdAt becomes the epoch,
    // so it sorts after "new" in the newest-first order.
    cases.push_back({ "missing createdAt is the epoch and sorts last",
        R"([{"id": "old", "cwd": "", "phase": {"kind": "idle"}, "lastUpdate": "2025-01-02T00:00:00Z"},)"
            + record("new", "") + "]",
        [](const SessionList& l) {
            EXPECT_EQ(ids_of(l), (std::vector<std::string> { "new", "old" }));
            EXPECT_EQ(l[1].created_at, unix_epoch());
            EXPECT_EQ(l[1].subtitle, "") << "absent defaulted strings are empty";
            EXPECT_FALSE(l[1].is_unread);
        } });
    // 10:15:30.25 at +02:00 is 08:15:30.250 UTC, and 00:30 at -01:30 is 02:00 UTC. The writer then
    // uses Z and three fraction digits.
    cases.push_back({ "an offset converts to UTC",
        "["
            + record_with("a", R"({"kind": "idle"})", "2025-03-01T10:15:30.25+02:00",
                R"("attentionAt": "2025-03-01T00:30:00-01:30")")
            + "]",
        [](const SessionList& l) {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].last_update, at("2025-03-01T08:15:30.250Z"));
            EXPECT_EQ(l[0].attention_at, at("2025-03-01T02:00:00Z"));
            EXPECT_NE(serialize_sessions(l).find("\"lastUpdate\": \"2025-03-01T08:15:30.250Z\""), std::string::npos)
                << "times are written back in UTC with Z";
        } });
    // "older" and "newer" both name Claude id c1. "newer" wins with its later lastUpdate (00:00:09
    // against 00:00:00). The record whose own id is c1 stays. Both survivors share a createdAt, so
    // id bytes order them: "c1" before "newer".
    cases.push_back({ "duplicate Claude ids keep the later lastUpdate",
        "[" + record_with("older", R"({"kind": "idle"})", "2025-01-01T00:00:00Z", R"("claudeSessionId": "c1")") + ","
            + record_with("newer", R"({"kind": "idle"})", "2025-01-01T00:00:09Z", R"("claudeSessionId": "c1")") + ","
            + record_with("c1", R"({"kind": "idle"})", "2025-01-01T00:00:05Z") + "]",
        [](const SessionList& l) {
            EXPECT_EQ(ids_of(l), (std::vector<std::string> { "c1", "newer" }))
                << "a session under the agent id itself stays; only records naming a claimed agent id go";
        } });
    // The codexSessionId "c2" is already taken by the record whose id is c2, so the "pane" record
    // goes.
    cases.push_back({ "a record's agent id claimed by an earlier id drops it",
        "[" + record_with("c2", R"({"kind": "idle"})", "2025-01-01T00:00:09Z") + ","
            + record_with("pane", R"({"kind": "idle"})", "2025-01-01T00:00:01Z", R"("codexSessionId": "c2")") + "]",
        [](const SessionList& l) { EXPECT_EQ(ids_of(l), (std::vector<std::string> { "c2" })); } });
    // The id-less record is dropped even though it is unread and waiting for input.
    cases.push_back({ "a record without an id is dropped",
        "[" + record_with("", R"({"kind": "waitingForInput"})", "2025-01-01T00:00:09Z", R"("isUnread": true)") + ","
            + record("a", "") + "]",
        [](const SessionList& l) { EXPECT_EQ(ids_of(l), (std::vector<std::string> { "a" })); } });
    // u0 to u5 have lastUpdate seconds 0 to 5. Only the four newest, u2 to u5, keep isUnread. The
    // single-digit time format holds only while i stays below 10.
    cases.push_back({ "six unread keep the four most recently updated",
        [] {
            std::string text = "[";
            for (int i = 0; i < 6; ++i) {
                text += (i ? "," : "")
                    + record_with("u" + std::to_string(i), R"({"kind": "waitingForInput"})",
                        "2025-01-01T00:00:0" + std::to_string(i) + "Z", R"("isUnread": true)");
            }
            return text + "]";
        }(),
        [](const SessionList& l) {
            ASSERT_EQ(l.size(), 6u);
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(find_id(l, "u" + std::to_string(i))->is_unread, i >= 2)
                    << "u" << i << ": the oldest two lose their unread mark";
            }
        } });
    // Null is accepted for optional keys and means the value is absent. For defaulted keys like
    // subtitle, null refuses the file.
    cases.push_back({ "null for optional keys means none",
        "[" + record("n", R"("lastTool": null, "attentionAt": null, "claudeSessionId": null, "codexSessionId": null)")
            + "]",
        [](const SessionList& l) {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_FALSE(l[0].last_tool);
            EXPECT_FALSE(l[0].attention_at);
            EXPECT_FALSE(l[0].claude_session_id);
            EXPECT_FALSE(l[0].codex_session_id);
        } });
    // The unknown keys sit in the record, the phase and the ctx. The ctx's known resolvable value
    // must still be read past them.
    cases.push_back({ "unknown keys are ignored at every level",
        "["
            + record_with("k",
                R"({"kind": "waitingForApproval", "extra": 1, "ctx": {"toolUseId": "t", "toolName": "n", "resolvable": true, "more": [1]}})",
                "2025-01-01T00:00:00Z", R"("future": {"a": null})")
            + "]",
        [](const SessionList& l) {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_TRUE(l[0].phase.approval() && l[0].phase.approval()->resolvable);
        } });
    // Files refused as a whole.
    cases.push_back({ "truncated mid-object", "[" + record("a", "") + ", {\"id\": \"b\", \"cwd\": \"/", nullptr });
    // record() already writes cwd, so passing cwd again gives the record a duplicate key.
    cases.push_back({ "known key given twice", "[" + record("a", R"("cwd": "/other")") + "]", nullptr });
    cases.push_back({ "nested known key given twice",
        "[" + record_with("a", R"({"kind": "idle", "kind": "ended"})", "2025-01-01T00:00:00Z") + "]", nullptr });
    // subtitle is a defaulted key: it may be missing, but null for it refuses the file, unlike the
    // optional keys above.
    cases.push_back({ "null for a defaulted key", "[" + record("a", R"("subtitle": null)") + "]", nullptr });
    // A missing createdAt reads as the epoch, but an explicit null for it refuses the file.
    cases.push_back({ "createdAt null",
        R"([{"id": "a", "cwd": "", "phase": {"kind": "idle"}, "lastUpdate": "2025-01-01T00:00:00Z", "createdAt": null}])",
        nullptr });
    cases.push_back({ "missing lastUpdate", R"([{"id": "a", "cwd": "", "phase": {"kind": "idle"}}])", nullptr });
    cases.push_back(
        { "bad date-time", "[" + record_with("a", R"({"kind": "idle"})", "2025-13-01T00:00:00Z") + "]", nullptr });
    cases.push_back({ "wrong type", "[" + record("a", R"("isUnread": "yes")") + "]", nullptr });
    cases.push_back({ "text after the array", "[] x", nullptr });
    cases.push_back({ "an object, not an array", "{}", nullptr });
    cases.push_back({ "an element that is not an object", "[" + record("a", "") + ", 1]", nullptr });
    return cases;
}

TEST_F(SessionFileTest, LoadRules)
{
    // The sentinel's time is chosen away from all case times, so it cannot be mistaken for a
    // loaded record.
    UtcTime t0 = at("2024-06-01T00:00:00Z");
    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(c.name);
        write_file(c.text);
        SessionStore store;
        SessionState sentinel = make_session("sentinel", t0, t0);
        store.replace_sessions({ sentinel });
        // generation() is captured so a refused load can be shown to have left the store without
        // even a no-op replacement.
        uint64_t generation = store.generation();

        load_sessions(store);
        if (!c.check) {
            EXPECT_EQ(ids_of(*store.all_sessions()), std::vector<std::string> { "sentinel" })
                << "an invalid file must leave the store untouched";
            EXPECT_EQ(store.generation(), generation);
            continue;
        }
        EXPECT_EQ(find_id(*store.all_sessions(), "sentinel"), nullptr) << "a valid file replaces the sessions";
        // A successful load fills the store without marking it changed, so it does not schedule a
        // save of what was just read.
        EXPECT_FALSE(store.is_dirty());
        c.check(*store.all_sessions());
    }
}

TEST_F(SessionFileTest, TruncatedFileIsOverwrittenByTheNextSave)
{
    std::string golden = golden_text();
    // Half of the golden text is invalid JSON, so the load leaves the new store empty. The next
    // save must still replace the cut file.
    write_file(golden.substr(0, golden.size() / 2));
    SessionStore store;
    load_sessions(store);
    EXPECT_TRUE(store.all_sessions()->empty());
    store.replace_sessions({ make_session("fresh", unix_epoch(), unix_epoch()) });
    auto saved = parse_sessions(save_store(store));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(ids_of(saved.value()), std::vector<std::string> { "fresh" });
}

TEST_F(SessionFileTest, MissingFileLeavesStoreUntouched)
{
    SessionStore store;
    store.replace_sessions({ make_session("kept", unix_epoch(), unix_epoch()) });
    load_sessions(store);
    EXPECT_EQ(ids_of(*store.all_sessions()), std::vector<std::string> { "kept" });
}

// --- The saver -----------------------------------------------------------

TEST_F(SessionSaverTest, NewestHandOffWins)
{
    // The first write blocks inside before_write until m_release opens. That lets the next two
    // hand-offs queue while it is in flight.
    hold_first_write();
    m_saver.save_in_background(one_list("first"));
    ASSERT_TRUE(arrives(m_entered.future));
    m_saver.save_in_background(one_list("second"));
    m_saver.save_in_background(one_list("third"));
    m_release.open();
    m_saver.wait_for_idle();

    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "third" });
    // Two writes happen: the held "first" and the newest pending "third". "second" was replaced
    // before a write took it.
    EXPECT_EQ(m_writes.load(), 2) << "the replaced hand-off is never written";
    EXPECT_FALSE(m_store.is_dirty());
}

TEST_F(SessionSaverTest, FailedSaveMarksTheStoreChangedAgain)
{
    // A directory at the file's path makes the final rename fail, which stands in for any failed
    // write.
    fs::create_directories(file()); // a folder where the file should go: the rename fails
    m_store.replace_sessions(one_list("a"));
    m_store.mark_changed();
    // Advancing by session_save_delay after the mark makes the change due, so hand_off_if_due
    // hands it to the worker.
    m_clock.advance(session_save_delay);
    ASSERT_TRUE(m_saver.hand_off_if_due(DemoMode::Off));
    m_saver.wait_for_idle();
    EXPECT_TRUE(m_store.is_dirty()) << "a failed background save must be retried by a later pass";
    // On failure the store is marked changed again at the current monotonic time. The retry is
    // thus treated as a fresh change and waits the full delay.
    EXPECT_EQ(m_store.change_time(), m_clock.mono_now());

    fs::remove(file());
    EXPECT_FALSE(m_saver.hand_off_if_due(DemoMode::Off)) << "the retry waits for the delay like any change";
    m_clock.advance(session_save_delay);
    ASSERT_TRUE(m_saver.hand_off_if_due(DemoMode::Off));
    m_saver.wait_for_idle();
    EXPECT_FALSE(m_store.is_dirty());
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "a" });
    // Only the saved file may remain, so the failed attempt must have removed its temporary file.
    for (const auto& entry : fs::directory_iterator(m_home.state_dir()))
        EXPECT_EQ(entry.path().filename(), "sessions.json") << "a failed write leaves no temporary file";
}

TEST_F(SessionSaverTest, FailedFinalSaveMarksTheStoreChangedAgain)
{
    fs::create_directories(file());
    m_store.replace_sessions(one_list("a"));
    m_store.mark_changed();
    m_saver.persist_sessions_if_dirty(DemoMode::Off);
    EXPECT_TRUE(m_store.is_dirty());
}

TEST_F(SessionSaverTest, RemoveFileWaitsForTheWriteInFlightAndDropsThePending)
{
    write_file("[]");
    hold_first_write();
    m_saver.save_in_background(one_list("in-flight"));
    ASSERT_TRUE(arrives(m_entered.future));
    m_saver.save_in_background(one_list("pending"));

    // remove_file runs on its own thread because it blocks until the held write ends. The on_wait
    // hook opens m_waiting once it is waiting.
    std::thread clear([this] { m_saver.remove_file(); });
    EXPECT_TRUE(arrives(m_waiting.future)) << "remove_file must wait for the write in flight";
    m_release.open();
    clear.join();
    m_saver.wait_for_idle();

    EXPECT_FALSE(fs::exists(file())) << "a save started before the clear must not bring the sessions back";
    // Only the in-flight write ran. The pending "pending" hand-off was dropped, so it cannot
    // recreate the file after the removal.
    EXPECT_EQ(m_writes.load(), 1) << "the pending hand-off was retired by the clear";

    m_saver.save_in_background(one_list("after"));
    m_saver.wait_for_idle();
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "after" }) << "saves after the clear go on";
}

TEST_F(SessionSaverTest, HandOffWaitsForQuietAndSkipsDemoMode)
{
    m_store.replace_sessions(one_list("a"));
    m_store.mark_changed();
    // Changes are marked 500 ms apart. The delay counts from the second mark: 749 ms after it is
    // too early, and one more millisecond makes the save due.
    m_clock.advance(500ms);
    m_store.mark_changed();
    m_clock.advance(749ms);
    EXPECT_FALSE(m_saver.hand_off_if_due(DemoMode::Off)) << "750 ms count from the last change";
    m_clock.advance(1ms);
    EXPECT_FALSE(m_saver.hand_off_if_due(DemoMode::On)) << "demo mode saves nothing";
    EXPECT_TRUE(m_store.is_dirty());
    // Two marks produce one hand-off, which takes the changed mark, so the very next call finds
    // nothing due.
    EXPECT_TRUE(m_saver.hand_off_if_due(DemoMode::Off));
    EXPECT_FALSE(m_saver.hand_off_if_due(DemoMode::Off)) << "one save for two changes";
    m_saver.wait_for_idle();
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "a" });
}

TEST_F(SessionSaverTest, SteadyChangesAreSavedWithinTheBound)
{
    // Two events a second for eight seconds, the tick every 100 ms: the 750 ms of
    // quiet never come, yet every change is on disk within the bound.
    constexpr auto tick = 100ms;
    // There is one change every 500 ms and a tick every 100 ms. 80 ticks give 16 changes, each
    // restarting the quiet time before it elapses.
    constexpr auto event_period = 500ms;
    const MonoTime start = m_clock.mono_now();
    std::vector<std::pair<std::string, MonoTime>> unsaved; // id, when the change was made
    int hand_offs = 0;
    for (auto elapsed = 0ms; elapsed < 8s; elapsed += tick) {
        if (elapsed % event_period == 0ms) {
            std::string id = "s" + std::to_string(elapsed.count());
            // The fields are edited directly, then the snapshots rebuilt and the change marked
            // with the clock's time. This is the same step a hook event would take, so each change
            // resets the quiet timer.
            with_store_fields(m_store, [&](StoreFields& f) {
                f.sessions.insert_or_assign(id, make_session(id, unix_epoch(), unix_epoch()));
                rebuild_snapshots(f);
                mark_changed(f, m_clock.mono_now());
            });
            unsaved.emplace_back(id, m_clock.mono_now());
        }
        if (m_saver.hand_off_if_due(DemoMode::Off)) {
            ++hand_offs;
            m_saver.wait_for_idle();
            auto saved = saved_ids(file());
            std::erase_if(unsaved,
                [&](const auto& change) { return std::find(saved.begin(), saved.end(), change.first) != saved.end(); });
        }
        // Every change must reach the file within session_save_max_delay. The one tick of slack
        // covers a change made just after a tick.
        for (const auto& [id, made] : unsaved)
            ASSERT_LT(m_clock.mono_now() - made, session_save_max_delay + tick)
                << id << " is still not saved after " << (m_clock.mono_now() - start) / 1ms << " ms of events";
        m_clock.advance(tick);
    }
    // Over 8 s, three to five saves show the bound is forcing periodic saves, not one save per
    // event.
    EXPECT_GE(hand_offs, 3) << "one save per bound, not one per event";
    EXPECT_LE(hand_offs, 5);
}

TEST_F(SessionSaverTest, FinalSave)
{
    m_saver.persist_sessions_if_dirty(DemoMode::Off);
    // The store was never marked changed, so the final save writes nothing and creates no file.
    EXPECT_FALSE(fs::exists(file())) << "a clean store writes nothing";

    write_file(serialize_sessions(one_list("user")));
    m_store.replace_sessions(one_list("demo"));
    m_store.mark_changed();
    // In demo mode the final save leaves the user's file as it was and keeps the store's changed
    // mark.
    m_saver.persist_sessions_if_dirty(DemoMode::On);
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "user" }) << "the user's sessions survive a demo";

    // Because demo mode kept the mark, the same store is now written.
    m_saver.persist_sessions_if_dirty(DemoMode::Off);
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "demo" });
    EXPECT_FALSE(m_store.is_dirty());
}

TEST_F(SessionSaverTest, FinalSaveRightAfterAHandOffLosesNothing)
{
    hold_first_write();
    m_saver.save_in_background(one_list("older"));
    ASSERT_TRUE(arrives(m_entered.future));
    m_saver.save_in_background(one_list("handed-off")); // the store is clean: the tick took the mark
    // The quit's final save must wait for the held write, then make sure the last handed-off list
    // is what lands on disk, even though the store is already clean.
    std::thread quit([this] { m_saver.persist_sessions_if_dirty(DemoMode::Off); });
    EXPECT_TRUE(arrives(m_waiting.future)) << "the final save waits for the write in flight";
    m_release.open();
    quit.join();
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "handed-off" })
        << "the last hand-off is on disk when the final save returns";
}

// --- Atomicity under SIGKILL ---------------------------------------------

constexpr int kill_test_list_max = 20;

// Generation g: 1 + g % 20 sessions s0, s1, ..., each naming g in its excerpt.
SessionList generation_list(long g)
{
    SessionList list;
    // The list size cycles from 1 to 20 with g: generation 23 holds 4 sessions. A file's size then
    // shows which generation it came from.
    int n = 1 + static_cast<int>(g % kill_test_list_max);
    for (int k = 0; k < n; ++k) {
        // createdAt falls as k rises, so the newest-first order writes s0, s1, … in index order,
        // which check_whole expects.
        SessionState s = make_session("s" + std::to_string(k), utc_from_unix(2'000'000'000 - k), utc_from_unix(g));
        s.excerpt = "generation " + std::to_string(g);
        // A 200-character cwd makes each record long, so a write covers more bytes and a kill
        // lands inside one more often.
        s.cwd = "/Users/dev/" + std::string(200, 'p');
        list.push_back(std::move(s));
    }
    return list;
}

// The child: an agent that saves a new list as fast as it can, through the quit
// path's synchronous write. Never returns.
[[noreturn]] void saving_child(long first_generation)
{
    // The 20 s deadline ends a child the parent failed to kill.
    auto deadline = std::chrono::steady_clock::now() + 20s; // the parent kills long before
    SessionStore store;
    SessionSaver saver(store);
    for (long g = first_generation; std::chrono::steady_clock::now() < deadline; ++g) {
        store.replace_sessions(generation_list(g));
        store.mark_changed();
        saver.persist_sessions_if_dirty(DemoMode::Off);
    }
    // _exit ends the forked child without running the parent's inherited atexit handlers or static
    // destructors, gtest's included.
    _exit(0);
}

// The generation held by a whole file, or -1 after a failure was reported.
long check_whole(const std::string& text)
{
    auto list = parse_sessions(text);
    EXPECT_TRUE(list) << "sessions.json must always parse: " << list.error();
    // After a failed parse, list.value() must not be read, so the function returns here with -1.
    if (!list || list.value().empty()) {
        ADD_FAILURE() << "sessions.json holds no list";
        return -1;
    }
    const SessionList& l = list.value();
    std::string excerpt = l[0].excerpt;
    // The excerpt is "generation N", and the number after the first space is the generation.
    long g = std::stol(excerpt.substr(excerpt.find(' ') + 1));
    // The record count must equal the one generation_list gives for that g, so a file mixing two
    // saves fails here.
    EXPECT_EQ(static_cast<int>(l.size()), 1 + static_cast<int>(g % kill_test_list_max))
        << "the file holds one complete list";
    for (std::size_t k = 0; k < l.size(); ++k) {
        EXPECT_EQ(l[k].id, "s" + std::to_string(k));
        EXPECT_EQ(l[k].excerpt, excerpt) << "every record comes from the same save";
    }
    return g;
}

int temp_files_in(const fs::path& dir)
{
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Counts only the saver's temporary files, whose names start "sessions.json.tmp.".
        if (entry.path().filename().string().starts_with("sessions.json.tmp."))
            ++n;
    }
    return n;
}

TEST_F(SessionFileTest, KilledWriterNeverLeavesAPartialFile)
{
    // Generation 0 is written first so the file exists before any child is killed, and each check
    // has a whole list to read.
    ASSERT_TRUE(write_sessions_file(generation_list(0)));
    // Kill points are random within a window that tunes itself to this disk's
    // write cost: it widens while kills land before the first write of a child
    // and narrows once children get through, so kills keep hitting writes.
    std::mt19937 random(12345);
    double window_us = 2000;
    std::set<long> generations { 0 };
    long last_generation = 0;
    // About 2 s of kills, longer on a slow (sanitized, loaded) machine until the
    // children have written a few lists, never past the hard bound.
    auto start = std::chrono::steady_clock::now();
    auto end = start + 2s;
    auto hard_end = start + 30s;
    int kills = 0;
    auto go_on = [&] {
        auto now = std::chrono::steady_clock::now();
        // Kills go on for at least 2 s, and past that until more than five distinct generations
        // are seen, but never past 30 s.
        return now < hard_end && (now < end || generations.size() <= 5u);
    };
    for (; go_on() && kills < 2000; ++kills) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Each child starts at its own multiple of 100000, so the generations one child writes
        // differ from those of every earlier child.
        if (pid == 0)
            saving_child(100'000L * (kills + 1));
        // A random kill point, not a synchronisation: any moment must be safe.
        std::uniform_real_distribution<double> delay_us(0, window_us);
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        long g = check_whole(read_text(file()));
        // FAIL returns from the test, so no further children are forked after a bad file.
        if (g < 0 || HasFailure())
            FAIL() << "after kill " << kills;
        generations.insert(g);
        // If the generation did not change, the child was killed before writing, so the window
        // grows by half (2000 µs to 3000). A new generation shrinks it by a fifth (2000 to 1600).
        // It is kept between 100 µs and 200 ms.
        window_us = std::clamp(g == last_generation ? window_us * 1.5 : window_us * 0.8, 100.0, 200'000.0);
        last_generation = g;
        EXPECT_LE(temp_files_in(m_home.state_dir()), 1) << "only the last killed write may leave its temporary file";
    }
    // More than five distinct generations shows children really did complete saves between kills,
    // not only get killed before writing.
    EXPECT_GT(generations.size(), 5u) << "the children must really have written between kills";
    RecordProperty("kills", kills);
    RecordProperty("generations", static_cast<int>(generations.size()));
}

} // namespace
} // namespace havrel

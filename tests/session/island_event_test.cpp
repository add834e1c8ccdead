// Tests of the hook event's wire reader, id case rule and writer.
#include <string>

#include <gtest/gtest.h>

#include "session/island_event.h"

namespace havrel {
namespace {

struct RejectCase {
    const char* why;
    std::string bytes;
    const char* error_part; // a part of the error text, or "" when any error will do
};

// Each case must be refused by parse_island_event. The case's `why` is printed on failure so the
// broken rule is named, not just the bytes.
TEST(IslandEventParse, RefusesMalformedMessages)
{
    // The cases cover several kinds of refusal. Some are field rules: missing, null, wrong type,
    // and a key given twice, even an unknown one. The rest check that the bytes hold exactly one
    // whole JSON object of valid UTF-8 with nothing after it.
    const RejectCase cases[] = {
        { "session_id is required", R"({"status":"idle"})", "missing field `session_id`" },
        { "status is required", R"({"session_id":"s"})", "missing field `status`" },
        { "null does not stand in for a required field", R"({"session_id":"s","status":null})", "status" },
        { "a required field must be a string", R"({"session_id":7,"status":"idle"})", "session_id" },
        { "an optional field of the wrong type is an error, not absent",
            R"({"session_id":"s","status":"idle","tool":1})", "tool" },
        { "approval_resolvable is a boolean, not a word",
            R"({"session_id":"s","status":"idle","approval_resolvable":"false"})", "approval_resolvable" },
        { "a known key given twice", R"({"session_id":"s","status":"idle","status":"ended"})", "duplicate field" },
        { "an unknown key given twice is refused as well", R"({"session_id":"s","status":"idle","x":1,"x":2})",
            "duplicate field `x`" },
        { "text after the object", R"({"session_id":"s","status":"idle"} x)", "" },
        { "a second value after the object", R"({"session_id":"s","status":"idle"}{})", "" },
        { "an unfinished object", R"({"session_id":"s","status":"idle")", "" },
        { "nothing at all", "", "" },
        { "white space only", " \n", "" },
        { "the event is an object", R"(["s","idle"])", "" },
        { "invalid UTF-8 inside a text", "{\"session_id\":\"s\xff\",\"status\":\"idle\"}", "" },
    };
    for (const auto& c : cases) {
        auto event = parse_island_event(c.bytes);
        // ASSERT stops the whole test at the first accepted case, so the remaining cases are not
        // run after it.
        ASSERT_FALSE(event.ok()) << c.why;
        // std::string::find with an empty needle returns 0, never npos, so an empty error_part
        // lets any error text pass.
        EXPECT_NE(event.error().find(c.error_part), std::string::npos) << c.why << ": error was " << event.error();
    }
}

TEST(IslandEventParse, ReadsEveryFieldAndIgnoresTheRest)
{
    // The input has leading and trailing white space, fields in scrambled order, and an unknown
    // key. That key's nested value holds an array, an object and a null, and the reader must skip
    // all of it.
    auto event = parse_island_event(
        " {\"cwd\":\"/w\",\"status\":\"waiting_for_approval\",\"session_id\":\"S\",\"tool_use_id\":\"T\","
        "\"subtitle\":\"repo · main\",\"claude_session_id\":\"C\",\"codex_session_id\":\"X\",\"tool\":\"Bash\","
        "\"tool_summary\":\"ls\",\"excerpt\":\"e\",\"approval_resolvable\":false,"
        "\"unknown\":{\"nested\":[1,{\"k\":null}]}} \t\r\n");
    ASSERT_TRUE(event.ok()) << event.error();
    // The aggregate order is session_id, status, tool_use_id, subtitle, claude_session_id,
    // codex_session_id, tool, tool_summary, excerpt, cwd, approval_resolvable. The wire values
    // above line up with it: "T" is tool_use_id, "C" the Claude id, "/w" the cwd.
    IslandEvent expected { "S", "waiting_for_approval", "T", "repo · main", "C", "X", "Bash", "ls", "e", "/w", false };
    EXPECT_EQ(event.value(), expected) << "fields in any order, unknown keys skipped, white space around allowed";
}

TEST(IslandEventParse, NullCountsAsAbsent)
{
    // Every optional field, approval_resolvable included, is given as null. Null must be read as
    // not given, not refused as a wrong type.
    auto event = parse_island_event(R"({"session_id":"s","status":"idle","tool_use_id":null,"subtitle":null,)"
                                    R"("claude_session_id":null,"codex_session_id":null,"tool":null,)"
                                    R"("tool_summary":null,"excerpt":null,"cwd":null,"approval_resolvable":null})");
    ASSERT_TRUE(event.ok()) << event.error();
    // Comparing with a two-field brace initialiser proves each null left its field at the value a
    // fresh IslandEvent has.
    EXPECT_EQ(event.value(), (IslandEvent { "s", "idle" }));
}

TEST(IslandEventIds, CaseRule)
{
    struct Case {
        const char* session_id;
        const char* expected;
    };
    // The rule for session_id is decided by ASCII lower-case letters. If the id holds at least
    // one, all of it is lower-cased. If it holds none, all of it is upper-cased with full Unicode
    // mapping. So "é-1" becomes "É-1", because é is not ASCII. "Éa" becomes "éa", because of the
    // a. "STRAßE" grows from 6 to 7 letters as ß maps to SS.
    const Case session_cases[] = {
        { "ABC-1", "ABC-1" }, // an upper-case terminal key stays
        { "Abc-1", "abc-1" }, // mixed case folds to lower
        { "abc-1", "abc-1" }, // a Claude uuid stays
        { "123", "123" }, { "é-1", "É-1" }, // no ASCII lower-case letter: upper case, Unicode mapping
        { "Éa", "éa" }, // one ASCII lower-case letter decides
        { "STRAßE", "STRASSE" }, // full upper-case mapping may lengthen the text
    };
    // Each case is checked through both entry points, so normalize_island_event_ids and
    // normalize_session_key must agree on session ids.
    for (const auto& c : session_cases) {
        IslandEvent event { c.session_id, "idle" };
        normalize_island_event_ids(event);
        EXPECT_EQ(event.session_id, c.expected) << "session_id " << c.session_id;
        EXPECT_EQ(normalize_session_key(c.session_id), c.expected);
    }

    // Status "Idle" and the mixed-case tool, subtitle and cwd show which fields the normaliser
    // must leave alone.
    IslandEvent event { "S", "Idle" };
    event.tool_use_id = "TOOLU_X";
    event.claude_session_id = "ABC";
    // "ÜBER" shows the agent-id lower-casing covers non-ASCII letters too, not only A–Z.
    event.codex_session_id = "ÜBER";
    event.tool = "Bash";
    event.subtitle = "Repo";
    event.cwd = "/Users/A";
    normalize_island_event_ids(event);
    EXPECT_EQ(event.tool_use_id, "toolu_x");
    EXPECT_EQ(event.claude_session_id, "abc") << "agent ids are always lower-cased, even without lower-case letters";
    EXPECT_EQ(event.codex_session_id, "über");
    EXPECT_EQ(event.status, "Idle") << "other fields pass unchanged";
    EXPECT_EQ(event.tool, "Bash");
    EXPECT_EQ(event.subtitle, "Repo");
    EXPECT_EQ(event.cwd, "/Users/A");
}

TEST(IslandEventEncode, CompactInTheHookCommandsKeyOrder)
{
    // The fields are assigned out of order on purpose. The expected text proves the key order
    // comes from the encoder, not from the struct or assignment order.
    IslandEvent event { "7", "waiting_for_approval" };
    event.subtitle = "repo · main";
    event.tool_summary = "echo \"hi\"";
    event.tool_use_id = "toolu_1";
    event.tool = "Bash";
    event.cwd = "/w";
    event.claude_session_id = "c";
    EXPECT_EQ(encode_island_event(event),
        R"({"session_id":"7","claude_session_id":"c","cwd":"/w","status":"waiting_for_approval",)"
        R"("tool":"Bash","tool_use_id":"toolu_1","tool_summary":"echo \"hi\"","subtitle":"repo · main"})");
    EXPECT_EQ(encode_island_event(IslandEvent { "s", "idle" }), R"({"session_id":"s","status":"idle"})")
        << "absent fields are left out";
}

TEST(IslandEventEncode, ReadsBackUnchanged)
{
    // The event holds a newline, quote and backslash in session_id, and U+2028 in the excerpt. It
    // also has a non-ASCII cwd and approval_resolvable true, so the writer's escaping must be
    // undone exactly by the reader.
    IslandEvent event { "s\n\"\\", "idle", "t", "sub", "c", "x", "tool", "sum", "ex\u2028", "/é", true };
    auto back = parse_island_event(encode_island_event(event));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), event);
}

// What a hook records about its terminal travels with the event, last, and reads back whole.
TEST(IslandEventTerminal, RecordedFactsTravelLastAndReadBack)
{
    IslandEvent event { "s", "processing" };
    // Every TerminalFacts member is filled, so the expected wire text pins each member's key, its
    // type (number, array or string) and its place inside "terminal".
    event.terminal = TerminalFacts { .window_id = 4194310,
        .ancestors = { 812, 790, 1 },
        .ancestor_starts = { 9000, 8000, 5 },
        .boot_id = "b0",
        .tmux_socket = "/tmp/tmux-0/default",
        .tmux_pane = "%3",
        .kitty_window_id = "2",
        .kitty_listen_on = "unix:/tmp/kitty",
        .wezterm_pane = "7",
        .wezterm_socket = "/run/user/0/wezterm/sock",
        .gnome_terminal_screen = "/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",
        .gnome_terminal_service = ":1.2" };
    const std::string wire = encode_island_event(event);
    // "terminal" comes after all the flat fields, as a nested object whose members follow the
    // struct's order.
    EXPECT_EQ(wire,
        R"({"session_id":"s","status":"processing","terminal":{"window_id":4194310,"ancestors":[812,790,1],)"
        R"("ancestor_starts":[9000,8000,5],"boot_id":"b0",)"
        R"("tmux_socket":"/tmp/tmux-0/default","tmux_pane":"%3","kitty_window_id":"2","kitty_listen_on":"unix:/tmp/kitty",)"
        R"("wezterm_pane":"7","wezterm_socket":"/run/user/0/wezterm/sock",)"
        R"("gnome_terminal_screen":"/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",)"
        R"("gnome_terminal_service":":1.2"}})");
    auto back = parse_island_event(wire);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), event);

    // A default TerminalFacts counts as no facts: the encoder drops the whole "terminal" key
    // rather than writing an empty object.
    event.terminal = TerminalFacts {};
    EXPECT_EQ(encode_island_event(event), R"({"session_id":"s","status":"processing"})") << "no facts, no member";
}

TEST(IslandEventTerminal, MalformedFactsAreRefused)
{
    // Refused shapes: a terminal that is not an object, and a window_id outside 1 to 4294967295
    // (2^32 and -1 both fail). Also refused: a zero or non-numeric ancestor, a numeric tmux_pane,
    // a duplicate member, and ancestor_starts of a different length than ancestors (two against
    // one). The last is a 4097-byte text.
    const std::pair<std::string, std::string> cases[] = {
        { R"({"session_id":"s","status":"idle","terminal":[]})", "terminal" },
        { R"({"session_id":"s","status":"idle","terminal":{"window_id":4294967296}})", "window_id" },
        { R"({"session_id":"s","status":"idle","terminal":{"window_id":-1}})", "window_id" },
        { R"({"session_id":"s","status":"idle","terminal":{"ancestors":[0]}})", "ancestors" },
        { R"({"session_id":"s","status":"idle","terminal":{"ancestors":["1"]}})", "" },
        { R"({"session_id":"s","status":"idle","terminal":{"tmux_pane":3}})", "tmux_pane" },
        { R"({"session_id":"s","status":"idle","terminal":{"tmux_pane":"%1","tmux_pane":"%2"}})", "duplicate" },
        { R"({"session_id":"s","status":"idle","terminal":{"ancestors":[5,6],"ancestor_starts":[1]}})",
            "ancestor_starts" },
        { R"({"session_id":"s","status":"idle","terminal":{"tmux_socket":")" + std::string(4097, '/') + R"("}})",
            "too long" },
    };
    for (const auto& [text, needle] : cases) {
        auto parsed = parse_island_event(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().find(needle), std::string::npos) << text << ": " << parsed.error();
    }
    // This builds one more ancestor than max_terminal_ancestors. The values start at 2, so each is
    // nonzero and none is refused for its value rather than for the count.
    std::string many = R"({"session_id":"s","status":"idle","terminal":{"ancestors":[)";
    for (int i = 2; i < 2 + int(max_terminal_ancestors) + 1; ++i)
        many += (i > 2 ? "," : "") + std::to_string(i);
    EXPECT_FALSE(parse_island_event(many + "]}}").ok()) << "more ancestors than a hook records";
    // An unknown member inside "terminal" is skipped like unknown top-level keys, and leaves facts
    // equal to a default TerminalFacts.
    auto empty = parse_island_event(R"({"session_id":"s","status":"idle","terminal":{"other":1}})");
    ASSERT_TRUE(empty.ok()) << "unknown members are ignored";
    EXPECT_EQ(empty.value().terminal, TerminalFacts {});
}

TEST(TerminalFactChecks, OnlyWellFormedFactsReachAProgram)
{
    // A tmux pane id is "%" followed by digits. Nine digits pass here and ten fail, as do a sign,
    // letters, or a bare "%".
    EXPECT_TRUE(is_tmux_pane_id("%0"));
    EXPECT_TRUE(is_tmux_pane_id("%123456789"));
    for (const char* bad : { "", "%", "3", "%-1", "%1a", "-t", "%1234567890" })
        EXPECT_FALSE(is_tmux_pane_id(bad)) << bad;
    // A decimal id is digits only: a sign, white space, a hex prefix or ten digits make it fail.
    EXPECT_TRUE(is_decimal_id("7"));
    for (const char* bad : { "", "-7", "7 ", "0x7", "1234567890" })
        EXPECT_FALSE(is_decimal_id(bad)) << bad;
    EXPECT_TRUE(is_absolute_socket_path("/tmp/tmux-0/default"));
    EXPECT_FALSE(is_absolute_socket_path("tmux-0/default")) << "relative";
    EXPECT_FALSE(is_absolute_socket_path("-S")) << "an option";
    // Building the string with an explicit length keeps the embedded NUL, which a C string would
    // cut off. A path with a NUL inside must be refused.
    EXPECT_FALSE(is_absolute_socket_path(std::string("/tmp/a\0b", 8)));
    // parse_window_id accepts plain decimals from 1 up to 4294967295. Zero, one past that, hex,
    // leading space and a sign all yield an empty result.
    EXPECT_EQ(parse_window_id("4194310"), 4194310u);
    EXPECT_EQ(parse_window_id("4294967295"), 4294967295u);
    for (const char* bad : { "", "0", "4294967296", "0x400006", " 5", "-5" })
        EXPECT_FALSE(parse_window_id(bad)) << bad;
}

} // namespace
} // namespace havrel

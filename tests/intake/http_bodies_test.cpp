// Tests of the HTTP request-body readers, the Content-Type check and the notify writer.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "intake/http_bodies.h"

namespace havrel {
namespace {

// Opens the named sample under HAVREL_TEST_DATA_DIR/http_bodies in binary mode, so line endings
// and other bytes reach the parser as they are stored. If the file is missing, the EXPECT reports
// it and an empty string comes back.
std::string read_sample(std::string_view name)
{
    std::ifstream in(std::string(HAVREL_TEST_DATA_DIR) + "/http_bodies/" + std::string(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    // Copying rdbuf() moves the whole file into the string in one step.
    text << in.rdbuf();
    return text.str();
}

// One body a parser must refuse, together with the reason printed if the parser accepts it
// instead.
struct RefusedCase {
    std::string_view body;
    std::string_view why;
};

// Parse is any callable that takes a body and returns a result with ok() and error(), so one
// helper serves parse_notify_request, parse_tabs_payload, parse_ht_snapshot and parse_ht_bell.
template<typename Parse> void expect_refused(Parse parse, const std::vector<RefusedCase>& cases)
{
    for (const auto& c : cases) {
        auto result = parse(c.body);
        EXPECT_FALSE(result.ok()) << c.body << " must be refused: " << c.why;
        // error() is read only after a refusal has been seen; it must be non-empty, so each
        // refusal tells the client something.
        if (!result.ok()) {
            EXPECT_FALSE(result.error().empty()) << "a refusal names what failed: " << c.body;
        }
    }
}

// ---- rules common to every body, shown on NotifyRequest ----

TEST(HttpBodies, EmptyObjectGivesEmptyNotifyRequest)
{
    auto request = parse_notify_request("{}");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request.value(), NotifyRequest {}) << "no key is required: six empty texts and no ids";
}

TEST(HttpBodies, NotifyAcceptedForms)
{
    struct Case {
        std::string_view body;
        NotifyRequest expected;
        std::string_view why;
    };
    // Setting only status shows that every other field keeps its default.
    NotifyRequest with_status;
    with_status.status = "x";
    NotifyRequest with_empty_codex;
    // Giving the optional an empty string makes it hold a value, so the comparison tells it apart
    // from an unset id.
    with_empty_codex.codex_session_id = "";
    // Taken together, the cases show that null reads as an unset id and that unknown keys are
    // skipped, whatever their value and however often they repeat. Known keys match only exactly,
    // after unescaping. White space around the object is allowed.
    const std::vector<Case> cases = {
        { R"({"claudeSessionId":null,"codexSessionId":null})", {}, "null ids read as none" },
        { R"({"status":"x","extra":[1,{"a":null},[true]]})", with_status,
            "an unknown key is skipped whatever it holds" },
        { R"({"x":1,"status":"x","x":"again","x":null})", with_status, "an unknown key may repeat" },
        { R"({"Status":"y","STATUS":"z","status":"x"})", with_status, "keys are case-sensitive, no aliases" },
        { R"({"st\u0061tus":"x"})", with_status, "keys are compared after JSON unescaping" },
        { " \t\r\n{\"status\":\"x\"}\r\n\t ", with_status, "JSON white space around the value" },
        { R"({"codexSessionId":""})", with_empty_codex, "an empty id is a value, not none" },
    };
    // ASSERT stops a failing case before value() is read.
    for (const auto& c : cases) {
        auto request = parse_notify_request(c.body);
        ASSERT_TRUE(request.ok()) << c.body << ": " << request.error();
        EXPECT_EQ(request.value(), c.expected) << c.body << ": " << c.why;
    }
}

TEST(HttpBodies, NotifyRefusedForms)
{
    // Every body here is valid JSON or nearly so, and each case isolates one rule. These rules
    // include an object at the top level, a single value with nothing after it, strings only for
    // the six texts, a string or null for the ids, no repeated known key, and valid text.
    expect_refused(parse_notify_request,
        {
            { "", "an empty body is not JSON" },
            { " \n ", "white space alone is not JSON" },
            { "null", "the top level must be an object" },
            { "[]", "the top level must be an object, not an array" },
            { R"("status")", "the top level must be an object" },
            { "{} x", "trailing characters after the value" },
            { "{}{}", "a second value after the first" },
            { "{", "truncated JSON" },
            { "\xEF\xBB\xBF{}", "a byte order mark is not JSON white space" },
            { "\f{}", "form feed is not JSON white space" },
            { R"({"status":null})", "the six texts refuse null" },
            { R"({"repoRoot":null})", "the six texts refuse null" },
            { R"({"msg":1})", "a number is not a string" },
            { R"({"excerpt":["a"]})", "an array is not a string" },
            { R"({"claudeSessionId":5})", "an id is a string or null" },
            { R"({"codexSessionId":false})", "an id is a string or null" },
            { R"({"sid":"a","sid":"a"})", "a known key given twice refuses the body" },
            { R"({"claudeSessionId":null,"claudeSessionId":"x"})", "a duplicate optional key refuses too" },
            { "{\"status\":\"\xFF\"}", "text must be valid UTF-8" },
            { R"({"status":"\ud800"})", "a lone surrogate is not text" },
        });
}

TEST(HttpBodies, BodySizeLimit)
{
    // Padding with white space keeps the JSON valid, so only the length decides.
    std::string at_limit = "{}" + std::string(max_request_body_bytes - 2, ' ');
    // 2'097'152 bytes is 2 × 1024 × 1024, so this fixes max_request_body_bytes at 2 MiB. The body
    // is "{}" followed by that many bytes minus two spaces.
    ASSERT_EQ(at_limit.size(), 2'097'152u);
    EXPECT_TRUE(parse_notify_request(at_limit).ok()) << "a body of exactly 2 MiB is accepted";
    std::string over = at_limit + " ";
    EXPECT_FALSE(parse_notify_request(over).ok()) << "one byte over 2 MiB is refused";
    // "{}" alone is accepted by parse_ht_snapshot (see SnapshotDefaults), so only the extra byte
    // can explain this refusal.
    EXPECT_FALSE(parse_ht_snapshot(over).ok()) << "the limit holds for every body";
}

// ---- the notify writer ----

TEST(HttpBodies, NotifyWrittenForm)
{
    NotifyRequest only_status;
    only_status.status = "Stopped";
    // The six texts are always written, in the order status, msg, sid, subtitle, excerpt,
    // repoRoot; each id comes after them and only when it is set.
    EXPECT_EQ(write_notify_request(only_status),
        R"({"status":"Stopped","msg":"","sid":"","subtitle":"","excerpt":"","repoRoot":""})")
        << "all six texts in table order, no id keys when none";

    // Aggregate order follows the written key order: the six texts, then the claude id, then the
    // codex id.
    NotifyRequest full { "processing", "m", "S1", "sub", "ex", "/r", "c-id", "x-id" };
    EXPECT_EQ(write_notify_request(full),
        R"({"status":"processing","msg":"m","sid":"S1","subtitle":"sub","excerpt":"ex","repoRoot":"/r",)"
        R"("claudeSessionId":"c-id","codexSessionId":"x-id"})");

    NotifyRequest codex_only;
    codex_only.codex_session_id = "x";
    EXPECT_EQ(write_notify_request(codex_only),
        R"({"status":"","msg":"","sid":"","subtitle":"","excerpt":"","repoRoot":"","codexSessionId":"x"})")
        << "each id is written on its own, never as null";

    NotifyRequest escaped;
    escaped.msg = "a\"b\\c\nd\t\x01/é";
    EXPECT_EQ(write_notify_request(escaped),
        R"({"status":"","msg":"a\"b\\c\nd\t\u0001/é","sid":"","subtitle":"","excerpt":"","repoRoot":""})")
        << "strings are escaped as JSON requires, UTF-8 written as is";
}

TEST(HttpBodies, NotifyRoundTrip)
{
    NotifyRequest with_empty_id;
    with_empty_id.claude_session_id = "";
    // The cases are a default request, texts with escapes and non-ASCII bytes, each id set alone,
    // and an id set to an empty string, which must not come back unset.
    const std::vector<NotifyRequest> requests = {
        {},
        { "working", "line1\nline2", "abc", "sub \"q\"", "ex\\", "/home/ü", std::nullopt, "codex" },
        { "", "", "", "", "", "", "claude", std::nullopt },
        with_empty_id,
    };
    for (const auto& request : requests) {
        // Writing and then parsing must return an equal request, so the writer never produces a
        // body that the reader refuses or reads differently.
        std::string body = write_notify_request(request);
        auto back = parse_notify_request(body);
        ASSERT_TRUE(back.ok()) << body << ": " << back.error();
        EXPECT_EQ(back.value(), request) << "the notify command's body must read back unchanged: " << body;
    }
}

TEST(HttpBodies, NotifySample)
{
    auto request = parse_notify_request(read_sample("notify.json"));
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request.value().status, "waiting_for_input");
    EXPECT_EQ(request.value().subtitle, "havrel — main");
    EXPECT_EQ(request.value().excerpt, "Shall I run the tests?\n(y/n)");
    EXPECT_EQ(request.value().repo_root, "/home/dev/src/havrel");
    // The sample sets only claudeSessionId; the codex id is absent or null in the file and so
    // reads as unset.
    EXPECT_EQ(request.value().claude_session_id, std::optional<std::string>("0b6f2c1e-5d7a-4c3b-9e8f-1a2b3c4d5e6f"));
    EXPECT_EQ(request.value().codex_session_id, std::nullopt);
}

// ---- tabs ----

TEST(HttpBodies, TabsSample)
{
    // The sample holds three tabs, which between them cover a missing browser, a null browser, a
    // negative id, an escaped title and a large id.
    auto payload = parse_tabs_payload(read_sample("tabs.json"));
    ASSERT_TRUE(payload.ok()) << payload.error();
    EXPECT_EQ(payload.value().browser, "firefox");
    ASSERT_EQ(payload.value().tabs.size(), 3u);
    // The braces give BrowserTab's members in order; the trailing {} leaves browser unset.
    EXPECT_EQ(payload.value().tabs[0], (BrowserTab { 12, 3, "https://example.com/", "Example Domain", true, {} }))
        << "a tab without browser has no browser name";
    EXPECT_EQ(payload.value().tabs[1].id, -1) << "negative ids are valid i64";
    EXPECT_EQ(payload.value().tabs[1].browser, std::nullopt) << "a null browser reads as none";
    // 9007199254740993 is 2^53 + 1, a value no double can hold. Reading it back unchanged shows
    // that ids are parsed as integers, not through a floating value.
    EXPECT_EQ(payload.value().tabs[2].id, 9007199254740993) << "ids beyond 2^53 keep every digit";
    EXPECT_EQ(payload.value().tabs[2].title, "a \"b\"");
    EXPECT_EQ(payload.value().tabs[2].browser, std::optional<std::string>("firefox-dev"));
}

TEST(HttpBodies, TabsIntegerBounds)
{
    // The first tab puts INT64_MIN and INT64_MAX in the two integer fields; the second uses -0,
    // which is accepted as an integer.
    auto payload = parse_tabs_payload(R"({"browser":"b","tabs":[)"
                                      R"({"id":-9223372036854775808,"windowId":9223372036854775807,)"
                                      R"("url":"","title":"","active":false},)"
                                      R"({"id":-0,"windowId":0,"url":"","title":"","active":true}]})");
    ASSERT_TRUE(payload.ok()) << payload.error();
    EXPECT_EQ(payload.value().tabs[0].id, INT64_MIN);
    EXPECT_EQ(payload.value().tabs[0].window_id, INT64_MAX);
    EXPECT_EQ(payload.value().tabs[1].id, 0) << "-0 has neither fraction nor exponent";

    // tabs comes before browser here, so member order does not matter at the top level either.
    auto empty = parse_tabs_payload(R"({"tabs":[],"browser":"chrome"})");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty.value().tabs.empty()) << "an empty tab list is valid";
}

TEST(HttpBodies, TabsRefused)
{
    // The refused cases show that browser and tabs are required and never null, that tabs is an
    // array of objects, and that each tab's fields must be present and well typed. Integers must
    // be written without a fraction or exponent and must fit i64. A single bad tab refuses the
    // whole body.
    expect_refused(parse_tabs_payload,
        {
            { R"({"tabs":[]})", "browser is required" },
            { R"({"browser":"b"})", "tabs is required" },
            { R"({"browser":null,"tabs":[]})", "browser is not optional" },
            { R"({"browser":"b","tabs":null})", "tabs is not optional" },
            { R"({"browser":"b","tabs":{}})", "tabs is an array" },
            { R"({"browser":"b","tabs":[],"tabs":[]})", "tabs given twice" },
            { R"({"browser":"b","tabs":[null]})", "a tab is an object" },
            { R"({"browser":"b","tabs":[[1,2,"u","t",true]]})", "a tab is an object, not an array of values" },
            { R"({"browser":"b","tabs":[{"id":1,"windowId":1,"url":"u","title":"t"}]})",
                "a tab without active refuses the whole body" },
            { R"({"browser":"b","tabs":[{"id":1,"windowId":1,"url":"u","title":"t","active":true},)"
              R"({"id":2,"windowId":1,"url":"u","title":"t","active":"yes"}]})",
                "one refused tab refuses every tab" },
            { R"({"browser":"b","tabs":[{"id":1.5,"windowId":1,"url":"u","title":"t","active":true}]})",
                "an id with a fraction" },
            { R"({"browser":"b","tabs":[{"id":1.0,"windowId":1,"url":"u","title":"t","active":true}]})",
                "1.0 is written with a fraction" },
            { R"({"browser":"b","tabs":[{"id":1e3,"windowId":1,"url":"u","title":"t","active":true}]})",
                "an integer written with an exponent" },
            { R"({"browser":"b","tabs":[{"id":"1","windowId":1,"url":"u","title":"t","active":true}]})",
                "an id given as a string" },
            { R"({"browser":"b","tabs":[{"id":9223372036854775808,"windowId":1,"url":"u","title":"t","active":true}]})",
                "one past i64 max" },
            { R"({"browser":"b","tabs":[{"id":-9223372036854775809,"windowId":1,"url":"u","title":"t","active":true}]})",
                "one past i64 min" },
            { R"({"browser":"b","tabs":[{"id":1,"windowId":1,"url":"u","title":"t","active":1}]})",
                "active is a boolean, not a number" },
            { R"({"browser":"b","tabs":[{"id":1,"windowId":1,"url":null,"title":"t","active":true}]})",
                "url refuses null" },
            { R"({"browser":"b","tabs":[{"id":1,"windowId":1,"url":"u","title":"t","active":true,"browser":7}]})",
                "a tab's browser is a string or null" },
            { R"({"browser":"b","tabs":[{"id":1,"id":1,"windowId":1,"url":"u","title":"t","active":true}]})",
                "a key twice inside a tab" },
        });
}

TEST(HttpBodies, RefusalNamesThePath)
{
    auto payload
        = parse_tabs_payload(R"({"browser":"b","tabs":[{"id":1,"windowId":1,"url":"u","title":"t","active":true},)"
                             R"({"id":2,"windowId":1,"url":"u","title":"t"}]})");
    ASSERT_FALSE(payload.ok());
    // An error starts with the path to the failing member, written as member names joined by dots
    // and array indexes in brackets, followed by a colon and the reason; the test pins the exact
    // text.
    EXPECT_EQ(payload.error(), "tabs[1]: missing field `active`") << "the client is told which tab failed";

    // 300 is past the u8 maximum of 255, so the error names the full path down to value.
    auto snapshot = parse_ht_snapshot(R"({"panes":[{"pane_id":1,"progress":{"kind":"error","value":300}}]})");
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error(), "panes[0].progress.value: invalid value: integer `300`, expected u8");
}

// ---- terminal state ----

TEST(HttpBodies, SnapshotDefaults)
{
    auto empty = parse_ht_snapshot("{}");
    ASSERT_TRUE(empty.ok()) << empty.error();
    // An empty object gives HtSnapshot{}, so every snapshot field is optional.
    EXPECT_EQ(empty.value(), HtSnapshot {}) << "seq 0, no focused pane, no panes";

    // A pane needs only pane_id. A null focused_pane_id is accepted, although seq and panes refuse
    // null (see SnapshotRefused).
    auto minimal = parse_ht_snapshot(R"({"focused_pane_id":null,"panes":[{"pane_id":5}]})");
    ASSERT_TRUE(minimal.ok()) << minimal.error();
    EXPECT_EQ(minimal.value().focused_pane_id, std::nullopt) << "a null focused pane reads as none";
    ASSERT_EQ(minimal.value().panes.size(), 1u);
    // A default HtPane with only pane_id set is the expected form of a pane that gives nothing
    // else.
    HtPane expected;
    expected.pane_id = 5;
    EXPECT_EQ(minimal.value().panes[0], expected) << "only pane_id: empty texts, three false flags, progress None";
}

TEST(HttpBodies, SnapshotSample)
{
    auto snapshot = parse_ht_snapshot(read_sample("terminal_state.json"));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    const HtSnapshot& s = snapshot.value();
    EXPECT_EQ(s.seq, 42u);
    EXPECT_EQ(s.focused_pane_id, std::optional<int64_t>(7));
    ASSERT_EQ(s.panes.size(), 4u);
    // The braces give pane_id, three texts, three flags and the progress, in member order.
    EXPECT_EQ(s.panes[0],
        (HtPane {
            7, "claude", "file:///home/dev/src/havrel", "node", true, false, false, HtProgress::percentage(63) }));
    EXPECT_EQ(s.panes[1].progress, HtProgress::error(3)) << "kind may follow value";
    EXPECT_TRUE(s.panes[1].has_unseen_output);
    EXPECT_EQ(s.panes[2].progress, HtProgress::indeterminate());
    EXPECT_TRUE(s.panes[2].is_dead);
    EXPECT_EQ(s.panes[3].pane_id, 10) << "panes keep the order given";
}

// Taken together, the cases show that value is read only for percentage and error, with range 0 to
// 255. For none and indeterminate, any value is skipped, even a fraction or a repeat. kind may
// come before or after value, and unknown keys are skipped.
TEST(HttpBodies, ProgressForms)
{
    struct Case {
        std::string_view progress;
        HtProgress expected;
        std::string_view why;
    };
    const std::vector<Case> cases = {
        { R"({"kind":"none"})", HtProgress::none(), "" },
        { R"({"kind":"none","value":5})", HtProgress::none(), "a value with none is skipped" },
        { R"({"kind":"none","value":5,"value":"x"})", HtProgress::none(), "a skipped value may even repeat" },
        { R"({"kind":"indeterminate","value":1.5})", HtProgress::indeterminate(),
            "a value with indeterminate is skipped" },
        { R"({"kind":"percentage","value":100})", HtProgress::percentage(100), "" },
        { R"({"kind":"percentage","value":0})", HtProgress::percentage(0), "" },
        { R"({"value":255,"kind":"error"})", HtProgress::error(255), "u8 max; kind may come last" },
        { R"({"kind":"percentage","value":7,"label":"x"})", HtProgress::percentage(7), "other keys are skipped" },
    };
    for (const auto& c : cases) {
        // A progress can only reach the parser inside a pane, so each progress is wrapped in a
        // one-pane snapshot.
        std::string body = R"({"panes":[{"pane_id":1,"progress":)" + std::string(c.progress) + "}]}";
        auto snapshot = parse_ht_snapshot(body);
        ASSERT_TRUE(snapshot.ok()) << c.progress << ": " << snapshot.error();
        EXPECT_EQ(snapshot.value().panes[0].progress, c.expected) << c.progress << ": " << c.why;
    }
}

TEST(HttpBodies, ProgressRefused)
{
    // A value that is read must be an integer from 0 to 255, present and given once. kind must be
    // one of the four lower-case words, present, not null and given once. A progress must be an
    // object.
    const std::vector<RefusedCase> cases = {
        { R"({"kind":"percentage","value":256})", "one past u8 max" },
        { R"({"kind":"percentage","value":-1})", "negative percent" },
        { R"({"kind":"percentage","value":50.5})", "a fraction" },
        { R"({"kind":"error","value":1e1})", "an exponent" },
        { R"({"kind":"percentage","value":"5"})", "a percent given as a string" },
        { R"({"kind":"percentage","value":null})", "a value is not optional" },
        { R"({"kind":"percentage"})", "percentage needs a value" },
        { R"({"kind":"error"})", "error needs a value" },
        { R"({"kind":"percentage","value":1,"value":2})", "a value that is read may not repeat" },
        { R"({"kind":"Percentage","value":5})", "kind words are lower case" },
        { R"({"kind":"busy"})", "a word that names no variant" },
        { R"({"value":5})", "kind is required" },
        { R"({"kind":null})", "kind is not optional" },
        { R"({"kind":"none","kind":"none"})", "kind twice" },
        { "null", "a null progress" },
        { R"("none")", "a progress as a string" },
        { "5", "a progress as a number" },
        { "true", "a progress as a boolean" },
        { R"(["percentage",5])", "a progress as an array of values" },
    };
    // expect_refused is not used here because each body must first be wrapped in a snapshot.
    for (const auto& c : cases) {
        std::string body = R"({"panes":[{"pane_id":1,"progress":)" + std::string(c.body) + "}]}";
        EXPECT_FALSE(parse_ht_snapshot(body).ok()) << c.body << " must be refused: " << c.why;
    }
}

TEST(HttpBodies, SnapshotRefused)
{
    // Taken together, the cases show that seq is a u64 written without a fraction, and that seq
    // and panes may be absent but not null. focused_pane_id must be an integer or null. Each pane
    // needs pane_id, and its flags and texts refuse null and other types. A key given twice
    // refuses the body.
    expect_refused(parse_ht_snapshot,
        {
            { R"({"seq":-1})", "seq is unsigned" },
            { R"({"seq":18446744073709551616})", "one past u64 max" },
            { R"({"seq":1.0})", "seq with a fraction" },
            { R"({"seq":null})", "seq defaults when absent but refuses null" },
            { R"({"focused_pane_id":"3"})", "a focused pane as a string" },
            { R"({"focused_pane_id":1.5})", "a focused pane with a fraction" },
            { R"({"panes":null})", "panes refuses null" },
            { R"({"panes":{"pane_id":1}})", "panes is an array" },
            { R"({"panes":[{"title":"t"}]})", "a pane without pane_id refuses the snapshot" },
            { R"({"panes":[{"pane_id":1},{"pane_id":2,"is_active":null}]})", "a flag refuses null" },
            { R"({"panes":[{"pane_id":1,"title":null}]})", "a text refuses null" },
            { R"({"panes":[{"pane_id":1,"is_dead":"false"}]})", "a flag as a string" },
            { R"({"panes":[{"pane_id":1,"pane_id":1}]})", "pane_id twice" },
            { R"({"seq":1,"seq":1})", "seq twice" },
        });

    // Paired with the refusal of 18446744073709551616 above, this makes u64 max the inclusive
    // upper bound for seq.
    auto max_seq = parse_ht_snapshot(R"({"seq":18446744073709551615})");
    ASSERT_TRUE(max_seq.ok()) << max_seq.error();
    EXPECT_EQ(max_seq.value().seq, UINT64_MAX) << "u64 max itself is accepted";
}

// ---- bell ----

TEST(HttpBodies, Bell)
{
    auto bell = parse_ht_bell(read_sample("terminal_bell.json"));
    ASSERT_TRUE(bell.ok()) << bell.error();
    // HtBell's members are pane_id and at_ms, in that order, both compared as the sample gives
    // them.
    EXPECT_EQ(bell.value(), (HtBell { 8, 1735689600123 }));

    // Both bell fields are required integers: a missing field, a fraction or a null refuses the
    // bell.
    expect_refused(parse_ht_bell,
        {
            { R"({"pane_id":1})", "at_ms is required" },
            { R"({"at_ms":1})", "pane_id is required" },
            { R"({"pane_id":1,"at_ms":1.5})", "at_ms with a fraction" },
            { R"({"pane_id":1,"at_ms":null})", "at_ms refuses null" },
            { "{}", "an empty bell" },
        });
}

// ---- Content-Type ----

TEST(HttpBodies, ContentTypeAccepted)
{
    // A value is accepted when its type is application and its subtype is json or ends in "+json",
    // compared without regard to case. White space around the value is trimmed, and parameters may
    // follow a ";", quoted or not, or a bare trailing ";".
    for (std::string_view value : {
             "application/json",
             "application/json; charset=utf-8",
             "application/json;charset=UTF-8",
             "application/json; charset=\"utf-8\"",
             "Application/JSON",
             "application/vnd.api+json",
             "application/ld+JSON; profile=\"https://x/y\"; q=1",
             "application/json;",
             " application/json \t",
         })
        EXPECT_TRUE(check_json_content_type(value).ok()) << "'" << value << "' names JSON";
}

TEST(HttpBodies, ContentTypeRefused)
{
    // An absent header is refused as well, so a request must name its body as JSON.
    EXPECT_FALSE(check_json_content_type(std::nullopt).ok()) << "no header refuses the request";
    // Taken together, these show what is refused. A value is refused when its subtype only starts
    // or ends like json, or when it has another type, an empty part, an empty name before "+json",
    // or a wildcard. It is also refused for parameters without ";", a name, a value or a closing
    // quote, for a list of types, or for space inside the type.
    for (std::string_view value : {
             "",
             "text/plain",
             "text/json",
             "application/jsonx",
             "application/json-seq",
             "application/xml",
             "application/+json",
             "application",
             "application/",
             "/json",
             "*/*",
             "application/json charset=utf-8",
             "application/json; charset",
             "application/json; =utf-8",
             "application/json; charset=\"utf-8",
             "application/json, text/plain",
             "application /json",
         })
        EXPECT_FALSE(check_json_content_type(value).ok()) << "'" << value << "' must be refused";
}

} // namespace
} // namespace havrel

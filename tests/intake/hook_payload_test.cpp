// Tests of the hook command's one-pass payload reader: the fields kept, the texts refused, and the bounds of a stream.
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "intake/hook_command.h"
#include "intake/hook_payload.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using testing::TempDir;

// The payload read from a file, as standard input is read.
Result<HookPayload> read_streamed(
    const TempDir& dir, const std::string& text, HookSource source, std::size_t max_bytes = max_hook_payload_bytes)
{
    // The payload goes through a real file in the test's temporary directory, so
    // read_hook_payload_from reads it from a file descriptor, the way it reads standard input,
    // rather than from an in-memory string. Every call reuses the same path, payload.json.
    const auto path = dir.path() / "payload.json";
    {
        // O_TRUNC empties whatever an earlier call left in the file, so a short text is never
        // followed by the tail of a longer one. The inner block closes this write descriptor
        // before the file is opened again for reading.
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // A short write would hand the reader a cut-off text, and a later expectation would then
        // fail for the wrong reason, so the byte count is checked here.
        EXPECT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // A fresh read-only descriptor starts at offset zero, so the reader sees the text from its
    // first byte.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // max_bytes defaults to max_hook_payload_bytes; AStreamStopsAtItsBounds passes the text's own
    // size instead, to probe the bound exactly.
    return read_hook_payload_from(in.get(), source, max_bytes);
}

// Builds a JSON array of count ones; for example, 3 gives "[1,1,1]", which holds count + 1 values
// once the array itself is counted.
std::string values_array(std::size_t count)
{
    std::string text = "[";
    // Only the first element has no leading comma, so count 0 gives "[]" and count 1 gives "[1]".
    for (std::size_t i = 0; i < count; ++i)
        text += i ? ",1" : "1";
    return text + "]";
}

// Each case is read twice, once from a string and once through a file, and both reads must give
// the same fields.
TEST(HookPayloadTest, KeepsTheFieldsAsTheWholeDocumentWouldGiveThem)
{
    TempDir dir;
    struct Case {
        std::string text;
        std::string event;
        std::optional<std::string> session_id;
        std::optional<std::string> cwd;
        std::optional<Json> tool_input;
        const char* why;
    };
    // Taken together, the cases show that an empty, null, non-text, container or repeated member
    // leaves session_id and cwd unset and event_name empty. tool_input keeps any value except
    // null, unless it is repeated. A top-level array is still a successful read, just one with no
    // fields.
    const Case cases[] = {
        { R"({"hook_event_name":"Stop","session_id":"abc","cwd":"/tmp"})", "Stop", "abc", "/tmp", std::nullopt,
            "plain texts" },
        { R"({"session_id":"","cwd":7,"hook_event_name":null})", "", std::nullopt, std::nullopt, std::nullopt,
            "an empty text, a number and null count as absent" },
        { R"({"session_id":"a","session_id":"b","cwd":{"x":["/y"]}})", "", std::nullopt, std::nullopt, std::nullopt,
            "a repeated key counts as absent; a container is no text" },
        { R"({"tool_input":{"command":"ls","a":[1,{"b":null}]},"tool_response":{"stdout":[1,2,{"x":"y"}]}})", "",
            std::nullopt, std::nullopt, Json::parse(R"({"command":"ls","a":[1,{"b":null}]})"),
            "the tool input is kept whole, the response dropped" },
        { R"({"tool_input":"text","nested":{"session_id":"inner"}})", "", std::nullopt, std::nullopt, Json("text"),
            "any tool input but null; only top-level members count" },
        { R"({"tool_input":null})", "", std::nullopt, std::nullopt, std::nullopt, "a null tool input is absent" },
        { R"({"tool_input":{"a":1},"tool_input":{"a":1}})", "", std::nullopt, std::nullopt, std::nullopt,
            "a repeated tool input is absent" },
        { R"([{"session_id":"a"}])", "", std::nullopt, std::nullopt, std::nullopt, "no object, no fields" },
    };
    for (const Case& c : cases) {
        // Running the same case through both readers pins the streamed reader to the string
        // reader's result.
        for (bool streamed : { false, true }) {
            auto read = streamed ? read_streamed(dir, c.text, HookSource::Claude)
                                 : read_hook_payload(c.text, HookSource::Claude);
            // ASSERT ends the case at once, since value() is read on the next lines.
            ASSERT_TRUE(read.ok()) << c.why << ": " << read.error();
            EXPECT_EQ(read.value().event_name, c.event) << c.why;
            EXPECT_EQ(read.value().session_id, c.session_id) << c.why;
            EXPECT_EQ(read.value().cwd, c.cwd) << c.why;
            EXPECT_EQ(read.value().tool_input, c.tool_input) << c.why;
        }
    }
}

TEST(HookPayloadTest, RefusesWhatParseJsonRefuses)
{
    TempDir dir;
    // The last text wraps max_json_depth brackets in an object, which adds one level. It is
    // therefore one level past the limit, while the same brackets alone at the top level (deepest,
    // below) are accepted.
    const std::string texts[] = {
        "",
        "   ",
        "{",
        R"({"session_id":"a"} x)",
        "{\"cwd\":\"\xff\"}",
        "\xef\xbb\xbf{}",
        std::string("{}\0{}", 5),
        R"({"a":"\udc00"})",
        R"({"tool_input":)" + std::string(max_json_depth, '[') + std::string(max_json_depth, ']') + "}",
    };
    // Each text must be refused by the string reader, by the streamed reader and by parse_json
    // alike, so the one-pass reader refuses no less than parse_json does for these inputs.
    for (const auto& text : texts) {
        EXPECT_FALSE(read_hook_payload(text, HookSource::Codex).ok()) << text.substr(0, 40);
        EXPECT_FALSE(read_streamed(dir, text, HookSource::Codex).ok()) << text.substr(0, 40);
        EXPECT_FALSE(parse_json(text).ok()) << "the same rules as parse_json: " << text.substr(0, 40);
    }
    // Exactly max_json_depth nested arrays pass, so the depth limit is inclusive. The only
    // difference from the refused tool_input text is the one extra level the object adds.
    const std::string deepest = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
    EXPECT_TRUE(read_hook_payload(deepest, HookSource::Codex).ok());
    EXPECT_TRUE(read_streamed(dir, deepest, HookSource::Codex).ok());
}

TEST(HookPayloadTest, NotificationTypeOnlyForClaudeNotifications)
{
    // notification_type comes before hook_event_name here, yet it is kept. This shows that the
    // reader matches the event to the type whatever order the members appear in.
    constexpr std::string_view text = R"({"notification_type":"permission_prompt","hook_event_name":"Notification"})";
    EXPECT_EQ(read_hook_payload(text, HookSource::Claude).value().notification_type, "permission_prompt")
        << "the type may come before the event name";
    // The same text read as HookSource::Codex gives no type. With the next check, this shows the
    // type is kept only for a Claude payload whose event is Notification.
    EXPECT_EQ(read_hook_payload(text, HookSource::Codex).value().notification_type, std::nullopt);
    EXPECT_EQ(read_hook_payload(R"({"notification_type":"x","hook_event_name":"Stop"})", HookSource::Claude)
                  .value()
                  .notification_type,
        std::nullopt);
}

TEST(HookPayloadTest, ATooLargeToolInputIsDroppedAndOnlyTheEventsThatNeedItSendNothing)
{
    TempDir dir;
    // For example, a cap of N gives N - 1 ones plus the array, which is exactly N values. over_cap
    // has N ones, which is N + 1 values, one past the cap.
    const std::string at_cap = values_array(max_tool_input_values - 1); // the array itself is one value
    const std::string over_cap = values_array(max_tool_input_values);
    auto kept = read_hook_payload(R"({"tool_input":)" + at_cap + "}", HookSource::Claude);
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(kept.value().tool_input);
    // The kept Json's size() is its element count, showing that no element was trimmed when the
    // input sat exactly at the cap.
    EXPECT_EQ(kept.value().tool_input->size(), max_tool_input_values - 1);
    EXPECT_FALSE(kept.value().tool_input_too_large);

    // All three events carry the same over-cap input; only what build_hook_message does with the
    // payload differs between them.
    for (const char* event : { "PreToolUse", "PermissionRequest", "PostToolUse" }) {
        const std::string text = std::string(R"({"hook_event_name":")") + event
            + R"(","session_id":"s","tool_name":"Bash","tool_use_id":"t","tool_input":)" + over_cap + "}";
        auto read = read_hook_payload(text, HookSource::Claude);
        ASSERT_TRUE(read.ok());
        EXPECT_TRUE(read.value().tool_input_too_large) << event;
        EXPECT_FALSE(read.value().tool_input) << event;
        EXPECT_EQ(read.value().tool_use_id, "t") << "the members after it are still read";

        // The cache path lies inside the temporary directory, and env reports every variable as
        // unset, so nothing from the test's own environment reaches build_hook_message.
        HookContext context;
        context.claude_cache_path = dir.path() / "cache.json";
        context.env = [](std::string_view) { return std::optional<std::string>(); };
        auto message = build_hook_message(HookSource::Claude, read.value(), context);
        // Once tool_input is dropped, PreToolUse and PermissionRequest give no message, while
        // PostToolUse still gives one.
        if (std::string_view(event) == "PostToolUse")
            EXPECT_TRUE(message) << "an event that does not use the tool input is still sent";
        else
            EXPECT_FALSE(message) << event << " needs the tool input for its summary and id";
    }
}

TEST(HookPayloadTest, AStreamStopsAtItsBounds)
{
    TempDir dir;
    const std::string stop = R"({"hook_event_name":"Stop","session_id":"abc"})";
    // A bound equal to the text's length accepts the text, so the bound is inclusive. One extra
    // trailing space refuses the read, even though space is valid JSON white space.
    EXPECT_TRUE(read_streamed(dir, stop, HookSource::Claude, stop.size()).ok());
    EXPECT_FALSE(read_streamed(dir, stop + " ", HookSource::Claude, stop.size()).ok())
        << "one byte past the bound ends the read, even as white space";

    // The loop runs (1 << 20) / 3 + 1 = 349,526 times and adds 3 bytes each time, which is
    // 1,048,578 bytes, just over 1 MiB. The test expects this to stay under the default
    // max_hook_payload_bytes.
    std::string long_structure = R"({"session_id":"s","tool_response":[)";
    for (int i = 0; i < (1 << 20) / 3 + 1; ++i)
        long_structure += "{},";
    long_structure += "{}]}";
    EXPECT_TRUE(read_streamed(dir, long_structure, HookSource::Claude).ok())
        << "a MiB of brackets alone is read like any other text: nothing of it is kept";
    // The string reader must accept the same long text, so neither path sets a limit on structure
    // alone.
    EXPECT_TRUE(read_hook_payload(long_structure, HookSource::Claude).ok());
}

TEST(HookPayloadTest, TokensReadAsParseJsonReadsThem)
{
    // Numbers, strings and literals at their edges, in the tool input (kept) and in the tool
    // response (passed over): the same texts are refused, the kept values are the same.
    const std::string long_digits(400, '7');
    // tiny is 400 zeros after the point followed by a 1, a value far below the smallest double;
    // multiplying it by e400 brings it back to a value near 1.
    const std::string tiny = "0." + std::string(400, '0') + "1";
    // The list mixes integers at the u64 and i64 limits and one step past them, doubles at
    // overflow and underflow, malformed numbers, literal prefixes and suffixes, escapes and
    // surrogate pairs, raw multi-byte text, and broken or empty containers.
    const std::string values[] = {
        "0",
        "-0",
        "1",
        "-1",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "-0.0",
        "1e308",
        "1e309",
        "-1e309",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "4.9e-324",
        "1e-400",
        "1E+2",
        "1e-2",
        long_digits,
        "-" + long_digits,
        long_digits + ".5",
        "0." + long_digits + "e-5",
        tiny,
        tiny + "e400",
        "1" + std::string(307, '0') + ".9e1",
        "01",
        "1.",
        ".5",
        "1e",
        "1e+",
        "-",
        "--1",
        "-+1",
        "1e--1",
        "1.2.3",
        "+1",
        "0x1",
        "NaN",
        "Infinity",
        "1 2",
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "truex",
        R"("plain")",
        R"("\u00e9\u20ac\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\ud83dx")",
        R"("\u12")",
        R"("\x")",
        R"("\/\b\f\n\r\t\"\\")",
        R"("\u0000")",
        "\"\xc3\xa9\"",
        "\"\xe2\x82\xac\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\x7f\"",
        "\"\x1f\"",
        "\"\xc3\"",
        "\"\xe2\x82\"",
        "\"unterminated",
        "[1,2,]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "{\"a\":[{\"b\":[]}]}",
        "[]",
        "{}",
        "[[[]]]",
        "]",
        "}",
    };
    TempDir dir;
    for (const std::string& value : values) {
        for (const char* member : { "tool_input", "tool_response" }) {
            // Each value is placed both in tool_input, which is kept, and in tool_response, which
            // is skipped, so the keeping path and the skipping path both face the same token. For
            // example, "1e309" gives {"session_id":"s","tool_response":1e309}.
            const std::string text = std::string(R"({"session_id":"s",")") + member + "\":" + value + "}";
            // parse_json on the whole text is the reference: its success, and its tool_input
            // value, are what both readers must match.
            auto parsed = parse_json(text);
            for (bool streamed : { false, true }) {
                auto read = streamed ? read_streamed(dir, text, HookSource::Claude)
                                     : read_hook_payload(text, HookSource::Claude);
                // Whether a text is accepted must match parse_json for both readers; a refused
                // text has no fields to compare, so the loop moves on.
                ASSERT_EQ(read.ok(), parsed.ok()) << text << (streamed ? " (streamed)" : "");
                if (!read.ok())
                    continue;
                // session_id comes before the tested member, so it is read whichever path the
                // value goes through.
                EXPECT_EQ(read.value().session_id, "s") << text;
                if (std::string_view(member) == "tool_input") {
                    const Json& expected = parsed.value()["tool_input"];
                    // A null tool_input in the reference must leave the reader's tool_input unset;
                    // any other value must be present.
                    ASSERT_EQ(read.value().tool_input.has_value(), !expected.is_null()) << text;
                    if (read.value().tool_input) {
                        EXPECT_EQ(read.value().tool_input->dump(), expected.dump()) << text;
                        // The type is compared as well as dump(), so two numbers that print alike
                        // but are stored as different kinds still count as different.
                        EXPECT_EQ(read.value().tool_input->type(), expected.type()) << text;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace havrel

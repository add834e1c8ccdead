// Strict JSON reading, typed member access and the written forms.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <pthread.h>

#include "common/json.h"

namespace havrel {
namespace {

// Records a failure carrying the parser's message when the text does not parse. It then returns a
// default Json, so release_value is never called on a failed result.
Json parse_ok(std::string_view text)
{
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << "should parse: " << text << " -> " << parsed.error();
    return parsed.ok() ? parsed.release_value() : Json();
}

// Converts to a JsonObject and records a failure with its message when the value is not an object.
JsonObject object_of(const Json& json)
{
    auto object = JsonObject::from(json);
    EXPECT_TRUE(object.ok()) << object.error();
    return object.release_value();
}

TEST(ParseJson, AcceptsOneValueWithJsonWhiteSpaceAround)
{
    // The cases cover the four JSON white-space characters on both sides, scalars and arrays at
    // top level, and "-0", which must be accepted.
    const char* texts[] = {
        " \t\r\n{\"a\": [1, -2, 3.5, true, false, null, \"x\"]} \t\r\n", "[]", "\"just a string\"", "-0",
        "\"\\ud83d\\ude00 \\u00e9 \xC3\xA9\"", // a surrogate pair and UTF-8
    };
    for (const char* text : texts)
        parse_ok(text);
}

TEST(ParseJson, RefusesWhatIsNotExactlyOneJsonValue)
{
    struct Case {
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        { "", "an empty body is not JSON" },
        { " \n", "white space alone is not JSON" },
        { "{} x", "trailing text after the value" },
        { "{}{}", "a second value after the first" },
        { "[1] ,", "trailing comma after the value" },
        { "[1,]", "trailing comma in an array" },
        { "{\"a\":1,}", "trailing comma in an object" },
        { "{\"a\" 1}", "missing colon" },
        { "{\"a\":", "truncated object" },
        { "[{\"id\": \"s1\", \"cwd\": \"/tm", "file cut in the middle of a string" },
        { "01", "leading zero" },
        { "NaN", "NaN is not JSON" },
        { "1e400", "a number beyond the double range" },
        { "'a'", "single quotes" },
        { "// note\n{}", "comments are not JSON" },
        { "\xEF\xBB\xBF{}", "a byte order mark is not JSON white space" },
        { "\"\xFF\"", "invalid UTF-8 in a string" },
        { "\"\xC3\"", "truncated UTF-8 sequence" },
        { "\"\xED\xA0\x80\"", "a UTF-8 encoded surrogate" },
        { "\"\\ud800\"", "lone high surrogate escape" },
        { "\"\\udc00\"", "lone low surrogate escape" },
        { "\"\\ud800\\u0041\"", "high surrogate followed by a non-surrogate" },
        { "\"a\x01\"", "raw control character in a string" },
        { std::string("\"a\0b\"", 5), "raw NUL in a string" },
        { std::string("{}\0", 3), "NUL after the value" },
        { "\"\\x41\"", "unknown escape" },
        { "tru", "truncated literal" },
    };
    // Each refusal must carry a non-empty message without nlohmann's "[json.exception" prefix, so
    // library exception text never reaches a message.
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        EXPECT_FALSE(parsed.ok()) << c.why;
        if (!parsed.ok()) {
            EXPECT_FALSE(parsed.error().empty()) << "a refusal carries a message: " << c.why;
            EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
        }
    }
}

TEST(ParseJson, RepeatedKeyIsRefusedOnlyWhenRead)
{
    // sid and x each appear twice, x the second time holding nested containers. parse_json still
    // succeeds: a duplicate is reported only when its key is read.
    Json json = parse_ok(R"({"sid": "a", "other": 1, "sid": "b", "x": 1, "x": [1, {"y": 2}], "after": "z"})");
    auto object = object_of(json);

    // Every accessor reports the same duplicate error, so neither of the two sid values can be
    // read by any route.
    EXPECT_EQ(object.required<std::string>("sid").error(), "duplicate field `sid`");
    EXPECT_EQ(object.optional<std::string>("sid").error(), "duplicate field `sid`");
    EXPECT_EQ(object.value_or<std::string>("sid", "").error(), "duplicate field `sid`");
    EXPECT_EQ(object.find("sid").error(), "duplicate field `sid`");

    // "x" is repeated too but nobody reads it: the other members stay readable.
    EXPECT_EQ(object.required<int64_t>("other").value(), 1);
    EXPECT_EQ(object.required<std::string>("after").value(), "z")
        << "a repeated container value must be skipped whole, not leak into later members";
}

// Inside outer, k appears three times: as a container, again as a container, then as a number.
// list holds a duplicate in its first element only.
TEST(ParseJson, RepeatedKeyInNestedObjectsBecomesTheMarker)
{
    const char* text = R"({
            "outer": {"k": {"deep": [1, {"k": 2}]}, "k": {"deep": [3]}, "k": 4, "tail": true},
            "list": [{"a": 1, "a": 2}, {"a": 3}],
            "after": [5]
        })";
    Json json = parse_ok(text);
    auto root = object_of(json);

    auto outer = root.required<JsonObject>("outer");
    ASSERT_TRUE(outer.ok()) << outer.error();
    EXPECT_EQ(outer.value().required<JsonObject>("k").error(), "duplicate field `k`")
        << "a key given three times, first as a container, is still refused";
    // The stored member is nlohmann's discarded value, the marker every typed read refuses, not
    // any of the three given values.
    EXPECT_TRUE(outer.value().json()["k"].is_discarded());
    EXPECT_EQ(outer.value().required<bool>("tail").value(), true);

    auto list = root.required<JsonArray>("list");
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list.value().size(), 2u);
    // Duplicates are tracked per object: the first element is refused, while the second, with a
    // single a, reads 3.
    EXPECT_EQ(object_of(list.value()[0]).required<int64_t>("a").error(), "duplicate field `a`");
    EXPECT_EQ(object_of(list.value()[1]).required<int64_t>("a").value(), 3)
        << "a repetition in one array element does not touch the next element";

    // after comes behind the skipped containers and must still hold its single element.
    auto after = root.required<JsonArray>("after");
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after.value().size(), 1u);
}

TEST(ParseJson, RepeatedTopLevelValueOfAnArrayKeyIsMarkerNotMerged)
{
    Json json = parse_ok(R"({"tabs": [1], "tabs": [2, 3]})");
    EXPECT_EQ(object_of(json).required<JsonArray>("tabs").error(), "duplicate field `tabs`");
    // Read without JsonObject, the same marker gives "duplicate field" without the field name.
    EXPECT_EQ(json_as<int64_t>(json["tabs"]).error(), "duplicate field")
        << "the marker is refused even when reached without JsonObject";
}

// One JSON number against the integer and float readers.
struct NumberCase {
    // Each flag says whether the reader for that type accepts the text; why explains the case.
    const char* text;
    bool i64;
    bool u64;
    bool u8;
    bool f32;
    bool f64;
    const char* why;
};

std::string nested_arrays(std::size_t depth)
{
    // For example, nested_arrays(3) is "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedLikeAnyInvalidText)
{
    // Exactly max_json_depth levels are accepted, both as arrays and as objects each holding the
    // key a, with 1 innermost.
    EXPECT_TRUE(parse_json(nested_arrays(max_json_depth)).ok());
    std::string objects;
    for (std::size_t i = 0; i < max_json_depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(max_json_depth, '}');
    EXPECT_TRUE(parse_json(objects).ok());

    struct Case {
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        { nested_arrays(max_json_depth + 1), "one level too deep" },
        { "{\"model\":\"opus\",\"x\":" + nested_arrays(100000) + "}", "a settings file nested 100,000 levels" },
        { "{\"x\":1,\"x\":" + nested_arrays(max_json_depth) + "}", "the skipped value of a repeated key counts too" },
        { std::string(100000, '['), "deep and cut short" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.ok()) << c.why;
        // The message names 512, so max_json_depth must be 512 for these texts to be refused with
        // it.
        EXPECT_EQ(parsed.error(), "nesting deeper than 512 levels") << c.why;
    }
}

// Runs f on a thread whose stack holds a few hundred frames at most, so that a
// walk that recurses once per level overflows it.
template<typename F> void on_small_stack(F f)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // The stack is 256 KiB.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer that pthread_create takes.
    // It casts the argument back to F and calls it.
    auto run = [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &f), 0);
    // join waits for f to finish, so f, and anything it captures by reference, outlives the
    // thread's use of it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

template<typename J> J nested_json(std::size_t depth)
{
    // Builds from the inside out with a loop, so no stack is spent per level. Each step moves the
    // current value under key k of a fresh object. Depth 1 is [], and depth 3 is {"k":{"k":[]}}.
    J value = J::array();
    for (std::size_t i = 1; i < depth; ++i) {
        J outer = J::object();
        outer["k"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}

// The written form of nested_json: pretty with indent 2, else compact.
std::string nested_text(std::size_t depth, bool pretty)
{
    std::string text;
    // Opening level i indents its key by 2*i spaces, and closing level i puts its brace at
    // 2*(i-1). For depth 2 in pretty form this gives "{\n  \"k\": []\n}".
    for (std::size_t i = 1; i < depth; ++i)
        text += pretty ? "{\n" + std::string(2 * i, ' ') + "\"k\": " : "{\"k\":";
    text += "[]";
    for (std::size_t i = depth - 1; i > 0; --i)
        text += pretty ? "\n" + std::string(2 * (i - 1), ' ') + "}" : "}";
    return text;
}

TEST(Writers, DeepDocumentsCostHeapNotStack)
{
    // Documents built in memory can be deeper than any that is read.
    std::string compact;
    std::string pretty;
    // Only the texts leave the lambda: both documents are temporaries inside it, so they are
    // built, written and dropped on the small stack.
    on_small_stack([&] {
        compact = to_compact(nested_json<Json>(100000));
        pretty = to_pretty(nested_json<OrderedJson>(1000));
    });
    EXPECT_EQ(compact, nested_text(100000, false));
    EXPECT_EQ(pretty, nested_text(1000, true));
}

TEST(JsonAs, NumberFormsPerType)
{
    // 3.40282356e38 rounds down to the largest float and is taken as f32, whereas 3.4028236e38 and
    // 1e39 would round to infinity and are refused, not saturated.
    const NumberCase cases[] = {
        { "0", true, true, true, true, true, "zero fits everything" },
        { "-0", true, true, true, true, true, "negative zero is the integer 0" },
        { "255", true, true, true, true, true, "top of u8" },
        { "256", true, true, false, true, true, "just past u8" },
        { "-1", true, false, false, true, true, "negative refused by unsigned readers" },
        { "1.0", false, false, false, true, true, "a fraction is never an integer, even .0" },
        { "1e3", false, false, false, true, true, "an exponent is never an integer" },
        { "50.5", false, false, false, true, true, "fractional value" },
        { "9223372036854775807", true, true, false, true, true, "top of i64" },
        { "9223372036854775808", false, true, false, true, true, "just past i64" },
        { "-9223372036854775808", true, false, false, true, true, "bottom of i64" },
        { "-9223372036854775809", false, false, false, true, true, "below i64 becomes a float" },
        { "18446744073709551615", false, true, false, true, true, "top of u64" },
        { "18446744073709551616", false, false, false, true, true, "past u64 becomes a float" },
        { "3.4028235e38", false, false, false, true, true, "largest f32" },
        { "3.40282356e38", false, false, false, true, true, "rounds down to the largest f32" },
        { "3.4028236e38", false, false, false, false, true, "rounds up to infinity as f32" },
        { "1e39", false, false, false, false, true, "beyond f32 must not become infinity" },
        { "\"1\"", false, false, false, false, false, "a number in a string is a string" },
        { "null", false, false, false, false, false, "null is not a number" },
        { "true", false, false, false, false, false, "a boolean is not a number" },
    };
    // Each text goes through all five typed readers. For example, "256" fits i64 and u64 but not
    // u8, whose top is 255.
    for (const auto& c : cases) {
        Json json = parse_ok(c.text);
        EXPECT_EQ(json_as<int64_t>(json).ok(), c.i64) << c.text << ": " << c.why;
        EXPECT_EQ(json_as<uint64_t>(json).ok(), c.u64) << c.text << ": " << c.why;
        EXPECT_EQ(json_as<uint8_t>(json).ok(), c.u8) << c.text << ": " << c.why;
        EXPECT_EQ(json_as<float>(json).ok(), c.f32) << c.text << ": " << c.why;
        EXPECT_EQ(json_as<double>(json).ok(), c.f64) << c.text << ": " << c.why;
    }
}

TEST(JsonAs, ValuesSurviveExactly)
{
    // The integer extremes must come back exactly. A double cannot hold 2^63-1, so they cannot
    // pass through one.
    EXPECT_EQ(json_as<int64_t>(parse_ok("-9223372036854775808")).value(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(json_as<uint64_t>(parse_ok("18446744073709551615")).value(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(json_as<int64_t>(parse_ok("9223372036854775807")).value(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(json_as<float>(parse_ok("33.333332")).value(), 33.333332f);
    EXPECT_EQ(json_as<double>(parse_ok("7")).value(), 7.0) << "f64 accepts an integer";
    // An escaped NUL stays inside the string, and the explicit length 3 keeps it in the expected
    // value.
    EXPECT_EQ(json_as<std::string>(parse_ok("\"a\\u0000b\"")).value(), std::string("a\0b", 3));
    // The two-hour offset is removed, so the result equals the Unix seconds given plus 250,000,000
    // nanoseconds.
    EXPECT_EQ(json_as<UtcTime>(parse_ok("\"2025-03-01T10:15:30.250+02:00\"")).value(),
        utc_from_unix(1740816930, 250'000'000));
}

// Returns "(accepted)" when the read succeeds, so an unexpected success shows up as a mismatching
// message.
template<typename T> std::string read_error(const Json& json)
{
    auto result = json_as<T>(json);
    return result.ok() ? "(accepted)" : result.error();
}

TEST(JsonAs, ErrorsReadLikeSerde)
{
    struct Case {
        std::string (*read)(const Json&);
        const char* text;
        const char* message;
    };
    // Each alias is a plain function pointer to one instantiation, which fits Case::read.
    const auto as_bool = read_error<bool>;
    const auto as_string = read_error<std::string>;
    const auto as_i64 = read_error<int64_t>;
    const auto as_u64 = read_error<uint64_t>;
    const auto as_u8 = read_error<uint8_t>;
    const auto as_f32 = read_error<float>;
    const auto as_time = read_error<UtcTime>;
    const auto as_object = read_error<JsonObject>;
    const auto as_array = read_error<JsonArray>;

    // "invalid type" means the wrong JSON kind, while "invalid value" means the right kind but an
    // out-of-range number or an impossible date. Floats are shown with a decimal point (1e3 as
    // 1000.0), and strings are quoted with JSON escapes.
    const Case cases[] = {
        { as_bool, "\"x\"", "invalid type: string \"x\", expected a boolean" },
        { as_bool, "\"say \\\"hi\\\"\\n\"", "invalid type: string \"say \\\"hi\\\"\\n\", expected a boolean" },
        { as_string, "null", "invalid type: null, expected a string" },
        { as_string, "[1]", "invalid type: sequence, expected a string" },
        { as_string, "{}", "invalid type: map, expected a string" },
        { as_string, "false", "invalid type: boolean `false`, expected a string" },
        { as_i64, "1.0", "invalid type: floating point `1.0`, expected i64" },
        { as_i64, "1e3", "invalid type: floating point `1000.0`, expected i64" },
        { as_i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64" },
        { as_u64, "-1", "invalid value: integer `-1`, expected u64" },
        { as_u8, "256", "invalid value: integer `256`, expected u8" },
        { as_f32, "true", "invalid type: boolean `true`, expected f32" },
        { as_f32, "\"1.5\"", "invalid type: string \"1.5\", expected f32" },
        { as_time, "\"2025-02-29T00:00:00Z\"",
            "invalid value: string \"2025-02-29T00:00:00Z\", expected an RFC 3339 date-time" },
        { as_time, "0", "invalid type: integer `0`, expected an RFC 3339 date-time" },
        { as_object, "[]", "invalid type: sequence, expected a map" },
        { as_array, "{}", "invalid type: map, expected a sequence" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(parse_ok(c.text)), c.message) << c.text;
}

TEST(JsonAs, LongStringIsCutInMessagesOnACharacterBoundary)
{
    // The é occupies bytes 99 and 100 and so crosses the 100-byte cut. The message keeps the 99
    // a's, drops the é whole and adds "...".
    std::string text(99, 'a');
    text += "\xC3\xA9"; // 'é' straddles the cut at 100 bytes
    text += std::string(5000, 'b');
    auto result = json_as<bool>(Json(text));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "invalid type: string \"" + std::string(99, 'a') + "\"..., expected a boolean")
        << "a 2 MiB body must not echo back whole in a refusal, nor split a character";
}

TEST(JsonObject, RequiredOptionalAndDefaults)
{
    Json json = parse_ok(R"({"status": "processing", "claudeSessionId": null, "seq": 7, "nothing": null,
                                 "ctx": {"toolName": "Bash"}, "unknown": [1, 2]})");
    auto object = object_of(json);

    // required refuses both absent keys and null. optional reads both as none but still
    // type-checks a present value. value_or falls back only when the key is absent and refuses
    // null.
    EXPECT_EQ(object.required<std::string>("status").value(), "processing");
    EXPECT_EQ(object.required<std::string>("sid").error(), "missing field `sid`");
    EXPECT_EQ(object.required<std::string>("nothing").error(), "field `nothing`: invalid type: null, expected a string")
        << "null is a wrong type where the value is required";
    EXPECT_EQ(object.required<std::string>("seq").error(), "field `seq`: invalid type: integer `7`, expected a string");

    EXPECT_EQ(object.optional<std::string>("claudeSessionId").value(), std::nullopt) << "null reads as none";
    EXPECT_EQ(object.optional<std::string>("codexSessionId").value(), std::nullopt) << "absent reads as none";
    EXPECT_EQ(object.optional<uint64_t>("seq").value(), std::optional<uint64_t>(7));
    EXPECT_FALSE(object.optional<bool>("seq").ok()) << "a present value is still type-checked";

    EXPECT_EQ(object.value_or<uint64_t>("absent", 0).value(), 0u);
    EXPECT_EQ(object.value_or<uint64_t>("seq", 0).value(), 7u);
    EXPECT_EQ(
        object.value_or<std::string>("nothing", "").error(), "field `nothing`: invalid type: null, expected a string")
        << "a defaulted key does not accept null";

    auto ctx = object.optional<JsonObject>("ctx");
    ASSERT_TRUE(ctx.ok() && ctx.value().has_value()) << ctx.error();
    EXPECT_EQ(ctx.value()->required<std::string>("toolName").value(), "Bash");
    EXPECT_EQ(object.optional<JsonObject>("nothing").value(), std::nullopt);
    EXPECT_EQ(object.required<JsonObject>("status").error(),
        "field `status`: invalid type: string \"processing\", expected a map");

    EXPECT_FALSE(JsonObject::from(parse_ok("[]")).ok());
    // find on an absent key succeeds with nullptr, unlike a duplicate key, which fails.
    EXPECT_EQ(object.find("absent").value(), nullptr);
}

TEST(Writers, CompactSortsJsonKeysAndKeepsOrderedJsonOrder)
{
    Json sorted = parse_ok(R"({"b": 1, "a": [1, 2.5, "x"], "c": {}, "B": null})");
    // Json sorts keys bytewise, so "B" (0x42) comes before "a" (0x61).
    EXPECT_EQ(to_compact(sorted), R"({"B":null,"a":[1,2.5,"x"],"b":1,"c":{}})");

    OrderedJson ordered;
    ordered["status"] = "";
    ordered["msg"] = "hi";
    ordered["sid"] = "s";
    ordered["claudeSessionId"] = "c";
    // OrderedJson writes keys in insertion order.
    EXPECT_EQ(to_compact(ordered), R"({"status":"","msg":"hi","sid":"s","claudeSessionId":"c"})");
}

TEST(Writers, PrettyFormByteExact)
{
    EXPECT_EQ(to_pretty(OrderedJson::array()), "[]") << "an empty session list is written as two characters";
    EXPECT_EQ(to_pretty(Json::object()), "{}");

    OrderedJson session;
    session["id"] = "s1";
    session["phase"]
        = { { "kind", "waitingForApproval" }, { "ctx", { { "toolUseId", "t" }, { "resolvable", false } } } };
    session["tags"] = OrderedJson::array();
    session["meta"] = OrderedJson::object();
    session["isUnread"] = true;
    OrderedJson list = OrderedJson::array({ session, OrderedJson::array({ 1, nullptr }) });
    EXPECT_EQ(to_pretty(list),
        "[\n"
        "  {\n"
        "    \"id\": \"s1\",\n"
        "    \"phase\": {\n"
        "      \"kind\": \"waitingForApproval\",\n"
        "      \"ctx\": {\n"
        "        \"toolUseId\": \"t\",\n"
        "        \"resolvable\": false\n"
        "      }\n"
        "    },\n"
        "    \"tags\": [],\n"
        "    \"meta\": {},\n"
        "    \"isUnread\": true\n"
        "  },\n"
        "  [\n"
        "    1,\n"
        "    null\n"
        "  ]\n"
        "]");
}

TEST(Writers, StringsEscapedAsJsonRequiresAndBadUtf8Replaced)
{
    Json value = std::string("q\" b\\ /\n\t\x01 \xC3\xA9 \xE2\x9C\x93");
    EXPECT_EQ(to_compact(value), "\"q\\\" b\\\\ /\\n\\t\\u0001 \xC3\xA9 \xE2\x9C\x93\"");

    Json bad = std::string("a\xFFz");
    EXPECT_EQ(to_compact(bad), "\"a\xEF\xBF\xBDz\"") << "invalid UTF-8 in a written string must not throw";
    EXPECT_EQ(to_pretty(OrderedJson(std::string("\xC3"))), "\"\xEF\xBF\xBD\"");
}

TEST(Writers, LayoutIsNlohmannsDump)
{
    // Documents whose numbers nlohmann writes in their shortest form: there the
    // two writers must agree byte for byte.
    const char* texts[] = {
        R"({"a": {"b": [[], {}, [1, [2, {"c": null}]]]}, "e": "", "f": false})",
        R"([-1, 0, 18446744073709551615, -9223372036854775808, 2.5, -0.0, 0.0, 1.5e300, 5e-324])",
        R"([0.001234, 0.0001, 1e-5, 123456789012345.0, 1e15, 1e16, 1.25e+20, 1.7976931348623157e308])",
        R"({"s": "\u00e9\u2028\"\\\/\b\f\n\r\t\u001f\u007f", "\u00e9": 1, "A": 2})",
    };
    // These texts hold only numbers that nlohmann already writes in shortest form. For both key
    // orders, compact must equal dump() and pretty must equal dump(2).
    for (const char* text : texts) {
        Json sorted = parse_ok(text);
        EXPECT_EQ(to_compact(sorted), sorted.dump()) << text;
        EXPECT_EQ(to_pretty(sorted), sorted.dump(2)) << text;
        OrderedJson ordered = OrderedJson::parse(text);
        EXPECT_EQ(to_compact(ordered), ordered.dump()) << text;
        EXPECT_EQ(to_pretty(ordered), ordered.dump(2)) << text;
    }
}

TEST(Writers, DoublesComeOutShortestAndReadBackExactly)
{
    EXPECT_EQ(to_compact(Json(1.0004440000000001)), "1.000444") << "nlohmann alone writes 17 digits for this double";
    // The fixed seed makes the 200,000 random bit patterns the same on every run. Patterns with
    // all exponent bits set are infinities or NaNs and are skipped.
    std::mt19937_64 random(777);
    for (int i = 0; i < 200'000; ++i) {
        uint64_t pattern = random();
        double value;
        std::memcpy(&value, &pattern, sizeof value);
        if (!std::isfinite(value))
            continue;
        Json json = value;
        std::string ours = to_compact(json);
        std::string theirs = json.dump();
        double back = std::strtod(ours.c_str(), nullptr);
        // memcmp compares the bits, so -0.0 must not come back as 0.0, a difference == would miss.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << ours << " must read back as the same double";
        ASSERT_LE(ours.size(), theirs.size()) << ours << " vs " << theirs;
        if (ours.size() == theirs.size()) {
            // Equally short texts may differ in the last digit, never in layout.
            auto shape = [](std::string text) {
                for (char& c : text)
                    c = (c >= '0' && c <= '9') ? '0' : c;
                return text;
            };
            ASSERT_EQ(shape(ours), shape(theirs)) << ours << " must be laid out as nlohmann does: " << theirs;
        }
    }
}

TEST(Writers, NotchPositionFileForm)
{
    OrderedJson body;
    // json_f32 writes a float by its own shortest digits, so 0.1f comes out as 0.1 rather than the
    // 0.10000000149011612 of its double value.
    body["x"] = json_f32(0.1f);
    body["y"] = json_f32(1440.0f);
    body["w"] = json_f32(33.333332f);
    body["h"] = json_f32(-12.5f);
    body["screen_w"] = json_f32(1512.0f);
    // A NaN is written as null.
    body["screen_h"] = json_f32(std::numeric_limits<float>::quiet_NaN());
    OrderedJson file;
    file["body"] = body;
    EXPECT_EQ(to_pretty(file),
        "{\n"
        "  \"body\": {\n"
        "    \"x\": 0.1,\n"
        "    \"y\": 1440.0,\n"
        "    \"w\": 33.333332,\n"
        "    \"h\": -12.5,\n"
        "    \"screen_w\": 1512.0,\n"
        "    \"screen_h\": null\n"
        "  }\n"
        "}");

    OrderedJson empty;
    empty["body"] = nullptr;
    EXPECT_EQ(to_pretty(empty), "{\n  \"body\": null\n}");
}

TEST(JsonF32, ShortestTextPerValue)
{
    struct Case {
        float value;
        const char* text;
    };
    // Whole values keep ".0", the largest float uses an e+38 exponent, and infinities and NaN
    // become null.
    const Case cases[] = {
        { 0.1f, "0.1" },
        { 1440.0f, "1440.0" },
        { 33.333332f, "33.333332" },
        { 0.0f, "0.0" },
        { -0.0f, "-0.0" },
        { 16777216.0f, "16777216.0" },
        { 3.4028235e38f, "3.4028235e+38" },
        { std::numeric_limits<float>::infinity(), "null" },
        { -std::numeric_limits<float>::infinity(), "null" },
        { std::numeric_limits<float>::quiet_NaN(), "null" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_compact(json_f32(c.value)), c.text) << "value " << c.value;
}

// Significant digits of a decimal text such as "-1.2500e+03" (here 3).
int significant_digits(const std::string& text)
{
    // Only digits before any exponent count, with leading and trailing zeros removed:
    // "-1.2500e+03" gives "12500", whose non-zero span "125" is 3. Inner zeros count, and all
    // zeros count as 1.
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 1;
    auto last = digits.find_last_not_of('0');
    return static_cast<int>(last - first + 1);
}

TEST(JsonF32, EveryWrittenFloatReadsBackExactlyInAtMostNineDigits)
{
    // Nine significant digits are always enough to recover a float, so a longer text would not be
    // the shortest form.
    std::mt19937 random(12345);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 200'000; ++i) {
        uint32_t pattern = bits(random);
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        if (!std::isfinite(value))
            continue;
        std::string text = to_compact(json_f32(value));
        float back = std::strtof(text.c_str(), nullptr);
        // The comparison is on bits, so a sign lost on -0.0 would fail.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text << " must read back as the same float";
        ASSERT_LE(significant_digits(text), 9) << text << " is longer than a float's shortest form";
    }
}

} // namespace
} // namespace havrel

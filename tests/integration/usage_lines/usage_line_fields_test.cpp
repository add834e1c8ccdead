// Tests for reading a Claude or Codex line's fields from its structural index: where it reads a line, the parser
// agrees.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/logs/jsonl.h"
#include "integration/usage_lines/usage_line_fields.h"
#include "integration/usage_lines/usage_reading.h"

namespace havrel {
namespace {

// A line as the reader holds it: followed by its line feed, then padding.
class HeldLine {
public:
    // The buffer holds one byte more than the line. The line feed is written after the text and is
    // counted in the text's size, while m_size leaves it out. line() therefore stops before the
    // feed, yet the feed and padding still follow the view in memory, where the index reader looks
    // past the end.
    explicit HeldLine(std::string_view line)
        : m_text(PaddedText::with_capacity(line.size() + 1))
    {
        std::memcpy(m_text.data(), line.data(), line.size());
        m_text.data()[line.size()] = '\n';
        m_text.set_size(line.size() + 1);
        m_size = line.size();
    }
    // Ends before the line feed, as the reader hands lines over.
    std::string_view line() const { return m_text.view().substr(0, m_size); }

private:
    PaddedText m_text;
    std::size_t m_size;
};

// Flattens every field into one text, so a single EXPECT_EQ compares the index's result with the
// parser's and prints the whole difference. A missing optional prints "-" and a present text is
// quoted.
std::string describe(const ClaudeUsageFields& f)
{
    auto text = [](const std::optional<std::string_view>& t) { return t ? "'" + std::string(*t) + "'" : "-"; };
    // Every bit of a cost: the walk reads decimals itself.
    auto exact = [](const std::optional<double>& cost) {
        if (!cost)
            return std::string("-");
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%a", *cost);
        return std::string(buffer);
    };
    std::string out = "api_error=" + std::to_string(f.api_error) + " timestamp=" + text(f.timestamp)
        + " usage=" + std::to_string(f.usage) + " counts=" + std::to_string(f.input_tokens) + "/"
        + std::to_string(f.output_tokens) + "/" + std::to_string(f.cache_creation_tokens) + "/"
        + std::to_string(f.cache_read_tokens) + " model=" + text(f.model) + " id=" + text(f.message_id)
        + " cost=" + exact(f.cost_usd) + " request=" + text(f.request_id) + " tools=";
    // Tool uses are printed in order, so a missing, extra or reordered use also differs.
    for (const auto& use : f.tool_uses)
        out += std::string(use.name) + "(" + text(use.command) + ")";
    return out;
}

std::string describe(const CodexLineFields& f)
{
    auto text = [](const std::optional<std::string_view>& t) { return t ? "'" + std::string(*t) + "'" : "-"; };
    auto integer = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    // The percentage is printed exactly with %a, for the same reason as a Claude cost.
    char used[64] = "-";
    if (f.used_percent)
        std::snprintf(used, sizeof used, "%a", *f.used_percent);
    std::string room;
    // codex_arguments is given the scratch string room. Its result is copied into a std::string at
    // once, while room is still alive.
    std::string arguments = f.arguments ? "'" + std::string(codex_arguments(f, room)) + "'" : "-";
    return "type=" + text(f.type) + " timestamp=" + text(f.timestamp) + " payload=" + std::to_string(f.payload)
        + " payload_type=" + text(f.payload_type) + " id=" + text(f.id) + " cwd=" + text(f.cwd)
        + " model=" + text(f.model) + " name=" + text(f.name) + " arguments=" + arguments
        + " last_usage=" + std::to_string(f.last_usage) + " counts=" + std::to_string(f.input_tokens) + "/"
        + std::to_string(f.cached_input_tokens) + "/" + std::to_string(f.output_tokens) + " used=" + used
        + " window=" + integer(f.window_minutes) + " resets=" + integer(f.resets_at);
}

// The two readers of a line.
struct ClaudeReaders {
    using Fields = ClaudeUsageFields;
    // Pairs the reader that works from the structural index with the one that reads a parsed
    // object, both for the same fields type. index_agrees_with_parser can then run either line
    // kind through one template.
    static constexpr auto index = index_claude_usage_fields;
    static constexpr auto parsed = claude_usage_fields;
};
struct CodexReaders {
    using Fields = CodexLineFields;
    static constexpr auto index = index_codex_line_fields;
    static constexpr auto parsed = codex_line_fields;
};

simdjson::dom::parser& indexer()
{
    // Built once on the first call and shared by every case after it. The EXPECT inside reports a
    // failed allocation in whichever test calls first.
    static simdjson::dom::parser indexer = [] {
        simdjson::dom::parser parser;
        // The 64 KiB allocated here bounds the size of line the index can work on. A parser with
        // no allocation refuses every line, as shown below.
        EXPECT_EQ(parser.allocate(64 * 1024), simdjson::SUCCESS);
        return parser;
    }();
    return indexer;
}

// Reads the line from its index; where that takes it, the parser must take it too
// with the same fields. Answers whether the index took it.
template<typename Readers = ClaudeReaders> bool index_agrees_with_parser(std::string_view text, const std::string& what)
{
    HeldLine held(text);
    typename Readers::Fields fast;
    // fast is filled only from the structural index. taken says whether the index could handle the
    // line by itself.
    bool taken = Readers::index(held.line(), indexer(), fast);
    // One parser per Readers instantiation, kept across calls.
    static JsonLineParser parser(64 * 1024);
    // The line is parsed whether or not the index took it.
    auto object = parser.parse_object(held.line());
    // The index may refuse a line that the parser accepts. Only a line the index took must also
    // parse with the same fields.
    if (!taken)
        return false;
    EXPECT_TRUE(object.has_value()) << what << ": the index took a line the parser refuses";
    // The refusal is already recorded as a failure. Returning true still counts the line as taken,
    // so the callers' expectations on taken are not thrown off as well.
    if (!object)
        return true;
    typename Readers::Fields parsed;
    Readers::parsed(*object, parsed);
    // The what text names the case or mutation, so a mismatch can be traced back.
    EXPECT_EQ(describe(fast), describe(parsed)) << what;
    return true;
}

// An assistant line holding every field the Claude reader takes: message id, model, a Bash tool
// use with its command, the four usage counts, requestId and timestamp. Keys such as type and id
// also appear at other levels, and only the right level may count.
const std::string usage_line
    = R"({"parentUuid":"f237f4cb","isSidechain":false,"message":{"id":"msg_01d5","type":"message",)"
      R"("role":"assistant","model":"claude-opus-4-5-20251101","content":[{"type":"thinking",)"
      R"("thinking":"","signature":"6931"},{"type":"tool_use","id":"toolu_01","name":"Bash",)"
      R"("input":{"command":"git status && make -j3","description":"check"}}],)"
      R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,)"
      R"("cache_creation_input_tokens":2524,"cache_read_input_tokens":15858,"output_tokens":1524,)"
      R"("output_tokens_details":{"thinking_tokens":0},"service_tier":"standard",)"
      R"("cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":2524},)"
      R"("iterations":[],"fallback_credit":null},"stop_details":null},"apiBlockIndex":0,)"
      R"("requestId":"req_013a","type":"assistant","timestamp":"2026-11-28T13:46:09.588Z",)"
      R"("cwd":"/home/user/src/webapp","version":"2.1.328"})";

TEST(ClaudeUsageFields, IndexReadsWhatTheParserReads)
{
    struct Case {
        std::string line;
        bool taken; // whether the index takes the line (else the parser does, or refuses it)
        const char* why;
    };
    // Forty nested arrays, far deeper than the five-level case below that the walk still takes.
    const std::string deep_open(40, '['), deep_close(40, ']');
    // Integers are read by the index only up to 18 digits. 123456789012345678 is taken, but
    // 1234567890123456789 (19 digits, though within int64) is left to the parser, as are minus
    // zero and exponents.
    const Case cases[] = {
        { usage_line, true, "a usage line as written" },
        { "  \t" + usage_line + " \r", true, "white space around" },
        { "{}", true, "an empty object" },
        { R"({"message":{"content":"say \"usage\":{\"input_tokens\":9}"},"usage":{"input_tokens":3}})", true,
            "keys inside a string and at the wrong level" },
        { R"({"message":{"x":{"usage":{"input_tokens":5}},"usage":{"input_tokens":7,"input_tokens":8}}})", true,
            "a nested object with the same key; the first of duplicates" },
        { R"({"timestamp":5,"timestamp":"2026-11-28T13:46:09Z","message":{"timestamp":"x"}})", true,
            "the first timestamp is no text" },
        { R"({"message":{"usage":[1,2]},"message":{"usage":{"input_tokens":1}}})", true, "usage is no object" },
        { R"({"message":"text","requestId":"r","costUSD":3})", true, "message is no object" },
        { R"({"message":{"usage":{"input_tokens":5.0,"output_tokens":-4,"cache_read_input_tokens":"7",)"
          R"("cache_creation_input_tokens":true}}})",
            true, "counts of every type" },
        { R"({"message":{"usage":{"input_tokens":123456789012345678}}})", true, "18 digits" },
        { R"({"message":{"usage":{"input_tokens":1234567890123456789}}})", false, "19 digits" },
        { R"({"message":{"usage":{"input_tokens":18446744073709551615}}})", false, "beyond int64" },
        { R"({"message":{"usage":{"input_tokens":-0}}})", false, "minus zero" },
        { R"({"message":{"usage":{"input_tokens":1e3}}})", false, "an exponent" },
        { R"({"a":0.000123,"b":-12.5,"c":0})", true, "decimals and zero" },
        { R"({"costUSD":"0.5","isApiErrorMessage":"true"})", true, "cost and error flag as texts" },
        { R"({"isApiErrorMessage":true,"isApiErrorMessage":false})", true, "the error flag" },
        { R"({"isApiErrorMessage":false})", true, "no error" },
        { R"({"message":{"usage":{"input_tokens":5}})", false, "cut short" },
        { R"({"message":{"usage":{"input_tokens":5}}} x)", false, "trailing text" },
        { R"({"a":1}{"b":2})", false, "two values" },
        { R"({"a":1,})", false, "a trailing comma" },
        { R"({"a" 1})", false, "no colon" },
        { R"({"a":01})", false, "a leading zero" },
        { R"({"a":1.})", false, "no fraction digits" },
        { R"({"a":.5})", false, "no integer digits" },
        { R"({"a":-})", false, "a lone minus" },
        { R"({"a":tru})", false, "a cut literal" },
        { R"({"a":truex})", false, "a longer literal" },
        { R"({"a":nul,"b":1})", false, "a cut null" },
        { R"({"a":"\x"})", false, "an invalid escape" },
        { R"({"a":"\u0041"})", false, "a \\u escape is left to the parser" },
        { R"({"message":{"\u0075sage":{"input_tokens":5}}})", false, "an escaped key" },
        { R"({"timestamp":"2026-11-28T13:46:09\/Z"})", false, "an escaped needed text" },
        { R"({"a":"tab	inside"})", false, "a raw control character" },
        { std::string(R"({"a":"nul)") + '\0' + R"("})", false, "a zero byte" },
        { R"({"a":"caf)"
          "\xc3\xa9"
          R"( ok \ud83d"})",
            false, "UTF-8 and a surrogate escape" },
        { R"({"a":"caf)"
          "\xc3\xa9"
          R"( ok"})",
            true, "valid UTF-8" },
        { R"({"a":"caf)"
          "\xc3"
          R"( ok"})",
            false, "invalid UTF-8" },
        { R"({"a":"over)"
          "\xc0\xaf"
          R"("})",
            false, "an overlong form" },
        { "{\"a\":1\xc3\xa9}", false, "UTF-8 outside a text" },
        { R"([{"message":{}}])", false, "an array at the root" },
        { R"({"a":)" + deep_open + deep_close + "}", false, "deeper than the walk goes" },
        { R"({"a":[[[[{"b":[{}]}]]]]})", true, "nested within the walk's depth" },
        { R"({"message":{"content":[1,"x",{"type":"tool_use","input":{"command":"ls"},"name":"Bash"},)"
          R"({"type":"tool_use","name":"Read","input":{"command":"not a shell"}},)"
          R"({"type":"tool_use","name":"Bash","input":"ls"},{"type":"text","name":"Bash"},)"
          R"({"type":"tool_use","name":"BashTool","input":{"command":5,"command":"x"}},{"name":"Edit"},)"
          R"({"type":"tool_use","name":"PowerShellTool","input":{"command":"dir"},"input":{"command":"y"}}]}})",
            true, "tool uses of every shape" },
        { R"({"message":{"content":{"type":"tool_use","name":"Bash"}}})", true, "content is no array" },
        { R"({"message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"echo \"x\""}}]}})", false,
            "an escaped command" },
        { R"({"message":{"content":[{"type":"tool_use","name":"Read","input":{"path":"a\"b"}}]}})", true,
            "an escaped text that is not needed" },
        { R"({"costUSD":0.5,"message":{"usage":{"input_tokens":1}}})", true, "a decimal cost" },
        { R"({"costUSD":0.1000000000000000055511151231257827,"a":1})", true, "a cost of many digits" },
        { R"({"costUSD":-12.75})", true, "a negative cost" },
        { R"({"costUSD":9007199254740993.0})", true, "a cost halfway between two doubles" },
        { R"({"costUSD":0.30000000000000004441})", true, "a cost just past a double" },
        { R"({"costUSD":0.0000000000000000000000000000000000000000000000001})", true, "a tiny cost" },
        { R"({"costUSD":1e-3})", false, "an exponent is left to the parser" },
        { R"({ "message" : { "usage" : { "input_tokens" : 5 } , "model" : "m" } , "requestId" : "r" })", true,
            "white space between all tokens" },
        { R"({"a":[1 ,2 , {"b" :null } ] ,"c":true})", true, "white space inside skipped values" },
        { R"({"a":[{"b":1},{"c":[]},[],{}],"message":{"usage":{"output_tokens":2}}})", true,
            "skipped containers closing together" },
        { R"({"a":[1 2]})", false, "no comma between elements" },
        { R"({"a":{"b":1 "c":2}})", false, "no comma between members" },
        { R"({"a":{"b"}})", false, "a key without a value" },
        { R"({"a":{"b":}})", false, "a colon without a value" },
        { R"({"a":[1,]})", false, "a trailing comma in an array" },
        { R"({"a":{1:2}})", false, "a number as key" },
        { R"({"a":[1:2]})", false, "a colon in an array" },
        { R"({"a":{"b":1]})", false, "a bracket closing a brace" },
        { R"({"a":["x"}]})", false, "a brace closing a bracket" },
        { R"({"a":"x""y"})", false, "two strings in a row" },
        { R"({"a":1"y"})", false, "a string right after a number" },
        { R"({"a":true"y"})", false, "a string right after a literal" },
        { R"({"a":"x"1})", false, "a number right after a string" },
        { R"({"a":"\\"})", true, "an escaped backslash closing a string" },
        { R"({"a":"\\\"})", false, "an escaped quote leaving the string open" },
        { R"({"a":"\\\\\"b"})", true, "an escaped quote after escaped backslashes" },
        { R"({"a":1}})", false, "one brace too many" },
        { R"({"a":[1]]})", false, "one bracket too many" },
        { R"({"message":{"id":"x\"y"}})", false, "an escaped needed text" },
        { R"({"a":1} )", true, "white space after the line" },
    };
    for (const auto& c : cases) {
        // Checks both agreement and whether the index took the line.
        bool taken = index_agrees_with_parser(c.line, c.why);
        EXPECT_EQ(taken, c.taken) << c.why;
    }
}

TEST(ClaudeUsageFields, IndexLeavesALineWithoutItsLineFeedToTheParser)
{
    // Eight bytes, the last one a space, followed by the padding's zero byte.
    PaddedText text(R"({"a":1} )");
    simdjson::dom::parser parser;
    ASSERT_EQ(parser.allocate(64), simdjson::SUCCESS);
    ClaudeUsageFields fields;
    // The 7-byte view is followed by the space, not a line feed or zero, so the index refuses it.
    EXPECT_FALSE(index_claude_usage_fields(std::string_view(text.data(), 7), parser, fields)); // a space follows
    EXPECT_TRUE(
        index_claude_usage_fields(std::string_view(text.data(), 8), parser, fields)); // the padding's zero follows
    // Never allocated, so it has no room for an index and every line is refused.
    simdjson::dom::parser no_room;
    EXPECT_FALSE(index_claude_usage_fields(std::string_view(text.data(), 8), no_room, fields))
        << "no room for an index";
}

// One to three bytes that matter to the grammar, put in, taken out or changed anywhere.
std::string mutated(std::string line, std::mt19937& random)
{
    // Bytes that matter to the grammar, plus a tab, CR, a zero byte, other control bytes, a lone
    // high byte and a valid two-byte UTF-8 sequence. The zero byte is appended by itself because a
    // string literal would end there.
    static const std::string alphabet
        = std::string("{}[]\":,\\ /0123456789-+.eEtrufalsnbx\t\r") + '\0' + "\x01\x7f\x80\xc3\xa9";
    // One to three edits per line.
    int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
        // at may equal the size, so an insert can land after the last byte. Erase and replace skip
        // that place.
        std::size_t at = random() % (line.size() + 1);
        char c = alphabet[random() % alphabet.size()];
        // Insert, erase and replace are each picked about a third of the time.
        switch (random() % 3) {
        case 0:
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
        case 1:
            if (at < line.size())
                line.erase(at, 1);
            break;
        default:
            if (at < line.size())
                line[at] = c;
            break;
        }
    }
    return line;
}

TEST(ClaudeUsageFields, IndexAgreesWithTheParserOnMutatedLines)
{
    const std::string lines[] = {
        usage_line,
        R"({"message":{"usage":{"input_tokens":1,"output_tokens":-2.5},"content":[{"type":"tool_use","name":"Bash",)"
        R"("input":{"command":"a|b"}}]},"timestamp":"2026-01-01T00:00:00Z","isApiErrorMessage":false,"costUSD":2})",
    };
    // A fixed seed makes each round's mutated line the same on every run.
    std::mt19937 random(37);
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        // Rounds alternate between the two base lines.
        std::string line = mutated(lines[round % std::size(lines)], random);
        taken += index_agrees_with_parser(line, "round " + std::to_string(round) + ": " + line) ? 1 : 0;
        // Stops at the first failure, so one bad rule does not repeat its message thousands of
        // times.
        if (HasFailure())
            break;
    }
    // Most edits keep the line in the subset or break it: both sides are exercised.
    EXPECT_GT(taken, 2000);
    EXPECT_LT(taken, 18000);
}

// Real rollout lines, each a kind the reader reads.
const std::string token_count_line
    = R"({"timestamp":"2026-12-13T14:02:35.283Z","ordinal":13,"type":"event_msg","payload":{"type":"token_count",)"
      R"("info":{"total_token_usage":{"input_tokens":9120,"cached_input_tokens":0,"cache_write_input_tokens":0,)"
      R"("output_tokens":55,"reasoning_output_tokens":12,"total_tokens":9175},"last_token_usage":{"input_tokens":9120,)"
      R"("cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":55,"reasoning_output_tokens":12,)"
      R"("total_tokens":9175},"last_usage_includes_reasoning":false,"model_context_window":258400},"rate_limits":)"
      R"({"limit_id":"codex","limit_name":null,"primary":{"used_percent":12.5,"window_minutes":300,)"
      R"("resets_at":1797181354},"secondary":{"used_percent":40.0,"window_minutes":10080,"resets_at":1797440554},)"
      R"("credits":null,"individual_limit":null,"spend_control_reached":null,"plan_type":null,)"
      R"("rate_limit_reached_type":null}}})";
// The arguments member is JSON text held in a string, so its quotes arrive escaped. The index must
// take such escapes here even though it refuses escapes in the other texts it reads.
const std::string function_call_line
    = R"({"timestamp":"2026-12-13T14:02:34.277Z","ordinal":9,"type":"response_item","payload":{"type":"function_call",)"
      R"("status":"completed","id":"fc_730e18f15e24463ab648ce26","name":"exec_command","arguments":"{\"cmd\": )"
      R"(\"echo hello > out.txt\", \"yield_time_ms\": 10000}","call_id":"call_30a43e7e6f9c441aa0b9b04d",)"
      R"("internal_chat_message_metadata_passthrough":{"turn_id":"01a26fb6-61b5-7922-a295-5cfe325770e9"}},)"
      R"("metadata":{"history_sequence":4,"sampled_through_sequence":3,"client_authored":false,"user_input_order":1}})";

// The lines of a real rollout the reader parses.
std::vector<std::string> rollout_lines(const char* name)
{
    std::vector<std::string> lines;
    // Fixtures are read from HAVREL_FIXTURES_DIR under codex/rollouts.
    auto text = read_whole_file(std::filesystem::path(HAVREL_FIXTURES_DIR) / "codex" / "rollouts" / name);
    EXPECT_TRUE(text.has_value()) << name;
    if (text)
        for_each_line(text->view(), [&](std::string_view line) {
            // Keeps a line only when next_codex_candidate finds something in it from offset 0, so
            // only lines the reader would go on to read are used.
            if (next_codex_candidate(line, 0) != std::string_view::npos)
                lines.emplace_back(line);
        });
    return lines;
}

TEST(CodexLineFields, IndexReadsWhatTheParserReads)
{
    struct Case {
        std::string line;
        bool taken;
        const char* why;
    };
    const Case cases[] = {
        { token_count_line, true, "a token_count line as written" },
        { function_call_line, true, "a function_call line, its arguments escaped" },
        { R"({"type":"session_meta","payload":{"id":"s1","cwd":"/home/user/p","base_instructions":{"text":"a\n\"b\"",)"
          R"("id":"x"},"git":{"cwd":"/other"}}})",
            true, "session_meta, members of the same name deeper" },
        { R"({"type":"turn_context","payload":{"cwd":"/p","model":"gpt","model":"other","cwd":"/q"}})", true,
            "turn_context, the first of duplicates" },
        { R"({"type":"event_msg","payload":{"type":"patch_apply_end"},"type":"x"})", true, "patch_apply_end" },
        { R"({"type":"session_meta","payload":[{"id":"s"}],"payload":{"id":"t"}})", true, "payload is no object" },
        { R"({"type":5,"timestamp":null,"payload":{"type":{"a":1},"id":7,"cwd":[],"model":true,"name":null}})", true,
            "texts of other types" },
        { R"({"id":"top","cwd":"/top","payload":{"x":{"id":"deep","info":{"last_token_usage":{"input_tokens":1}}}}})",
            true, "members at the wrong level" },
        { R"({"type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":null}})", true,
            "no info, no rate limits" },
        { R"({"payload":{"info":5,"info":{"last_token_usage":{"input_tokens":3}}}})", true,
            "the first info is no object" },
        { R"({"payload":{"info":{"last_token_usage":[1],"last_token_usage":{"input_tokens":3}}}})", true,
            "the first last_token_usage is no object" },
        { R"({"payload":{"info":{"total_token_usage":{"input_tokens":9,"output_tokens":9},"last_token_usage":)"
          R"({"input_tokens":5.0,"cached_input_tokens":"7","output_tokens":-4,"input_tokens":6}}}})",
            true, "counts of every type, the totals before" },
        { R"({"payload":{"info":{"last_token_usage":{"output_tokens":1234567890123456789}}}})", false, "19 digits" },
        { R"({"payload":{"rate_limits":{"primary":{"used_percent":12,"window_minutes":300,"resets_at":null}}}})", true,
            "an integer percentage, no reset" },
        { R"({"payload":{"rate_limits":{"primary":{"used_percent":"12","window_minutes":300.0,"resets_at":-5}}}})",
            true, "a text percentage, a decimal window" },
        { R"({"payload":{"rate_limits":{"primary":null,"primary":{"used_percent":1,"window_minutes":1}}}})", true,
            "the first primary is null" },
        { R"({"payload":{"rate_limits":{"secondary":{"used_percent":1},"primary":{"used_percent":0.125,)"
          R"("used_percent":7,"window_minutes":-3}}}})",
            true, "the primary after the secondary" },
        { R"({"payload":{"rate_limits":{"primary":{"used_percent":1e2}}}})", false, "an exponent" },
        { R"({"payload":{"arguments":"{\"cmd\":\"a\\tb\\nc\\/d\\\\e\\bf\\fg\\rh \\\"q\\\"\"}"}})", true,
            "arguments with escaped escapes" },
        { R"({"payload":{"arguments":"a\tb\nc\/d\\e\bf\fg\rh \"q\""}})", true, "arguments with every escape but \\u" },
        { R"({"payload":{"arguments":"\\\\"}})", true, "arguments of escaped backslashes" },
        { R"({"payload":{"arguments":"{\"cmd\":\"\u00e9\"}"}})", false, "arguments with a \\u escape" },
        { R"({"payload":{"arguments":{"cmd":"ls"},"arguments":"x"}})", true, "arguments as an object" },
        { R"({"payload":{"arguments":"ok"},"x":"\q"})", false, "an invalid escape elsewhere" },
        { R"({"payload":{"id":"a\"b"}})", false, "an escaped id" },
        { R"({"payload":{"cwd":"C:\\p"}})", false, "an escaped cwd" },
        { R"({"payload":{"name":"exec\/command"}})", false, "an escaped name" },
        { R"({"type":"event\u005fmsg"})", false, "a \\u escape in the type" },
        { R"({"timestamp":"2026-12-13T14:02:35\/Z"})", false, "an escaped timestamp" },
        { R"({"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}}})", false, "cut short" },
        { R"({"payload":{"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})", false,
            "deeper than the walk goes" },
        { R"({"payload":{"info":{"last_token_usage":{"input_tokens":1}}}} )", true, "white space after" },
    };
    for (const auto& c : cases) {
        bool taken = index_agrees_with_parser<CodexReaders>(c.line, c.why);
        EXPECT_EQ(taken, c.taken) << c.why;
    }
    // The window codex_rate_limit_window reads from the same fields.
    JsonLineParser parser;
    HeldLine held(token_count_line);
    CodexLineFields fields;
    ASSERT_TRUE(index_codex_line_fields(held.line(), indexer(), fields));
    // The rate-limit window is built once from the index's fields and once from the parsed object,
    // then compared member by member.
    auto window = codex_rate_limit_window(fields);
    auto expected = codex_rate_limit_window(*parser.parse_object(held.line()));
    ASSERT_TRUE(window && expected);
    EXPECT_EQ(window->used, expected->used);
    EXPECT_EQ(window->window_seconds, expected->window_seconds);
    EXPECT_EQ(window->resets_at, expected->resets_at);
    EXPECT_EQ(window->timestamp, expected->timestamp);
    EXPECT_EQ(window->progress, expected->progress);
}

TEST(CodexLineFields, IndexTakesEveryRealLineTheReaderParses)
{
    for (const char* name : { "apierror.jsonl", "basic.jsonl", "esc-noanswer.jsonl", "fail.jsonl", "resume.jsonl",
             "tui-compact.jsonl", "tui-esc-deny.jsonl", "tui-escalate.jsonl", "twotools.jsonl" }) {
        // Every fixture line the reader parses must be taken by the index and read the same way,
        // so the index covers real lines and not just hand-made ones.
        for (const std::string& line : rollout_lines(name))
            EXPECT_TRUE(index_agrees_with_parser<CodexReaders>(line, name + (": " + line.substr(0, 120)))) << name;
    }
}

TEST(CodexLineFields, IndexAgreesWithTheParserOnMutatedLines)
{
    std::vector<std::string> lines = { token_count_line, function_call_line };
    // From basic.jsonl, the turn_context line is taken whole and the session_meta line is taken
    // cut short. The size check below needs exactly one of each.
    for (std::string line : rollout_lines("basic.jsonl")) {
        if (line.find("\"turn_context\"") != std::string::npos)
            lines.push_back(line);
        // The session_meta line with the first 600 bytes of its instructions (of 21 KB): edits land
        // around its members as often.
        std::size_t text = line.find("\"base_instructions\":{\"text\":\"");
        if (line.find("\"session_meta\"") != std::string::npos && text != std::string::npos) {
            // Keeps 600 bytes of the instructions text and cuts up to the quote that closes it,
            // just before "provenance".
            std::size_t from = text + 600, to = line.find("\",\"provenance\"", from);
            ASSERT_NE(to, std::string::npos);
            // Steps back over backslashes before the cut, so the kept text does not end in one
            // that would escape the closing quote.
            while (line[from - 1] == '\\')
                --from;
            // erase works in place and returns the line, which is copied into the list.
            lines.push_back(line.erase(from, to - from));
        }
    }
    // The two hand-written lines plus the two taken from the fixture.
    ASSERT_EQ(lines.size(), 4u);
    std::mt19937 random(39);
    int taken = 0;
    for (int round = 0; round < 20000; ++round) {
        // The four base lines take turns.
        std::string line = mutated(lines[static_cast<std::size_t>(round) % lines.size()], random);
        taken += index_agrees_with_parser<CodexReaders>(line, "round " + std::to_string(round) + ": " + line) ? 1 : 0;
        if (HasFailure())
            break;
    }
    // The same 10% to 90% band as for Claude lines.
    EXPECT_GT(taken, 2000);
    EXPECT_LT(taken, 18000);
}

// The escape check takes the first escapes one by one, then 64 bytes at a time:
// runs of backslashes before each kind of byte, after few escapes and after many,
// at every place around the pieces' edges.
TEST(StructuralIndexWalk, EscapesAtEveryOffset)
{
    JsonLineParser parser;
    // Zero leading escapes, or nine ("\n" each), so the backslash run is met both in the check's
    // one-by-one start and in its 64-byte stretch.
    for (int before : { 0, 9 }) {
        // The run of dots moves the backslashes across the first 64-byte edge.
        for (std::size_t offset = 40; offset < 80; ++offset) { // the first edge at 64 bytes
            for (int run = 1; run <= 4; ++run) {
                for (char after : { 'n', 't', 'r', 'b', 'f', '"', '/', '\\', 'x', 'u' }) {
                    std::string line = "{\"a\":\"";
                    for (int k = 0; k < before; ++k)
                        line += "\\n";
                    line += std::string(offset, '.') + std::string(static_cast<std::size_t>(run), '\\') + after
                        + "0041\"}";
                    std::string what = std::to_string(before) + " escapes, " + std::to_string(offset) + " dots, "
                        + std::to_string(run) + " backslashes, " + after;
                    bool taken = index_agrees_with_parser<CodexReaders>(line, what);
                    HeldLine held(line);
                    // Parses the same held line, for the expected answer.
                    bool parses = parser.parse_object(held.line()).has_value();
                    EXPECT_EQ(taken, parses && !(run % 2 == 1 && after == 'u')) << what;
                }
            }
        }
    }
}

} // namespace
} // namespace havrel

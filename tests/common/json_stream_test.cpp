// The streaming JSON reader: its events whatever the pieces, the texts a handler keeps, its rules and bounds.
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/json.h"
#include "common/json_stream.h"
#include "common/unique_fd.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

// The largest size_t, used as a text limit that no string can reach, so a Recorder built with it
// keeps every key and value whole.
constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

// Writes every event as a word; keeps keys and values up to the given lengths.
class Recorder final : public JsonStreamHandler {
public:
    // Keys and values have separate limits. text_limit hands them to the reader according to which
    // kind of text it is about to deliver.
    explicit Recorder(std::size_t key_limit = whole, std::size_t value_limit = whole)
        : m_key_limit(key_limit)
        , m_value_limit(value_limit)
    {
    }

    bool null() override { return put("null"); }
    bool boolean(bool value) override { return put(value ? "true" : "false"); }
    // Numbers are tagged by kind: i for signed, u for unsigned, f for floating. Floats go through
    // std::to_string, so 2.5 becomes f2.500000. The raw number text given to number_float is
    // ignored.
    bool number_integer(int64_t value) override { return put("i" + std::to_string(value)); }
    bool number_unsigned(uint64_t value) override { return put("u" + std::to_string(value)); }
    bool number_float(double value, const std::string&) override { return put("f" + std::to_string(value)); }
    // Strings are quoted in the event list, so an empty string shows as "" and cannot vanish
    // between the spaces.
    bool string(std::string& value) override { return put("\"" + value + "\""); }
    bool key(std::string& name) override { return put("key:" + name); }
    bool start_object() override { return put("{"); }
    bool end_object() override { return put("}"); }
    // When refuse_arrays is set, start_array returns false, which asks the reader to stop. The "["
    // word is then never recorded.
    bool start_array() override { return !refuse_arrays && put("["); }
    bool end_array() override { return put("]"); }
    std::size_t text_limit(bool key) const override { return key ? m_key_limit : m_value_limit; }

    std::string events;
    bool refuse_arrays = false;

private:
    bool put(const std::string& word)
    {
        // Words are joined by single spaces with none before the first, giving lists such as "{
        // key:a [ u1 ]".
        events += events.empty() ? word : " " + word;
        return true;
    }

    std::size_t m_key_limit;
    std::size_t m_value_limit;
};

// The events of a text fed in pieces of `piece` bytes; "refused" when the reader refuses it.
std::string events_in_pieces(std::string_view text, std::size_t piece)
{
    // Any false from feed or from finish turns into the single word refused, so refusals compare
    // directly against expected event lists.
    Recorder recorder;
    JsonStreamReader reader(recorder, text.size());
    // substr clamps the last piece: a 10-byte text fed in pieces of 4 reaches the reader as 4, 4
    // and 2 bytes.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (!reader.feed(text.substr(at, piece)))
            return "refused";
    }
    // finish is needed because a number at the very end has no following byte to close it: without
    // finish, "-12" would give no event.
    return reader.finish() ? recorder.events : "refused";
}

TEST(JsonStreamReader, HandsOnTheValuesInOrderHoweverThePiecesFall)
{
    // The text covers every kind of value, escapes including a surrogate pair, raw UTF-8, an
    // escaped quote inside a key, empty containers and the largest unsigned 64-bit integer, all
    // wrapped in white space.
    const std::string text = " {\"a\": [1, -2, 2.5, 1e2, true, false, null, \"x\\n\\u00e9\\ud83d\\ude00\xC3\xA9\"],"
                             " \"b\\\"\": {}, \"c\": [[]], \"d\": 18446744073709551615} ";
    const std::string expected
        = "{ key:a [ u1 i-2 f2.500000 f100.000000 true false null \"x\n\u00e9\U0001F600\u00e9\" ]"
          " key:b\" { } key:c [ [ ] ] key:d u18446744073709551615 }";
    // Every piece size from one byte up to the whole text is tried, so each token, escape and
    // multibyte character is split at every possible point.
    for (std::size_t piece = 1; piece <= text.size(); ++piece)
        EXPECT_EQ(events_in_pieces(text, piece), expected) << "pieces of " << piece << " bytes";
    EXPECT_EQ(events_in_pieces("-12", 1), "i-12") << "a number at the end of the text ends with it";
    EXPECT_EQ(events_in_pieces("\"\"", 1), "\"\"");
}

TEST(JsonStreamReader, ATextLongerThanTheHandlerTakesComesEmpty)
{
    // Lengths count the bytes once escapes are read: "\u00e9" is two, "\n" one.
    Recorder recorder(3, 4);
    // With a key limit of 3 and a value limit of 4: "abc" (3 bytes) and "éé" (4 bytes) are kept,
    // "abcd" (4) and "ééx" (5) come out empty, three newlines (3) are kept as a key, "a\nb" (3) is
    // kept, and "12345" (5) comes out empty.
    ASSERT_TRUE(
        read_json_text(R"({"abc":"\u00e9\u00e9","abcd":"\u00e9\u00e9x","\n\n\n":"a\nb","x":["12345",""]})", recorder)
            .ok());
    EXPECT_EQ(recorder.events, "{ key:abc \"\u00e9\u00e9\" key: \"\" key:\n\n\n \"a\nb\" key:x [ \"\" \"\" ] }");

    Recorder none(0, 0);
    ASSERT_TRUE(read_json_text(R"({"key":"value"})", none).ok());
    EXPECT_EQ(none.events, "{ key: \"\" }") << "a limit of 0 keeps nothing";
    // A string dropped for its length is still validated, so a lone surrogate escape fails even
    // under a limit of 0.
    EXPECT_FALSE(read_json_text(R"({"key":"\ud800"})", none).ok()) << "a text passed over is still checked";
}

TEST(JsonStreamReader, TakesExactlyTheTextsParseJsonTakes)
{
    // The list mixes accepted and refused texts, among them depth exactly at and one past
    // max_json_depth, unclosed objects, an overlong integer and an exponent that underflows. Only
    // agreement with parse_json is asserted.
    const std::string texts[] = {
        "",
        " ",
        "{",
        "{} x",
        "{}{}",
        "[1,]",
        "{\"a\" 1}",
        "01",
        "-",
        "1e400",
        "NaN",
        "tru",
        "\"\\x\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\x1f\"",
        "\xef\xbb\xbf{}",
        std::string("{}\0", 3),
        std::string(max_json_depth, '[') + std::string(max_json_depth, ']'),
        std::string(max_json_depth + 1, '[') + std::string(max_json_depth + 1, ']'),
        std::string(max_json_depth, '{'),
        "[" + std::string(400, '9') + "]",
        "[0.1e-999999999999]",
        " \t\r\n[\"ok\", -0, 1E+2] \r\n",
    };
    for (const std::string& text : texts) {
        const bool taken = parse_json(text).ok();
        // Both no limit and a limit of 0 are tried, so dropping every text must never change
        // whether a document is taken.
        for (std::size_t limit : { whole, std::size_t(0) }) {
            Recorder recorder(limit, limit);
            EXPECT_EQ(read_json_text(text, recorder).ok(), taken) << text.substr(0, 40) << ", limit " << limit;
        }
    }
}

TEST(JsonStreamReader, AHandlerThatRefusesEndsTheRead)
{
    Recorder recorder;
    recorder.refuse_arrays = true;
    // The refusal comes at the array, after "{" and the key were recorded. The error is the
    // generic invalid-JSON message.
    auto read = read_json_text(R"({"a":[1]})", recorder);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "invalid JSON");
    EXPECT_EQ(recorder.events, "{ key:a") << "nothing after the refusal reaches it";
}

TEST(ReadJsonFrom, ReadsAtMostItsBound)
{
    testing::TempDir dir;
    const auto path = dir.path() / "text.json";
    const std::string text = R"({"a":"b"})";
    {
        // The inner block closes the writer's descriptor before the file is opened for reading.
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // A bound equal to the file's size reads it whole, while one byte less refuses it: the bound
    // is inclusive.
    for (std::size_t bound : { text.size(), text.size() - 1 }) {
        UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        Recorder recorder;
        auto read = read_json_from(in.get(), recorder, bound);
        if (bound == text.size()) {
            EXPECT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(recorder.events, "{ key:a \"b\" }");
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), "input larger than " + std::to_string(bound) + " bytes");
        }
    }
    // A default UniqueFd gives the descriptor to read from here, and reading it must fail as
    // unreadable input rather than as a JSON error.
    UniqueFd closed;
    Recorder recorder;
    EXPECT_EQ(read_json_from(closed.get(), recorder, 10).error(), "unreadable input");
}

} // namespace
} // namespace havrel

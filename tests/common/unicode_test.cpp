// Tests for UTF-8 decoding, Unicode white space and full case mapping.
#include <gtest/gtest.h>

#include "common/unicode.h"

namespace havrel {
namespace {

// One row of the case-mapping table: an input with its expected full lower-case and upper-case
// forms; why is printed when a check fails.
struct CaseCase {
    const char* why;
    std::string_view input;
    std::string_view lower;
    std::string_view upper;
};

// Full mapping means one code point may become several, so the output length can differ from the
// input's: "ß" upper-cases to "SS", and U+0390 upper-cases to three code points.
TEST(UnicodeCase, FullMappingTable)
{
    using namespace std::string_view_literals;
    // The NUL row needs the sv literals, because a plain string literal would stop at the NUL and
    // "A\0B" would reach the mapping as "A". The sigma rows fix the rule: Σ lower-cases to ς only
    // when a cased letter comes before it and none comes after it, with case-ignorable characters
    // skipped on both sides. So "ΑΣ'Α" keeps σ, because the Α behind the apostrophe is cased. An
    // invalid byte is a non-letter, so "Α\xFFΣ" gives σ.
    const CaseCase cases[] = {
        { "empty text", "", "", "" },
        { "ASCII letters change, digits and punctuation stay", "Hello, World-123_x", "hello, world-123_x",
            "HELLO, WORLD-123_X" },
        { "a lower-case UUID keeps its form when lower-cased", "3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b",
            "3f2a9c1e-7b4d-4e8f-9a0b-1c2d3e4f5a6b", "3F2A9C1E-7B4D-4E8F-9A0B-1C2D3E4F5A6B" },
        { "German sharp s upper-cases to two letters", "straße", "straße", "STRASSE" },
        { "capital I with dot lower-cases to i and a combining dot", "İ", "i\u0307", "İ" },
        { "dotless i upper-cases to plain I", "ı", "ı", "I" },
        { "ligature fi expands to two capitals", "ﬁx", "ﬁx", "FIX" },
        { "one code point may expand to three", "\u0390", "\u0390", "\u0399\u0308\u0301" },
        { "title-case digraph has both neighbours", "ǅ", "ǆ", "Ǆ" },
        { "Kelvin sign lower-cases to ASCII k", "\u212A", "k", "\u212A" },
        { "Cyrillic", "Привет", "привет", "ПРИВЕТ" },
        { "four-byte letters (Deseret)", "\U00010400\U00010428", "\U00010428\U00010428", "\U00010400\U00010400" },
        { "CJK has no case", "東京", "東京", "東京" },
        { "combining ypogegrammeni upper-cases to capital iota", "\u0345", "\u0345", "\u0399" },
        { "Greek word-final sigma", "ΟΔΟΣ", "οδος", "ΟΔΟΣ" },
        { "final sigma per word", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος", "ΟΔΟΣ ΟΔΟΣ" },
        { "a sigma followed by a letter is not final", "ΣΑΣΑ", "σασα", "ΣΑΣΑ" },
        { "a lone sigma has no cased letter before it", "Σ", "σ", "Σ" },
        { "a sigma after a space starts a word", "Α Σ", "α σ", "Α Σ" },
        { "case-ignorable characters after the sigma are skipped", "ΑΣ.", "ας.", "ΑΣ." },
        { "case-ignorable characters before the sigma are skipped", "Α'Σ", "α'ς", "Α'Σ" },
        { "a cased letter behind an ignorable one keeps the sigma medial", "ΑΣ'Α", "ασ'α", "ΑΣ'Α" },
        { "a combining mark after the sigma is skipped", "ΑΣ\u0301", "ας\u0301", "ΑΣ\u0301" },
        { "Latin letters count as cased for the sigma", "AΣ", "aς", "AΣ" },
        { "an invalid byte is copied and counts as a non-letter", "A\xFF-b\xC3", "a\xFF-b\xC3", "A\xFF-B\xC3" },
        { "an invalid byte before a sigma ends the word", "Α\xFFΣ", "α\xFFσ", "Α\xFFΣ" },
        { "overlong and surrogate encodings are copied byte for byte", "\xC0\xAF-a\xED\xA0\x80",
            "\xC0\xAF-a\xED\xA0\x80", "\xC0\xAF-A\xED\xA0\x80" },
        { "a NUL byte is kept", "A\0B"sv, "a\0b"sv, "A\0B"sv },
    };
    // Each direction is mapped from the input, not from the other result, so these rows do not
    // assume round trips; for example "İ" lower-cases to two code points but upper-cases to
    // itself.
    for (const auto& c : cases) {
        EXPECT_EQ(unicode_lowercase(c.input), c.lower) << c.why;
        EXPECT_EQ(unicode_uppercase(c.input), c.upper) << c.why;
    }
}

// These helpers touch only bytes A–Z and a–z. Every byte of a multi-byte UTF-8 sequence is 0x80 or
// above, so it can never match and passes through unchanged.
TEST(UnicodeCase, AsciiHelpersTouchOnlyAsciiLetters)
{
    EXPECT_EQ(ascii_lowercase("ÄBC-İ"), "Äbc-İ") << "non-ASCII bytes must pass through";
    EXPECT_EQ(ascii_uppercase("äbc-ß"), "äBC-ß") << "non-ASCII bytes must pass through";
    EXPECT_TRUE(contains_ascii_lowercase("ABc-1"));
    EXPECT_FALSE(contains_ascii_lowercase("ABC-1"));
    // Every letter here is lower-case outside ASCII, so the result must still be false.
    EXPECT_FALSE(contains_ascii_lowercase("ÄÖÜßé")) << "lower-case letters outside ASCII do not count";
}

TEST(UnicodeWhitespace, WhiteSpaceProperty)
{
    // U+2000, U+2005 and U+200A test the start, middle and end of the U+2000–U+200A space block.
    const char32_t white[] = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
        0x2029, 0x202F, 0x205F, 0x3000 };
    for (char32_t c : white)
        EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << "U+" << static_cast<uint32_t>(c);
    // Zero-width space, the byte-order mark, word joiner and the Mongolian vowel
    // separator look blank but are not White_Space; neither are the ASCII
    // separators 1C-1F that some libraries treat as space.
    const char32_t other[] = { 0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x180E, 0x1FFF, 0x200B, 0x200C,
        0x2060, 0x3001, 0xFEFF, 'a' };
    // Several of these sit just outside a White_Space range: 0x08 and 0x0E around 09–0D, 0x84 and
    // 0x86 around 0x85, 0x1FFF before 0x2000, 0x200B after 0x200A and 0x3001 after 0x3000.
    for (char32_t c : other)
        EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << "U+" << static_cast<uint32_t>(c);
}

// Only leading and trailing White_Space is removed. An invalid or truncated sequence counts as a
// non-space character and stops the trim. In "\x80\x80\x80\xC2\xA0" only the final two-byte
// no-break space goes, and the stray continuation bytes in front of it must not be taken as part
// of it.
TEST(UnicodeWhitespace, TrimTable)
{
    struct {
        const char* why;
        std::string_view input;
        std::string_view trimmed;
    } const cases[] = {
        { "nothing to trim", "working", "working" },
        { "ASCII spaces, tabs and line ends", " \t\r\nworking \n", "working" },
        { "inner white space stays", "  a  b  ", "a  b" },
        { "all white space", " \u00A0\u3000 ", "" },
        { "empty", "", "" },
        { "no-break and ideographic spaces", "\u00A0\u3000processing\u2003\u00A0", "processing" },
        { "next line U+0085", "\u0085x\u0085", "x" },
        { "zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B" },
        { "byte-order mark is not white space", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF" },
        { "a multi-byte letter before trailing space survives", "é\u2003", "é" },
        { "an invalid byte counts as a character", " \xFF x \xA0 ", "\xFF x \xA0" },
        { "a truncated ideographic space is not trimmed", "x\xE3\x80", "x\xE3\x80" },
        { "stray continuation bytes before a trailing space stay", "\x80\x80\x80\xC2\xA0", "\x80\x80\x80" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_unicode_whitespace(c.input), c.trimmed) << c.why;
}

// decode_utf8 reads one sequence at pos and advances pos past it. On any invalid sequence it
// returns nullopt and advances by exactly one byte, so the next byte is tried again as a possible
// lead byte.
TEST(Utf8, DecodeTable)
{
    struct {
        const char* why;
        std::string_view bytes;
        std::optional<char32_t> value;
        // The expected value of pos after one decode that starts at 0.
        std::size_t advance;
    } const cases[] = {
        { "ASCII", "A", U'A', 1 },
        { "two bytes", "\xC3\xA9", U'\u00E9', 2 },
        { "three bytes", "\xE2\x82\xAC", U'\u20AC', 3 },
        { "four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4 },
        { "highest scalar", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4 },
        { "lone continuation byte", "\x80", std::nullopt, 1 },
        { "overlong two bytes", "\xC0\xAF", std::nullopt, 1 },
        { "overlong three bytes", "\xE0\x80\xAF", std::nullopt, 1 },
        { "overlong four bytes", "\xF0\x80\x80\xAF", std::nullopt, 1 },
        { "surrogate", "\xED\xA0\x80", std::nullopt, 1 },
        { "above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1 },
        { "F5 lead byte", "\xF5\x80\x80\x80", std::nullopt, 1 },
        { "truncated sequence", "\xE2\x82", std::nullopt, 1 },
        { "non-continuation inside a sequence", "\xE2\x28\xA1", std::nullopt, 1 },
    };
    // Each row holds exactly one sequence, so is_valid_utf8 must agree with whether that single
    // decode succeeded.
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(decode_utf8(c.bytes, pos), c.value) << c.why;
        EXPECT_EQ(pos, c.advance) << c.why << ": an invalid sequence must skip exactly one byte";
        EXPECT_EQ(is_valid_utf8(c.bytes), c.value.has_value()) << c.why;
    }
}

TEST(Utf8, AppendRoundTripsAtEncodingBoundaries)
{
    // Values at the edge of each encoded length: 0x7F/0x80 for one and two bytes, 0x7FF/0x800 for
    // two and three, 0xFFFF/0x10000 for three and four, and 0x10FFFF as the last scalar. 0xD7FF
    // and 0xE000 sit on either side of the surrogate gap.
    const char32_t values[] = { 0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF };
    for (char32_t c : values) {
        std::string encoded;
        append_utf8(encoded, c);
        std::size_t pos = 0;
        EXPECT_EQ(decode_utf8(encoded, pos), c) << std::hex << "U+" << static_cast<uint32_t>(c);
        // pos reaching the end shows that the encoding is exactly as long as the sequence that
        // decodes from it.
        EXPECT_EQ(pos, encoded.size());
    }
    std::string replaced;
    // A surrogate and a value above U+10FFFF each append one U+FFFD.
    append_utf8(replaced, 0xD800);
    append_utf8(replaced, 0x110000);
    EXPECT_EQ(replaced, "\uFFFD\uFFFD") << "values that are not scalars must never produce invalid UTF-8";
}

TEST(Utf8, CountScalars)
{
    EXPECT_EQ(count_scalars(""), 0u);
    EXPECT_EQ(count_scalars("abc"), 3u);
    // 13 bytes but 11 scalars, since é and ö take two bytes each.
    EXPECT_EQ(count_scalars("héllo wörld"), 11u);
    // 3 + 3 + 4 = 10 bytes for three scalars.
    EXPECT_EQ(count_scalars("東京😀"), 3u);
    EXPECT_EQ(count_scalars("a\xFF-b"), 4u) << "an invalid byte counts as one";
    std::string long_text;
    for (int i = 0; i < 120; ++i)
        long_text += "ü";
    // The string is 240 bytes long, so a count of bytes would give twice the expected value.
    EXPECT_EQ(count_scalars(long_text), 120u) << "a 120-character cut must not count bytes";
}

} // namespace
} // namespace havrel

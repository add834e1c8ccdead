// UTF-8 decoding, Unicode white space and full case mapping from generated tables.
#include "common/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>

namespace havrel {

namespace {

// Converts between UTF-8 and code points and applies Unicode white-space and case rules to text
// that may hold invalid bytes. decode_utf8 is the single validator: callers advance through it,
// and on a bad sequence it steps past exactly one byte, so each caller copies, counts or replaces
// invalid input one byte at a time. Case conversion maps ASCII inline and otherwise looks each
// code point up in a sorted expansion table, then in sorted delta runs. Lower-casing also carries
// the cased context needed to choose the final form of capital sigma.
struct CaseRun {
    char32_t first;
    char32_t last;
    // Added to each code point the run maps; it may be negative.
    int32_t delta;
    // Only code points a multiple of stride past first are mapped. Example: first 10, last 20,
    // stride 2, delta 1 maps 14 to 15 and leaves 13 as it is.
    uint8_t stride;
};

// One code point whose mapping is up to three code points; the tables must be sorted by code_point
// for the binary search in find_expansion.
struct CaseExpansion {
    char32_t code_point;
    char32_t mapped[3]; // zero-padded
};

// An inclusive span; in_ranges needs each table sorted by first and without overlaps.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "common/unicode_case_tables.inc"

constexpr char32_t k_capital_sigma = 0x03A3;
constexpr char32_t k_small_sigma = 0x03C3;
constexpr char32_t k_small_final_sigma = 0x03C2;

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
constexpr bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

constexpr const CaseExpansion* find_expansion(std::span<const CaseExpansion> table, char32_t c)
{
    auto it = std::lower_bound(table.begin(), table.end(), c,
        [](const CaseExpansion& entry, char32_t value) { return entry.code_point < value; });
    // Null when c has no expansion entry, so the caller falls back to the runs.
    return it != table.end() && it->code_point == c ? &*it : nullptr;
}

// The runs' spans do not overlap and hold no other mapped code point, so the one
// run whose span starts at or before c decides.
constexpr char32_t map_by_runs(std::span<const CaseRun> runs, char32_t c)
{
    // upper_bound finds the first run starting after c; the one before it is the last run starting
    // at or before c.
    auto it = std::upper_bound(
        runs.begin(), runs.end(), c, [](char32_t value, const CaseRun& run) { return value < run.first; });
    if (it == runs.begin())
        return c;
    const CaseRun& run = *std::prev(it);
    // c is at least run.first here, so the unsigned subtraction cannot wrap.
    if (c > run.last || (c - run.first) % run.stride != 0)
        return c;
    return static_cast<char32_t>(static_cast<int32_t>(c) + run.delta);
}

constexpr bool in_ranges(std::span<const CodePointRange> ranges, char32_t c)
{
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    // True only when the last range starting at or before c also reaches c.
    return it != ranges.begin() && c <= std::prev(it)->last;
}

enum class SigmaClass : uint8_t {
    Ignorable, // skipped when looking for a neighbour
    Cased,
    Other, // also every byte that is not valid UTF-8
};

constexpr SigmaClass sigma_class(char32_t c)
{
    // Case-ignorable is tested first, so a code point in both sets counts as ignorable.
    if (in_ranges(k_case_ignorable, c))
        return SigmaClass::Ignorable;
    return in_ranges(k_cased, c) ? SigmaClass::Cased : SigmaClass::Other;
}

// Computed at compile time so the ASCII path of convert_case needs no table search per byte.
constexpr std::array<SigmaClass, 0x80> k_ascii_sigma_class = [] {
    std::array<SigmaClass, 0x80> classes {};
    for (char32_t c = 0; c < 0x80; ++c)
        classes[c] = sigma_class(c);
    return classes;
}();

// True when a cased character follows pos, past any case-ignorable ones.
bool cased_follows(std::string_view text, std::size_t pos)
{
    while (pos < text.size()) {
        // Each decode advances pos by at least one byte, so the scan ends; an invalid byte counts
        // as Other and ends it with false.
        std::optional<char32_t> c = decode_utf8(text, pos);
        SigmaClass cls = c ? sigma_class(*c) : SigmaClass::Other;
        if (cls != SigmaClass::Ignorable)
            return cls == SigmaClass::Cased;
    }
    return false;
}

enum class CaseTarget { Lower, Upper };

template<CaseTarget target> void append_mapped(std::string& out, char32_t c)
{
    constexpr std::span<const CaseExpansion> expansions
        = target == CaseTarget::Lower ? std::span<const CaseExpansion>(k_lower_expansions) : k_upper_expansions;
    constexpr std::span<const CaseRun> runs
        = target == CaseTarget::Lower ? std::span<const CaseRun>(k_lower_runs) : k_upper_runs;
    // An expansion entry wins over any run covering the same code point; a code point in neither
    // maps to itself.
    if (const CaseExpansion* expansion = find_expansion(expansions, c)) {
        for (char32_t m : expansion->mapped) {
            if (m != 0)
                append_utf8(out, m);
        }
        return;
    }
    append_utf8(out, map_by_runs(runs, c));
}

template<CaseTarget target> std::string convert_case(std::string_view text)
{
    std::string out;
    // Only a starting size: expansions and replacement of invalid bytes can make the output
    // longer.
    out.reserve(text.size());
    // Whether the nearest character before the current one that is not
    // case-ignorable is cased: the left half of the final-sigma condition.
    bool after_cased = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto byte = static_cast<unsigned char>(text[pos]);
        SigmaClass cls;
        if (byte < 0x80) {
            char c = static_cast<char>(byte);
            if constexpr (target == CaseTarget::Lower)
                out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
            else
                out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
            // The class still comes from the table, so ASCII letters and ignorables feed the sigma
            // context like any other code point.
            cls = k_ascii_sigma_class[byte];
            ++pos;
        } else if (std::optional<char32_t> c = decode_utf8(text, pos)) {
            // Capital sigma becomes final sigma only when a cased character precedes it and none
            // follows, ignorables skipped both ways; a lone capital sigma has no cased neighbour
            // and becomes the ordinary small sigma.
            if (target == CaseTarget::Lower && *c == k_capital_sigma)
                append_utf8(out, after_cased && !cased_follows(text, pos) ? k_small_final_sigma : k_small_sigma);
            else
                append_mapped<target>(out, *c);
            // Only lower-casing reads the context; upper-casing skips the lookups.
            cls = target == CaseTarget::Lower ? sigma_class(*c) : SigmaClass::Other;
        } else {
            out.push_back(static_cast<char>(byte)); // decode_utf8 stepped over this one byte
            cls = SigmaClass::Other;
        }
        // Ignorable characters leave after_cased as it was, so the context reaches past them.
        if (cls != SigmaClass::Ignorable)
            after_cased = cls == SigmaClass::Cased;
    }
    return out;
}

} // namespace

bool is_unicode_whitespace(char32_t c)
{
    // The fourteen listed code points plus U+2000 to U+200A form the Unicode White_Space property.
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto c = decode_utf8(text, next);
        // An invalid byte stops the trim, so it is never removed as white space.
        if (!c || !is_unicode_whitespace(*c))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last scalar starts at the nearest non-continuation byte, at most three back.
        std::size_t start = end - 1;
        // At most three continuation bytes are stepped back over, the most a four-byte sequence
        // has.
        while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        std::size_t next = start;
        auto c = decode_utf8(text, next);
        // A scalar that does not end exactly at end means start sat inside a malformed sequence,
        // so trimming stops there.
        if (!c || next != end || !is_unicode_whitespace(*c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text)
{
    // Only A to Z change; bytes 0x80 and above, including every UTF-8 sequence, pass through
    // unchanged.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return out;
}

std::string ascii_uppercase(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    return out;
}

bool contains_ascii_lowercase(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string unicode_lowercase(std::string_view text)
{
    return convert_case<CaseTarget::Lower>(text);
}

std::string unicode_uppercase(std::string_view text)
{
    return convert_case<CaseTarget::Upper>(text);
}

bool is_valid_utf8(std::string_view text)
{
    // Empty text is valid; otherwise every non-ASCII byte must start a sequence decode_utf8
    // accepts.
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(text, pos))
            return false;
    }
    return true;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos)
{
    if (pos >= text.size())
        return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // C0 and C1 are excluded because any two-byte form they start is overlong; the E0 and F0 leads
    // rely on the minimum check below instead. Example: E0 80 80 decodes to 0, below 0x800, and is
    // rejected.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos; // a continuation byte, C0/C1 (always overlong) or F5-FF
        return std::nullopt;
    }
    // A truncated sequence steps over just the lead, so the following bytes get their own try.
    if (text.size() - pos < length) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char b = byte(pos + i);
        if (!is_continuation(b)) {
            ++pos;
            return std::nullopt;
        }
        value = (value << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above 0x10FFFF such as F4 90 80 80, and UTF-16 surrogates;
    // each failure moves pos by one byte.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return value;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD; // not a scalar value: written as the replacement character
    // One to four bytes by size. Example: U+20AC is below 0x10000 and is written as E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t count_scalars(std::string_view text)
{
    // Each invalid byte counts as one, like the case conversions that copy it.
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII bytes skip the decoder; anything else advances by a whole sequence or a single
        // invalid byte.
        if (static_cast<unsigned char>(text[pos]) < 0x80)
            ++pos;
        else
            decode_utf8(text, pos);
        ++count;
    }
    return count;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        // Valid sequences are copied byte for byte; each invalid byte becomes one three-byte
        // U+FFFD, so the output can reach three times the input.
        if (decode_utf8(bytes, pos))
            out.append(bytes.substr(start, pos - start));
        else
            append_utf8(out, U'\uFFFD');
    }
    return out;
}

} // namespace havrel

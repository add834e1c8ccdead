// Finds the lines the usage readers must parse: a "usage" key, a Codex type value, or an escape that may spell one.
#include <array>
#include <cstdint>
#include <cstring>

#include "integration/usage_lines/usage_reading.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace havrel {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view usage_key = "\"usage\"";

// Whether text holds `word` at `at` (a constant size: compared in place).
template<std::size_t N> bool holds_at(std::string_view text, std::size_t at, const char (&word)[N])
{
    return text.size() - at >= N - 1 && std::memcmp(text.data() + at, word, N - 1) == 0;
}

// "usage" with its quotes, or a backslash-u escape whose code is one of its letters.
bool candidate_at(std::string_view text, std::size_t at)
{
    if (holds_at(text, at, "\"usage\""))
        return true;
    if (!holds_at(text, at, "\\u00") || text.size() - at < 6)
        return false;
    char high = text[at + 4];
    char low = text[at + 5];
    return (high == '7' && (low == '5' || low == '3')) || (high == '6' && (low == '1' || low == '7' || low == '5'));
}

// A quoted type value that makes a rollout line matter ("session_meta",
// "turn_context", "token_count", "function_call", "patch_apply_end"), or any
// backslash-u escape, which may spell one.
bool codex_candidate_at(std::string_view text, std::size_t at)
{
    if (text.size() - at < 2)
        return false;
    switch (text[at + 1]) {
    case 'u':
        return text[at] == '\\';
    case 's':
        return holds_at(text, at, "\"session_meta\"");
    case 't':
        return holds_at(text, at, "\"turn_context\"") || holds_at(text, at, "\"token_count\"");
    case 'f':
        return holds_at(text, at, "\"function_call\"");
    case 'p':
        return holds_at(text, at, "\"patch_apply_end\"");
    default:
        return false;
    }
}

} // namespace

#if defined(__x86_64__)
namespace {

// Both forms have a 'u' at offset 1; the key has its quotes at offsets 0 and 6 and a
// 'g' at offset 4 (quote, 'u', 'g' and quote at those places are next to never met
// but in the key), an escape a '\' at offset 0. The wide scans test 64, 32 or 16
// positions at a time and compare each hit whole; they stop at a candidate (true) or
// where fewer than a full step of bytes is left.

// The first position of `mask` (bit n: the byte at base + n) that `exact` takes; i is
// set there.
template<bool (*exact)(std::string_view, std::size_t)>
inline bool first_hit(std::string_view text, std::size_t base, uint64_t mask, std::size_t& i)
{
    for (; mask != 0; mask &= mask - 1) {
        std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(mask));
        if (exact(text, at)) {
            i = at;
            return true;
        }
    }
    return false;
}

// 64 positions at a time: the bytes at offset 0 come from one load, which the next
// step reuses, those at offset 4 from that load and the next joined in registers
// (valignd), those at offset 1 from a second load. Fewer loads than one per offset:
// the scan runs right after the kernel has copied the block, and loads, not
// compares, bound it there.
__attribute__((target("avx512bw"))) bool scan_avx512(std::string_view text, std::size_t& i)
{
    if (i + 128 > text.size())
        return false;
    const __m512i quote = _mm512_set1_epi8('"');
    const __m512i u = _mm512_set1_epi8('u');
    const __m512i g = _mm512_set1_epi8('g');
    const __m512i backslash = _mm512_set1_epi8('\\');
    const char* data = text.data();
    __m512i at0 = _mm512_loadu_si512(data + i);
    for (; i + 128 <= text.size(); i += 64) {
        __m512i next = _mm512_loadu_si512(data + i + 64);
        __m512i at1 = _mm512_loadu_si512(data + i + 1);
        __m512i at4 = _mm512_maskz_alignr_epi32(0xffff, next, at0, 1); // the unmasked form trips -Wmaybe-uninitialized
        __mmask64 key = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(at0, quote), at4, g);
        __mmask64 hits = _mm512_mask_cmpeq_epi8_mask(key | _mm512_cmpeq_epi8_mask(at0, backslash), at1, u);
        if (hits != 0 && first_hit<candidate_at>(text, i, hits, i))
            return true;
        at0 = next;
    }
    return false;
}

__attribute__((target("avx2"))) bool scan_avx2(std::string_view text, std::size_t& i)
{
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i u = _mm256_set1_epi8('u');
    const __m256i g = _mm256_set1_epi8('g');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; i + usage_key.size() + 32 <= text.size(); i += 32) {
        const char* p = text.data() + i;
        __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i at1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        __m256i at4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        __m256i at6 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 6));
        __m256i key = _mm256_and_si256(
            _mm256_cmpeq_epi8(at0, quote), _mm256_and_si256(_mm256_cmpeq_epi8(at4, g), _mm256_cmpeq_epi8(at6, quote)));
        __m256i hits
            = _mm256_and_si256(_mm256_cmpeq_epi8(at1, u), _mm256_or_si256(key, _mm256_cmpeq_epi8(at0, backslash)));
        if (first_hit<candidate_at>(text, i, static_cast<unsigned>(_mm256_movemask_epi8(hits)), i))
            return true;
    }
    return false;
}

bool scan_sse2(std::string_view text, std::size_t& i)
{
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i u = _mm_set1_epi8('u');
    const __m128i g = _mm_set1_epi8('g');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + usage_key.size() + 16 <= text.size(); i += 16) {
        const char* p = text.data() + i;
        __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i at4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i at6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6));
        __m128i key = _mm_and_si128(
            _mm_cmpeq_epi8(at0, quote), _mm_and_si128(_mm_cmpeq_epi8(at4, g), _mm_cmpeq_epi8(at6, quote)));
        __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(at1, u), _mm_or_si128(key, _mm_cmpeq_epi8(at0, backslash)));
        if (first_hit<candidate_at>(text, i, static_cast<unsigned>(_mm_movemask_epi8(hits)), i))
            return true;
    }
    return false;
}

// Codex: a '"' followed by the first letter of a type value ('s', 't', 'f', 'p') and
// a '"' where such a value of 11, 12, 13 or 15 letters would end, or a '\' followed by 'u'.
__attribute__((target("avx2"))) inline __m256i eq(__m256i v, char c)
{
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

__attribute__((target("avx2"))) inline __m256i load(const char* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) bool scan_codex_avx2(std::string_view text, std::size_t& i)
{
    for (; i + 32 + 16 <= text.size(); i += 32) {
        const char* p = text.data() + i;
        __m256i at0 = load(p);
        __m256i at1 = load(p + 1);
        __m256i first
            = _mm256_or_si256(_mm256_or_si256(eq(at1, 's'), eq(at1, 't')), _mm256_or_si256(eq(at1, 'f'), eq(at1, 'p')));
        __m256i closing = _mm256_or_si256(_mm256_or_si256(eq(load(p + 12), '"'), eq(load(p + 13), '"')),
            _mm256_or_si256(eq(load(p + 14), '"'), eq(load(p + 16), '"')));
        __m256i hits = _mm256_or_si256(_mm256_and_si256(eq(at0, '"'), _mm256_and_si256(first, closing)),
            _mm256_and_si256(eq(at0, '\\'), eq(at1, 'u')));
        if (first_hit<codex_candidate_at>(text, i, static_cast<unsigned>(_mm256_movemask_epi8(hits)), i))
            return true;
    }
    return false;
}

__attribute__((target("avx512bw"))) inline __m512i load64(const char* p)
{
    return _mm512_loadu_si512(p);
}

// Zero bytes where v holds c.
__attribute__((target("avx512bw"))) inline __m512i differs(__m512i v, char c)
{
    return _mm512_xor_si512(v, _mm512_set1_epi8(c));
}

// A zero byte where a '"' is followed by 's', 't', 'f' or 'p' and another '"' lies
// where such a value would end, or where a '\' is followed by a 'u'.
__attribute__((target("avx512bw"))) inline __m512i codex_filter(const char* p)
{
    const __m512i quote = _mm512_set1_epi8('"');
    __m512i at0 = load64(p);
    __m512i at1 = load64(p + 1);
    __m512i first = _mm512_min_epu8(
        _mm512_min_epu8(differs(at1, 's'), differs(at1, 't')), _mm512_min_epu8(differs(at1, 'f'), differs(at1, 'p')));
    __m512i closing = _mm512_min_epu8(
        _mm512_min_epu8(_mm512_xor_si512(load64(p + 12), quote), _mm512_xor_si512(load64(p + 13), quote)),
        _mm512_min_epu8(_mm512_xor_si512(load64(p + 14), quote), _mm512_xor_si512(load64(p + 16), quote)));
    __m512i value = _mm512_ternarylogic_epi32(_mm512_xor_si512(at0, quote), first, closing, 0xFE);
    __m512i escape = _mm512_or_si512(differs(at0, '\\'), differs(at1, 'u'));
    return _mm512_min_epu8(value, escape);
}

__attribute__((target("avx512bw"))) bool scan_codex_avx512(std::string_view text, std::size_t& i)
{
    for (; i + 128 + 16 <= text.size(); i += 128) {
        const char* p = text.data() + i;
        __m512i filter = _mm512_min_epu8(codex_filter(p), codex_filter(p + 64));
        if (_mm512_testn_epi8_mask(filter, filter) == 0)
            continue;
        for (std::size_t half = 0; half < 128; half += 64) {
            __m512i zeros = codex_filter(p + half);
            if (first_hit<codex_candidate_at>(text, i + half, _mm512_testn_epi8_mask(zeros, zeros), i))
                return true;
        }
    }
    return false;
}

// Byte classes for the Codex scan with AVX512-VBMI, indexed by a byte's low six bits
// (vpermb): bit k is set where the byte is the letter at that offset of value k
// (0 "session_meta", 1 "turn_context", 2 "token_count", 3 "function_call", 4
// "patch_apply_end", each with its opening quote at offset 0). Other bytes with the
// same low six bits share a letter's class; the exact test behind the filter sorts
// them out.
template<std::size_t Offset> constexpr std::array<uint8_t, 64> letter_classes()
{
    constexpr std::string_view values[]
        = { "\"session_meta\"", "\"turn_context\"", "\"token_count\"", "\"function_call\"", "\"patch_apply_end\"" };
    std::array<uint8_t, 64> table {};
    for (std::size_t k = 0; k < std::size(values); ++k)
        table[static_cast<uint8_t>(values[k][Offset]) & 63] |= static_cast<uint8_t>(1 << k);
    return table;
}
alignas(64) constexpr std::array<uint8_t, 64> letters_at1 = letter_classes<1>();
alignas(64) constexpr std::array<uint8_t, 64> letters_at3 = letter_classes<3>();
alignas(64) constexpr std::array<uint8_t, 64> letters_at10 = letter_classes<10>();

// The class of the bytes at p (the masked form: the unmasked one trips -Wmaybe-uninitialized).
__attribute__((target("avx512bw,avx512vbmi"))) inline __m512i letter_class(const char* p, __m512i table)
{
    return _mm512_maskz_permutexvar_epi8(~__mmask64 { 0 }, load64(p), table);
}

// A '"' followed by the letters of one value at offsets 1, 3 and 10, or a '\' followed
// by a 'u', 64 positions at a time: three table lookups in place of the closing-quote
// tests, which "timestamp", "total_tokens" and the like pass on every line. Next to
// every hit is a candidate ("function_call_output" being the most common miss).
__attribute__((target("avx512bw,avx512vbmi"))) bool scan_codex_vbmi(std::string_view text, std::size_t& i)
{
    const __m512i at1_classes = _mm512_load_si512(letters_at1.data());
    const __m512i at3_classes = _mm512_load_si512(letters_at3.data());
    const __m512i at10_classes = _mm512_load_si512(letters_at10.data());
    const char* data = text.data();
    for (; i + 64 + 16 <= text.size(); i += 64) {
        const char* p = data + i;
        __m512i at0 = load64(p);
        __m512i at1 = load64(p + 1);
        __m512i letters = _mm512_and_si512(
            _mm512_maskz_permutexvar_epi8(~__mmask64 { 0 }, at1, at1_classes), letter_class(p + 3, at3_classes));
        __mmask64 values = _mm512_mask_test_epi8_mask(
            _mm512_cmpeq_epi8_mask(at0, _mm512_set1_epi8('"')), letters, letter_class(p + 10, at10_classes));
        __mmask64 escapes = _mm512_mask_cmpeq_epi8_mask(
            _mm512_cmpeq_epi8_mask(at0, _mm512_set1_epi8('\\')), at1, _mm512_set1_epi8('u'));
        if (__mmask64 hits = values | escapes; hits != 0 && first_hit<codex_candidate_at>(text, i, hits, i))
            return true;
    }
    return false;
}

bool detect_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool detect_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

const bool has_avx2 = detect_avx2();
const bool has_avx512 = detect_avx512();
const bool has_vbmi = has_avx512 && __builtin_cpu_supports("avx512vbmi");

} // namespace
#endif

std::size_t next_usage_candidate(std::string_view text, std::size_t from)
{
    std::size_t i = from;
#if defined(__x86_64__)
    if ((has_avx512 && scan_avx512(text, i)) || (has_avx2 && scan_avx2(text, i)) || scan_sse2(text, i))
        return i;
#endif
    for (; i < text.size(); ++i) {
        if (candidate_at(text, i))
            return i;
    }
    return npos;
}

std::size_t next_codex_candidate(std::string_view text, std::size_t from)
{
    std::size_t i = from;
#if defined(__x86_64__)
    if ((has_vbmi && scan_codex_vbmi(text, i)) || (has_avx512 && scan_codex_avx512(text, i))
        || (has_avx2 && scan_codex_avx2(text, i)))
        return i;
#endif
    for (; i < text.size(); ++i) {
        if (codex_candidate_at(text, i))
            return i;
    }
    return npos;
}

} // namespace havrel

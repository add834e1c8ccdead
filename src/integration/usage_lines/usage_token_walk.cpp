// The token walk's check of a line's escapes: whether each is one the walk takes, 64 bytes at a
// time where the machine has AVX-512.
#include "integration/usage_lines/usage_token_walk.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace havrel {

namespace {

bool plain_escape(char c)
{
    switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return true;
    default:
        return false;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512bw"))) inline uint64_t bytes_equal(__m512i bytes, char c)
{
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c));
}

// 64 bytes at a time, without a call or a dependency per escape (a Codex session_meta
// line has some three hundred). An escape is wrong only where a run of backslashes
// ends before a byte that is no plain escape's letter and the run's length is odd:
// the runs' ends are found for all positions at once and only they are measured.
__attribute__((target("avx512bw"))) bool plain_escapes_avx512(const char* begin, const char* end)
{
    for (const char* p = begin; p < end; p += 64) {
        auto left = static_cast<std::size_t>(end - p);
        __mmask64 in = left >= 64 ? ~__mmask64 { 0 } : (__mmask64 { 1 } << left) - 1;
        uint64_t backslash = bytes_equal(_mm512_maskz_loadu_epi8(in, p), '\\');
        if (backslash == 0)
            continue;
        // The byte after each position; zero past the end, which no escape may reach.
        __m512i next = _mm512_maskz_loadu_epi8(in >> 1 | (left > 64 ? __mmask64 { 1 } << 63 : 0), p + 1);
        uint64_t plain = bytes_equal(next, '\\') | bytes_equal(next, '"') | bytes_equal(next, '/')
            | bytes_equal(next, 'b') | bytes_equal(next, 'f') | bytes_equal(next, 'n') | bytes_equal(next, 'r')
            | bytes_equal(next, 't');
        for (uint64_t ends = backslash & ~plain; ends != 0; ends &= ends - 1) {
            const char* last = p + __builtin_ctzll(ends);
            const char* first = last;
            while (first > begin && first[-1] == '\\')
                --first;
            if ((last - first) % 2 == 0)
                return false; // an odd run: its last backslash escapes the byte after it
        }
    }
    return true;
}

bool detect_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

const bool has_avx512 = detect_avx512();
#endif

} // namespace

bool plain_escapes(const char* p, const char* end)
{
    // A call per escape while they are few (as in most lines), then 64 bytes at a time.
    for (int few = 0;; ++few) {
#if defined(__x86_64__)
        if (few == 8 && has_avx512)
            return plain_escapes_avx512(p, end); // p starts no escape: the pieces' runs start there
#endif
        p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return true;
        if (p + 1 >= end || !plain_escape(p[1]))
            return false;
        p += 2;
    }
}

} // namespace havrel

// Tests for SipHash-1-3, one-shot and streaming.
#include <string>

#include <gtest/gtest.h>

#include "common/siphash.h"

namespace havrel {
namespace {

using namespace std::string_view_literals;

std::string byte_run(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(i & 0xff));
    return out;
}

// Computed once by an independent reference implementation written from the
// published algorithm (and cross-checked against CPython's SipHash-1-3 string
// hash with zero keys). The lengths around 8 and 16 exercise the tail block.
struct Vector {
    std::string input;
    uint64_t hash;
};

// clang-format off
const Vector k_zero_key_vectors[] = {
    { "", 0xd1fba762150c532cULL },
    { "a", 0x407448d2b89b1813ULL },
    { "abc", 0xc03bc3a0042630f2ULL },
    { "1234567", 0xa33d651594fdae81ULL },
    { "12345678", 0x3489982430560a87ULL },
    { "123456789", 0x0fbc0f0007965fcfULL },
    { "0123456789abcde", 0x26f4d862282d8fcbULL },
    { "0123456789abcdef", 0x1d42b30f7e060c24ULL },
    { "0123456789abcdefg", 0x3323a4f8b8d9776bULL },
    { "hello world", 0xb1b1f2e707e4ac8aULL },
    { "\xff", 0x30406ea523c53defULL },
    { std::string(1, '\0'), 0x68a914128e01e473ULL }, // a zero byte must not vanish into the padding
    { byte_run(64), 0x75e05fd5bbc870c6ULL },
    { byte_run(300), 0x4a3ee92cf03a1ab4ULL }, // only the length's low byte enters the last block
};
// clang-format on

TEST(SipHash13, ZeroKeyVectors)
{
    for (const auto& v : k_zero_key_vectors)
        EXPECT_EQ(siphash13(v.input), v.hash) << "length " << v.input.size();
}

TEST(SipHash13, KeysAreLittleEndianWords)
{
    // Key bytes 00..0f, as the reference test vectors use them.
    const uint64_t k0 = 0x0706050403020100ULL;
    const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(siphash13(byte_run(15), k0, k1), 0xd320d86d2a519956ULL);
    EXPECT_EQ(siphash13(byte_run(64), k0, k1), 0xf17997ec4b4a6065ULL);
}

TEST(SipHash13, TerminatorByteThroughStreamingApi)
{
    // The fingerprint form: text, then one 0xFF byte written on its own.
    SipHasher13 hasher;
    hasher.write(R"({"command":"ls"})"sv);
    hasher.write_u8(0xFF);
    EXPECT_EQ(hasher.finish(), 0xbcab854d50d86e18ULL);
    EXPECT_EQ(hasher.finish(), siphash13("{\"command\":\"ls\"}\xff"sv)) << "finish must not change the state";
}

TEST(SipHash13, AnySplitEqualsOneShot)
{
    const std::string input = byte_run(37);
    const uint64_t expected = siphash13(input, 1, 2);
    for (std::size_t i = 0; i <= input.size(); ++i) {
        for (std::size_t j = i; j <= input.size(); ++j) {
            SipHasher13 hasher(1, 2);
            hasher.write(input.data(), i);
            hasher.write(input.data() + i, j - i);
            hasher.write(input.data() + j, input.size() - j);
            ASSERT_EQ(hasher.finish(), expected) << "split at " << i << " and " << j;
        }
    }
    SipHasher13 bytewise(1, 2);
    for (char c : input)
        bytewise.write_u8(static_cast<uint8_t>(c));
    EXPECT_EQ(bytewise.finish(), expected) << "one byte at a time";
}

} // namespace
} // namespace havrel

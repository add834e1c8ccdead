// SipHash-1-3 over byte runs fed in any split.
#include "common/siphash.h"

#include <bit>

namespace havrel {

namespace {

// A working copy of the four state words: write mixes on it and stores it back, while finish mixes
// on its own copy so the const hasher can still take more bytes.
struct SipState {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One message block: xored into v3, mixed by a single round, then xored into v0.
    void compress(uint64_t block)
    {
        v3 ^= block;
        round(); // c = 1
        v0 ^= block;
    }
};

// Reads eight bytes as little-endian whatever the host order: bytes 01 02 ... 08 give
// 0x0807060504030201.
uint64_t load_le64(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : m_v0(k0 ^ 0x736f6d6570736575ULL)
    , m_v1(k1 ^ 0x646f72616e646f6dULL)
    , m_v2(k0 ^ 0x6c7967656e657261ULL)
    , m_v3(k1 ^ 0x7465646279746573ULL)
{
}

void SipHasher13::write(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Every byte counts toward the length, though finish keeps only its low eight bits.
    m_length += size;
    SipState state { m_v0, m_v1, m_v2, m_v3 };
    // Top up a partial block first; whole blocks then go straight from the input.
    while (size > 0 && m_ntail != 0) {
        m_tail |= uint64_t(*bytes++) << (8 * m_ntail);
        --size;
        if (++m_ntail == 8) {
            state.compress(m_tail);
            m_tail = 0;
            m_ntail = 0;
        }
    }
    for (; size >= 8; bytes += 8, size -= 8)
        state.compress(load_le64(bytes));
    // Fewer than eight bytes remain; they wait in m_tail, after the bytes it already holds, for
    // the next write or finish.
    for (; size > 0; --size)
        m_tail |= uint64_t(*bytes++) << (8 * m_ntail++);
    m_v0 = state.v0;
    m_v1 = state.v1;
    m_v2 = state.v2;
    m_v3 = state.v3;
}

uint64_t SipHasher13::finish() const
{
    SipState state { m_v0, m_v1, m_v2, m_v3 };
    // The last block holds the 0 to 7 tail bytes low and the length modulo 256 in the top byte;
    // three bytes in all fill bytes 0 to 2 and put 3 in byte 7.
    state.compress(m_tail | (uint64_t(m_length & 0xff) << 56));
    state.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) // d = 3
        state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1)
{
    SipHasher13 hasher(k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

} // namespace havrel

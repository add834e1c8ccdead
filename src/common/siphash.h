// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace havrel {

// Streaming form: write any number of byte runs, then finish once.
class SipHasher13 {
public:
    explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
    void write(const void* data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void write_u8(uint8_t byte) { write(&byte, 1); }
    uint64_t finish() const;

private:
    uint64_t m_v0, m_v1, m_v2, m_v3;
    uint64_t m_tail = 0; // pending bytes, little-endian
    std::size_t m_ntail = 0;
    std::size_t m_length = 0;
};

uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

} // namespace havrel

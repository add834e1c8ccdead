// Bytes as runs of 4-byte words: how the renderer keeps the pixels of redrawn rectangles and the
// bytes they were drawn from.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace havrel {

// Kept bytes as runs of 4-byte words: a byte h < 128 before h + 1 words as they are, a byte
// h >= 128 before one word that repeats h - 126 times; then the bytes after the last whole word.
// Equal bytes give equal runs.
void pack_runs(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

// The `size` bytes that pack_runs packed.
void unpack_runs(std::span<const std::uint8_t> packed, std::size_t size, std::vector<std::uint8_t>& out);

} // namespace havrel

// Bytes as runs of 4-byte words.
#include "gfx/word_runs.h"

#include <cstring>

namespace havrel {

// Repeat runs take 2 to 129 equal words, with a head of 128 to 255. Literal runs take 1 to 128
// words, with a head of 0 to 127. For 12 bytes, three equal words become the head 129 and one
// word: 5 bytes.
void pack_runs(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
{
    out.clear();
    const std::uint8_t* data = bytes.data();
    const std::size_t words = bytes.size() / 4;
    const auto same = [&](std::size_t a, std::size_t b) { return std::memcmp(data + 4 * a, data + 4 * b, 4) == 0; };
    for (std::size_t at = 0; at < words;) {
        std::size_t end = at + 1;
        while (end < words && end - at < 129 && same(end, at))
            ++end;
        if (end - at >= 2) {
            out.push_back(std::uint8_t(126 + (end - at)));
            out.insert(out.end(), data + 4 * at, data + 4 * at + 4);
        } else {
            // Up to the next repeat.
            while (end < words && end - at < 128 && !(end + 1 < words && same(end, end + 1)))
                ++end;
            out.push_back(std::uint8_t(end - at - 1));
            out.insert(out.end(), data + 4 * at, data + 4 * end);
        }
        at = end;
    }
    // The 0 to 3 bytes past the last whole word are copied raw, unpacked, after every run.
    out.insert(out.end(), data + 4 * words, data + bytes.size());
}

void unpack_runs(std::span<const std::uint8_t> packed, std::size_t size, std::vector<std::uint8_t>& out)
{
    out.resize(size);
    const std::size_t whole = size / 4 * 4;
    std::size_t from = 0;
    std::size_t to = 0;
    while (to < whole) {
        const std::uint8_t head = packed[from++];
        if (head >= 128) {
            // A repeat head h writes the same 4 source bytes h - 126 times. The source then
            // advances past that one word only.
            for (int n = head - 126; n > 0; --n, to += 4)
                std::memcpy(out.data() + to, packed.data() + from, 4);
            from += 4;
        } else {
            const std::size_t n = (std::size_t(head) + 1) * 4;
            std::memcpy(out.data() + to, packed.data() + from, n);
            from += n;
            to += n;
        }
    }
    // The raw tail is the last size % 4 bytes, matching what pack_runs appended.
    std::memcpy(out.data() + to, packed.data() + from, size - whole);
}

} // namespace havrel

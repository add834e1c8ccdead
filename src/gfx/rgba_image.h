// A picture read back from a render target: RGBA8, rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace havrel {

// Pixels are premultiplied, as the renderer writes them.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width x height x 4

    const std::uint8_t* at(int x, int y) const
    {
        return &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    }
    std::uint8_t* at(int x, int y) { return &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4]; }
};

} // namespace havrel

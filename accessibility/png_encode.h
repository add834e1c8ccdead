// PNG encoding of screen images in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "accessibility/element_source.h"

namespace havrel::ax {

// 8-bit RGB PNG bytes of the image; none when it is empty or libpng fails.
std::optional<std::vector<uint8_t>> encode_png(const ScreenImage& image);

} // namespace havrel::ax

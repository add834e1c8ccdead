// PNG files of RGBA8 pictures for the renderer's golden images and test artifacts.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "gfx/rgba_image.h"

namespace havrel::testing {

// 8-bit RGBA, rows top to bottom; the bytes are stored as they are (no premultiplication
// change), so a file read back equals what was written.
Result<void> write_png(const std::filesystem::path& path, const RgbaImage& image);
Result<RgbaImage> read_png(const std::filesystem::path& path);

} // namespace havrel::testing

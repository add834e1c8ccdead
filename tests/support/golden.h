// Picture comparisons for the renderer's tests: per-channel tolerance, golden files under
// tests/data, and the actual picture with a diff written as artifacts on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/rgba_image.h"

namespace havrel::testing {

struct ImageDiff {
    bool same_size = true;
    int max_difference = 0; // largest per-channel difference over compared pixels
    std::size_t pixels_over = 0; // pixels with a channel beyond the tolerance
    int worst_x = -1;
    int worst_y = -1;
    RgbaImage diff; // the expected picture in grey, failing pixels in red
};

// Compares channel by channel; pixels marked in `skip` (one byte per pixel, non-zero =
// skip) are left out.
ImageDiff compare_images(
    const RgbaImage& actual, const RgbaImage& expected, int tolerance, const std::vector<std::uint8_t>* skip = nullptr);

// Where tests leave pictures for people to look at (a folder of the build tree).
std::filesystem::path test_artifacts_dir();

// Checks `actual` against tests/data/<name>.png. A mismatch writes <name>.actual.png and
// <name>.diff.png into the artifacts folder. With HAVREL_UPDATE_GOLDEN=1 in the environment the
// golden file is (re)written instead and the check passes.
::testing::AssertionResult matches_golden(const RgbaImage& actual, const std::string& name, int tolerance);

} // namespace havrel::testing

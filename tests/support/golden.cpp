// Golden-image comparison and artifacts.
#include "support/golden.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/png_image.h"

namespace havrel::testing {

// Fills `diff` pixel by pixel while tracking the largest channel difference and how many pixels
// exceed `tolerance`.
ImageDiff compare_images(
    const RgbaImage& actual, const RgbaImage& expected, int tolerance, const std::vector<std::uint8_t>* skip)
{
    ImageDiff result;
    // A size mismatch returns at once, with an empty diff picture and zero counts.
    if (actual.width != expected.width || actual.height != expected.height) {
        result.same_size = false;
        return result;
    }
    // Copying `expected` gives the diff picture the right dimensions before every pixel is
    // overwritten.
    result.diff = expected;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            const std::uint8_t* a = actual.at(x, y);
            const std::uint8_t* e = expected.at(x, y);
            std::uint8_t* d = result.diff.at(x, y);
            // Averages RGB, then divides by three again so failures stand out: white (255,255,255)
            // becomes grey 85.
            const std::uint8_t grey = std::uint8_t((int(e[0]) + int(e[1]) + int(e[2])) / 3 / 3);
            d[0] = d[1] = d[2] = grey;
            d[3] = 255;
            // `skip` is read row by row, one byte per pixel, so it needs width*height entries; a
            // skipped pixel stays grey and is not counted in the maximum.
            if (skip && (*skip)[std::size_t(y) * std::size_t(expected.width) + std::size_t(x)])
                continue;
            // The alpha channel counts too.
            int worst = 0;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(a[c]) - int(e[c])));
            // The strict comparison keeps the first worst pixel in row order; if no pixel differs,
            // worst_x and worst_y stay -1.
            if (worst > result.max_difference) {
                result.max_difference = worst;
                result.worst_x = x;
                result.worst_y = y;
            }
            if (worst > tolerance) {
                ++result.pixels_over;
                // Red grows with the error: worst 10 gives 136, and 40 or more gives 255.
                d[0] = std::uint8_t(std::min(255, 96 + worst * 4));
                d[1] = 0;
                d[2] = 0;
            }
        }
    }
    return result;
}

std::filesystem::path test_artifacts_dir()
{
    // Errors from creating the folder are ignored; the path is returned either way.
    std::filesystem::path dir = HAVREL_TEST_ARTIFACTS_DIR;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

::testing::AssertionResult matches_golden(const RgbaImage& actual, const std::string& name, int tolerance)
{
    const std::filesystem::path golden = std::filesystem::path(HAVREL_TEST_DATA_DIR) / (name + ".png");
    const char* update = std::getenv("HAVREL_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the golden file.
    if (update && std::strcmp(update, "1") == 0) {
        auto written = write_png(golden, actual);
        if (!written.ok())
            return ::testing::AssertionFailure() << written.error();
        return ::testing::AssertionSuccess() << "rewrote " << golden;
    }
    // Only the last part of `name` is kept, so "sub/x" writes its artifacts as x.* in the
    // artifacts folder.
    const std::filesystem::path stem = test_artifacts_dir() / std::filesystem::path(name).filename();
    auto expected = read_png(golden);
    if (!expected.ok()) {
        (void)write_png(stem.string() + ".actual.png", actual);
        return ::testing::AssertionFailure()
            << "no golden image: " << expected.error() << " (HAVREL_UPDATE_GOLDEN=1 writes it; actual picture in "
            << stem.string() << ".actual.png)";
    }
    ImageDiff diff = compare_images(actual, expected.value(), tolerance);
    if (diff.same_size && diff.pixels_over == 0)
        return ::testing::AssertionSuccess();
    (void)write_png(stem.string() + ".actual.png", actual);
    std::ostringstream message;
    if (!diff.same_size) {
        message << name << ": size " << actual.width << "x" << actual.height << ", golden " << expected.value().width
                << "x" << expected.value().height;
    } else {
        (void)write_png(stem.string() + ".diff.png", diff.diff);
        message << name << ": " << diff.pixels_over << " pixels differ by more than " << tolerance << " (worst "
                << diff.max_difference << " at " << diff.worst_x << "," << diff.worst_y << ")";
    }
    message << "; actual and diff written next to " << stem.string();
    return ::testing::AssertionFailure() << message.str();
}

} // namespace havrel::testing

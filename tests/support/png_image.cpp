// PNG reading and writing through libpng's simplified API.
#include "support/png_image.h"

#include <cstring>

#include <png.h>

namespace havrel::testing {

// The simplified API takes a zeroed control block with its version set; width, height and
// PNG_FORMAT_RGBA tell libpng how to read the pixel buffer.
Result<void> write_png(const std::filesystem::path& path, const RgbaImage& image)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGBA;
    // Errors from creating the parent folders stay in ec and are not returned; only the write's
    // own failure is reported.
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    // A row stride of 0 makes libpng take tightly packed rows of width × 4 bytes.
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr))
        return make_error(path.string() + ": " + png.message);
    return {};
}

Result<RgbaImage> read_png(const std::filesystem::path& path)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return make_error(path.string() + ": " + png.message);
    // The format is set only after the header is read, so finish_read converts any PNG colour type
    // to 8-bit RGBA and PNG_IMAGE_SIZE gives width × height × 4 bytes.
    png.format = PNG_FORMAT_RGBA;
    RgbaImage image;
    image.width = int(png.width);
    image.height = int(png.height);
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        // The message is copied before the image's resources are released.
        std::string message = png.message;
        png_image_free(&png);
        return make_error(path.string() + ": " + message);
    }
    return image;
}

} // namespace havrel::testing

// PNG encoding through libpng, written into memory.
#include "accessibility/png_encode.h"

#include <csetjmp>

#include <png.h>

namespace havrel::ax {

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp)
{
}

// libpng reports errors with longjmp: nothing between setjmp and the write has a destructor.
bool write_png(
    png_structp png, png_infop info, const ScreenImage& image, std::vector<png_bytep>& rows, std::vector<uint8_t>& out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, &out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Screen pictures compress well enough at a fast level; the hover path wants speed.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
}

} // namespace

std::optional<std::vector<uint8_t>> encode_png(const ScreenImage& image)
{
    if (image.width <= 0 || image.height <= 0 || image.rgb.size() != std::size_t(image.width) * image.height * 3)
        return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    std::vector<png_bytep> rows(std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        rows[std::size_t(y)] = const_cast<png_bytep>(image.rgb.data() + std::size_t(y) * image.width * 3);
    std::vector<uint8_t> out;
    const bool ok = write_png(png, info, image, rows, out);
    png_destroy_write_struct(&png, &info);
    if (!ok)
        return std::nullopt;
    return out;
}

} // namespace havrel::ax

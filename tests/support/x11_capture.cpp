// XGetImage into RGBA.
#include "support/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace havrel::testing {

// Counts the zero bits below a channel's lowest set bit, which is how far the channel must move
// right to start at bit 0. A red_mask of 0xff0000 gives 16. A mask of 0 gives 0.
static int mask_shift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

Result<RgbaImage> capture_x11_window(void* display_handle, unsigned long window)
{
    Display* display = static_cast<Display*>(display_handle);
    // XSync sends pending requests and waits for the server, so the attributes and the image
    // reflect drawing already requested on this connection.
    XSync(display, False);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return make_error("XGetWindowAttributes failed");
    // Origin 0,0 and the window's current size capture the whole window.
    return capture_x11_area(display_handle, window, 0, 0, attributes.width, attributes.height);
}

Result<RgbaImage> capture_x11_area(void* display_handle, unsigned long window, int x, int y, int width, int height)
{
    Display* display = static_cast<Display*>(display_handle);
    XSync(display, False);
    // Sizes are checked before the unsigned casts in XGetImage, which would turn a negative size
    // into a huge one.
    if (width <= 0 || height <= 0)
        return make_error("empty area");
    XImage* image = XGetImage(display, window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image)
        return make_error("XGetImage failed (is the window mapped, the area inside it?)");
    RgbaImage out;
    out.width = width;
    out.height = height;
    // Four bytes per pixel, in row-major order.
    out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
    const int rs = mask_shift(image->red_mask);
    const int gs = mask_shift(image->green_mask);
    const int bs = mask_shift(image->blue_mask);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            std::uint8_t* dst = out.at(x, y);
            // Masking and then shifting down moves each channel to the low bits. For the 8-bit
            // channels of a depth-24 visual, such as a 0xff00 green mask with shift 8, that is the
            // exact byte.
            dst[0] = std::uint8_t((pixel & image->red_mask) >> rs);
            dst[1] = std::uint8_t((pixel & image->green_mask) >> gs);
            dst[2] = std::uint8_t((pixel & image->blue_mask) >> bs);
            // Alpha is always 255, so the image is opaque.
            dst[3] = 255;
        }
    }
    // The image is freed only after every pixel has been copied out.
    XDestroyImage(image);
    return out;
}

} // namespace havrel::testing

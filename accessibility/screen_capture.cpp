// Screen and window captures as PNG, with their progress lines on standard error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accessibility/ax_bridge.h"
#include "accessibility/bridge.h"
#include "accessibility/png_encode.h"
#include "common/log.h"

namespace havrel::ax {

namespace {

// Formats into a 256-byte stack buffer; vsnprintf cuts longer output and still ends it with a
// terminator, so a long prefix or argument gives a shortened line rather than an overflow. The
// line then goes to log_line with an empty first argument.
[[gnu::format(printf, 1, 2)]] void capture_log(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_line("", line);
}

// The steps after the capture itself, shared by the region and the window capture.
std::optional<std::vector<uint8_t>> to_png(const char* prefix, const std::optional<ScreenImage>& image)
{
    // A missing capture and a failed encode both log their step and give none, so callers see one
    // failure shape for either.
    if (!image) {
        capture_log("%s CGWindowListCreateImage returned nil", prefix);
        return std::nullopt;
    }
    capture_log("%s Got CGImage: %dx%d", prefix, image->width, image->height);
    auto png = encode_png(*image);
    if (!png) {
        capture_log("%s Failed to convert to PNG", prefix);
        return std::nullopt;
    }
    capture_log("%s Returning %d bytes of PNG data", prefix, int(png->size()));
    return png;
}

// Hands the PNG to a C caller as malloc memory that the caller releases with sc_free_data; every
// failure path sets *out_length to 0 and returns null.
uint8_t* c_buffer(
    const char* prefix, const char* inner, const std::optional<std::vector<uint8_t>>& png, intptr_t* out_length)
{
    if (!png) {
        capture_log("%s %s returned nil", prefix, inner);
        *out_length = 0;
        return nullptr;
    }
    capture_log("%s Got %d bytes of PNG data", prefix, int(png->size()));
    // Asks for one byte when the PNG is empty, since malloc(0) may return null, which the caller
    // would read as a failure.
    auto* buffer = static_cast<uint8_t*>(std::malloc(png->empty() ? 1 : png->size()));
    if (!buffer) {
        *out_length = 0;
        return nullptr;
    }
    std::memcpy(buffer, png->data(), png->size());
    *out_length = intptr_t(png->size());
    return buffer;
}

} // namespace

// Logs the requested rectangle, then captures through the current screen source; to_png logs and
// encodes the result.
std::optional<std::vector<uint8_t>> captureScreenRegion(double x, double y, double width, double height)
{
    capture_log("[captureScreenRegion] Capturing region: (%f, %f) %fx%f", x, y, width, height);
    return to_png("[captureScreenRegion]", current_sources().screen->capture_region(x, y, width, height));
}

std::optional<std::vector<uint8_t>> captureWindow(uint32_t windowId)
{
    capture_log("[captureWindow] Capturing window ID: %d", int(windowId));
    return to_png("[captureWindow]", current_sources().screen->capture_window(windowId));
}

} // namespace havrel::ax

using namespace havrel::ax;

extern "C" {

bool sc_check_permission(void)
{
    return checkScreenCapturePermission();
}

bool sc_request_permission(void)
{
    return requestScreenCapturePermission();
}

uint8_t* sc_capture_region(float x, float y, float width, float height, intptr_t* out_length)
{
    capture_log("[sc_capture_region] Capturing at (%f, %f) size %fx%f", x, y, width, height);
    return c_buffer("[sc_capture_region]", "captureScreenRegion", captureScreenRegion(x, y, width, height), out_length);
}

uint8_t* sc_capture_window(uint32_t windowId, intptr_t* out_length)
{
    capture_log("[sc_capture_window] Capturing window ID: %d", int(windowId));
    return c_buffer("[sc_capture_window]", "captureWindow", captureWindow(windowId), out_length);
}

// The length argument is unused; std::free matches the malloc in c_buffer and does nothing for the
// null pointer a failed capture returns.
void sc_free_data(uint8_t* ptr, intptr_t)
{
    std::free(ptr);
}

} // extern "C"

// Matching an application's windows to the X window that shows them.
#include "accessibility/window_scale.h"

#include <cmath>

namespace havrel::ax {

namespace {

constexpr double min_scale = 0.5;
constexpr double max_scale = 8;
// Scales that toolkits use (whole numbers, halves, quarters, eighths) are taken exactly
// when the sizes give one within this.
constexpr double scale_step = 0.125;
constexpr double scale_snap = 1.0 / 64;

bool holds(const Rect& r, Point p)
{
    return p.x >= r.origin.x && p.y >= r.origin.y && p.x < r.origin.x + r.size.width
        && p.y < r.origin.y + r.size.height;
}

bool has_area(const Rect& r)
{
    return r.size.width > 0 && r.size.height > 0 && std::isfinite(r.size.width) && std::isfinite(r.size.height)
        && std::isfinite(r.origin.x) && std::isfinite(r.origin.y);
}

// The scale at which `window` is as large as `shown`, when there is one.
std::optional<double> scale_between(const Rect& window, const Rect& shown)
{
    double s = (shown.size.width + shown.size.height) / (window.size.width + window.size.height);
    const double stepped = std::round(s / scale_step) * scale_step;
    if (std::fabs(s - stepped) <= scale_snap)
        s = stepped;
    if (!(s >= min_scale && s <= max_scale))
        return std::nullopt;
    // Each edge of both rectangles may be rounded to a whole pixel.
    const double tolerance = s + 1;
    if (std::fabs(window.size.width * s - shown.size.width) > tolerance
        || std::fabs(window.size.height * s - shown.size.height) > tolerance)
        return std::nullopt;
    return s;
}

} // namespace

Point ScreenMapping::to_screen(Point p) const
{
    return { p.x * scale + offset.x, p.y * scale + offset.y };
}

Rect ScreenMapping::to_screen(const Rect& r) const
{
    return { to_screen(r.origin), { r.size.width * scale, r.size.height * scale } };
}

Point ScreenMapping::to_application(Point p) const
{
    return { (p.x - offset.x) / scale, (p.y - offset.y) / scale };
}

std::optional<WindowMatch> match_window(std::span<const Rect> windows, std::span<const Rect> shown, Point point)
{
    std::optional<WindowMatch> best;
    double best_shift = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (!has_area(windows[i]))
            continue;
        for (const Rect& frame : shown) {
            if (!has_area(frame) || !holds(frame, point))
                continue;
            const auto s = scale_between(windows[i], frame);
            if (!s)
                continue;
            const Point offset { frame.origin.x - windows[i].origin.x * *s, frame.origin.y - windows[i].origin.y * *s };
            const double shift = std::hypot(offset.x, offset.y);
            if (!best || shift < best_shift) {
                best = WindowMatch { i, ScreenMapping { *s, offset } };
                best_shift = shift;
            }
        }
    }
    return best;
}

} // namespace havrel::ax

// The Allow button of the approval card as the island window draws it, found in a screenshot of
// the X server, for the tests that click it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "app/agent_harness.h"
#include "support/x11_capture.h"
#include "ui/action_ids.h"

namespace havrel::testing {

struct Point {
    int x = 0;
    int y = 0;
};

// The Allow button drawn in the island window: the one light block at least 40 pixels wide
// (its fill is 90 % white; text lines never make runs that long). Its centre in screen
// coordinates, or none while none is drawn. Read from the root window: the island reaches above
// the screen's top edge, where a window's own pixels cannot be read.
// The screen as the X server holds it, with the island window's place; none without either.
struct IslandPicture {
    ServerView view;
    RgbaImage image;
};
inline std::optional<IslandPicture> capture_island(const std::string& display_name)
{
    const ServerView view = query_island(display_name);
    if (!view.found)
        return std::nullopt;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return std::nullopt;
    auto picture = capture_x11_window(display, DefaultRootWindow(display));
    XCloseDisplay(display);
    if (!picture.ok())
        return std::nullopt;
    return IslandPicture { view, picture.release_value() };
}

// The Allow button as a picture shows it.
inline std::optional<Point> allow_button_in(const IslandPicture& picture)
{
    const ServerView& view = picture.view;
    const RgbaImage& image = picture.image;
    const int x0 = std::max(view.x, 0);
    const int x1 = std::min(view.x + view.width, image.width);
    const int y0 = std::max(view.y, 0);
    const int y1 = std::min(view.y + view.height, image.height);
    int left = image.width;
    int right = -1;
    int top = image.height;
    int bottom = -1;
    for (int y = y0; y < y1; ++y) {
        int run = 0;
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* p = image.at(x, y);
            run = (p[0] > 200 && p[1] > 200 && p[2] > 200) ? run + 1 : 0;
            if (run >= 40) {
                left = std::min(left, x - run + 1);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0)
        return std::nullopt;
    return Point { (left + right) / 2, (top + bottom) / 2 };
}

inline std::optional<Point> find_allow_button(const std::string& display_name)
{
    const auto picture = capture_island(display_name);
    return picture ? allow_button_in(*picture) : std::nullopt;
}

// Waits until the request's card can be answered with a click on its Allow: the island is at
// rest (wait_for_island_at_rest) with the card's Allow in its frame, the screen shows that button
// drawn live (at full strength: its card has stood for the reading time) inside the frame's
// region for it, and a click there is the island's. Its centre on the screen, or none when that
// does not come within the bound.
inline std::optional<Point> wait_for_live_allow_button(const AgentRun& agent, const std::string& display)
{
    std::optional<Point> found;
    wait_until([&] {
        const auto frame = last_frame(agent);
        const auto region = frame ? frame->region(action_approval_allow) : std::nullopt;
        if (!region || frame->moving || !frame->frame)
            return false;
        const auto applied = applied_window_frame();
        const auto picture = capture_island(display);
        if (!applied || !(applied->rect == *frame->frame) || !picture || !window_placed_at(picture->view, *applied))
            return false;
        const auto button = allow_button_in(*picture);
        const float s = applied->scale;
        const float left = float(picture->view.x) + region->x * s;
        const float top = float(picture->view.y) + region->y * s;
        if (!button || float(button->x) < left || float(button->x) > left + region->w * s || float(button->y) < top
            || float(button->y) > top + region->h * s)
            return false;
        if (!island_takes_pointer_at(display, button->x, button->y))
            return false;
        found = button;
        return true;
    });
    return found;
}

} // namespace havrel::testing

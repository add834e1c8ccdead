// The element under a screen point in an AT-SPI application.
#include "accessibility/atspi_point.h"

#include <cmath>

#include "accessibility/atspi_layouts.h"

namespace havrel::ax::atspi {

namespace {

// Bounds of the searches that walk other applications' trees.
constexpr int max_point_descent = 256;

bool contains(const Rect& r, float x, float y)
{
    return x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width && y < r.origin.y + r.size.height;
}

} // namespace

// The deepest element under the point, from a window down through "accessible at point", or
// through the learnt boxes of a large container's children.
Ref<AtspiAccessible> descend_at_point(Ref<AtspiAccessible> current, float x, float y)
{
    for (int level = 0; level < max_point_descent; ++level) {
        if (Ref<AtspiAccessible> child = learnt_child_at(current.get(), x, y)) {
            current = std::move(child);
            continue;
        }
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(current.get()));
        if (!component)
            break;
        ErrorSlot error;
        Ref<AtspiAccessible> child(atspi_component_get_accessible_at_point(
            component.get(), gint(std::floor(x)), gint(std::floor(y)), ATSPI_COORD_TYPE_SCREEN, error.out()));
        if (!child || error.failed() || same_object(child.get(), current.get()))
            break;
        learn_if_large(current.get());
        current = std::move(child);
    }
    return current;
}

// Among the showing windows of the applications given, the one that the X window shows, with
// the mapping of its application's pixels to the screen's (found from the two sizes, so a
// program drawn at a scale of its own matches too); else the first that holds the point as
// it is.
std::optional<ShownWindow> window_for(
    std::vector<Ref<AtspiAccessible>>& apps, const x11::TopLevel& top, float x, float y)
{
    std::vector<Ref<AtspiAccessible>> windows;
    std::vector<Rect> extents;
    for (auto& app : apps) {
        bool ok = false;
        for (auto& window : children_of(app.get(), ok)) {
            auto frame = application_extents(window.get());
            if (!frame || !read_states(window.get()).has(ATSPI_STATE_SHOWING))
                continue;
            windows.push_back(std::move(window));
            extents.push_back(*frame);
        }
    }
    const Rect shown[] = { top.frame, top.outer };
    if (auto match = match_window(extents, shown, Point { x, y }))
        return ShownWindow { std::move(windows[match->window]), match->mapping };
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (contains(extents[i], x, y))
            return ShownWindow { std::move(windows[i]), ScreenMapping {} };
    }
    return std::nullopt;
}

} // namespace havrel::ax::atspi

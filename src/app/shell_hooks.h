// The island content's two calls that frame application makes before it draws: the open
// panel's measured height and the session-dot layout (both in island_render.cpp).
#pragma once

#include <optional>

#include "integration/usage/usage_snapshot.h"

namespace havrel {

struct App;

// The height of the open panel's laid-out panels at a content width (the panel's width less
// both side insets), built in a fresh scene at the window's scale with 10,000 pt of room; none
// (no island window or renderer) keeps the first estimate. And the session-dot layout for the
// scene.
std::optional<float> measure_panel_layout(App& app, const std::optional<UsageSnapshot>& usage, float content_width);
void prepare_dot_layout(App& app, float width, float height, const std::optional<UsageSnapshot>& usage);

} // namespace havrel

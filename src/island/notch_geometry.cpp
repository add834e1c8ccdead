// Notch geometry, content insets and their caches.
#include "island/notch_geometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace havrel {

NotchGeometry notch_geometry_for(const ScreenDescription& screen)
{
    NotchGeometry g;
    g.screen_width = screen.width;
    g.screen_height = screen.height;
    g.scale = screen.scale;
    // The negated test also catches a NaN inset. A screen without a top inset gets a centred 220 x
    // 32 notch: on a 1512-wide screen notch_x is 646.
    if (!(screen.top_inset > 0)) {
        g.notch_x = screen.width / 2 - 110;
        g.notch_width = 220;
        g.notch_height = 32;
        return g;
    }
    const bool has_left = screen.left_area && screen.left_area->w > 0;
    const bool has_right = screen.right_area && screen.right_area->w > 0;
    // The notch spans from the right edge of the area left of it to the left edge of the area
    // right of it. A missing or zero-width side falls back to 110 from the screen's centre, and
    // the width never drops below min_notch_width.
    g.notch_x = has_left ? screen.left_area->x + screen.left_area->w : screen.width / 2 - 110;
    const float right_edge = has_right ? screen.right_area->x : screen.width / 2 + 110;
    g.notch_width = std::max(right_edge - g.notch_x, min_notch_width);
    g.notch_height = screen.top_inset;
    return g;
}

ContentInsets content_insets_for(const std::optional<NotchGeometry>& geometry)
{
    ContentInsets insets;
    // The top inset is the notch height plus 8: a 32-high notch gives 40, the same as with no
    // geometry.
    insets.top = geometry ? geometry->notch_height + 8 : 40;
    return insets;
}

std::string notch_geometry_signature(const std::optional<NotchGeometry>& geometry)
{
    if (!geometry)
        return "none";
    char text[200];
    // Positions are rounded to one decimal and the scale to two, so geometries that differ below
    // that rounding give equal signatures.
    std::snprintf(text, sizeof text, "%.1f:%.1f:%.1f:%.1f:%.1f:%.1f:%.2f", double(geometry->notch_x),
        double(geometry->notch_y), double(geometry->notch_width), double(geometry->notch_height),
        double(geometry->screen_width), double(geometry->screen_height), double(geometry->scale));
    return text;
}

namespace {

// A value computed less than the cache lifetime ago; an instant that lies ahead counts as fresh.
bool fresh(const std::optional<MonoTime>& computed, MonoTime now)
{
    return computed && now - *computed < geometry_cache_lifetime;
}

} // namespace

GeometryProvider::GeometryProvider(std::shared_ptr<ScreenSource> screen, const Clock& clock)
    : m_screen(std::move(screen))
    , m_clock(clock)
    , m_main_thread(std::this_thread::get_id())
{
}

std::optional<NotchGeometry> GeometryProvider::notch_geometry()
{
    std::lock_guard lock(m_notch_mutex);
    const MonoTime now = m_clock.mono_now();
    // A fresh cache is returned on any thread. A stale one is refreshed only on the main thread;
    // other threads get none until then.
    if (fresh(m_notch_time, now))
        return m_notch;
    if (!on_main_thread())
        return std::nullopt;
    auto screen = m_screen->main_screen();
    // When no main screen is found, the old cache and its time stay as they are, and none is
    // returned.
    if (!screen)
        return std::nullopt;
    m_notch = notch_geometry_for(*screen);
    // The origin and refresh rate are cached with the notch and share its lifetime.
    m_origin = screen->origin;
    m_refresh_rate = screen->refresh_rate;
    m_notch_time = now;
    return m_notch;
}

std::optional<PointD> GeometryProvider::screen_origin()
{
    (void)notch_geometry();
    std::lock_guard lock(m_notch_mutex);
    if (!m_notch)
        return std::nullopt;
    return m_origin;
}

std::chrono::nanoseconds GeometryProvider::frame_interval()
{
    (void)notch_geometry();
    std::lock_guard lock(m_notch_mutex);
    const float rate = m_refresh_rate.value_or(default_refresh_rate);
    // A rate of 120 gives 8333333 ns.
    return std::chrono::nanoseconds(std::llround(1e9 / double(rate)));
}

ContentInsets GeometryProvider::content_insets()
{
    {
        std::lock_guard lock(m_insets_mutex);
        if (fresh(m_insets_time, m_clock.mono_now()))
            return m_insets;
    }
    // The notch cache has its own lock; the two are never held together.
    ContentInsets insets = content_insets_for(notch_geometry());
    std::lock_guard lock(m_insets_mutex);
    m_insets = insets;
    m_insets_time = m_clock.mono_now();
    return insets;
}

std::optional<PointD> GeometryProvider::pointer_position()
{
    // Only the main thread queries the screen source; any other thread gets none.
    if (!on_main_thread())
        return std::nullopt;
    return m_screen->pointer_position();
}

std::optional<ScreenDescription> GeometryProvider::main_screen()
{
    if (!on_main_thread())
        return std::nullopt;
    return m_screen->main_screen();
}

namespace {

std::mutex provider_mutex;
// One process-wide provider; installing replaces it. The getters return a shared_ptr copy, so a
// provider stays alive through a call even if it is replaced meanwhile.
std::shared_ptr<GeometryProvider> installed_provider;

} // namespace

void install_geometry_provider(std::shared_ptr<GeometryProvider> provider)
{
    std::lock_guard lock(provider_mutex);
    installed_provider = std::move(provider);
}

std::shared_ptr<GeometryProvider> geometry_provider()
{
    std::lock_guard lock(provider_mutex);
    return installed_provider;
}

std::optional<NotchGeometry> notch_geometry()
{
    auto provider = geometry_provider();
    // Without a provider these free functions return none, the default rate's interval, or the
    // insets of no geometry.
    return provider ? provider->notch_geometry() : std::nullopt;
}

std::chrono::nanoseconds frame_interval()
{
    auto provider = geometry_provider();
    return provider ? provider->frame_interval()
                    : std::chrono::nanoseconds(std::llround(1e9 / double(default_refresh_rate)));
}

ContentInsets content_insets()
{
    auto provider = geometry_provider();
    return provider ? provider->content_insets() : content_insets_for(std::nullopt);
}

RectF bottom_left_frame(const RectF& top_left, const RectF& screen)
{
    // Flips a rectangle measured from the top of `screen` into one measured from its bottom: a
    // screen at y 0 and 982 high turns y 10, h 40 into y 932.
    return { screen.x + top_left.x, screen.y + screen.h - top_left.y - top_left.h, top_left.w, top_left.h };
}

namespace {

std::atomic<std::uint64_t> resize_sequence { 0 };

} // namespace

bool resize_debug_enabled()
{
    // The environment is read once, on the first call, and the answer is kept for the life of the
    // process.
    static const bool enabled = std::getenv("HAVREL_RESIZE_DEBUG") != nullptr;
    return enabled;
}

std::string resize_debug_number(std::optional<float> value)
{
    if (!value)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(*value));
    return text;
}

std::uint64_t resize_debug_sequence()
{
    return resize_sequence.load();
}

std::uint64_t next_resize_debug_sequence()
{
    // The pre-increment makes the first number handed out 1; resize_debug_sequence reads the last
    // one handed out, 0 before any.
    return ++resize_sequence;
}

} // namespace havrel

// The notch and screen the island sits on, the island's content insets (both cached for
// 250 ms), and placing a frame on the screen.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "platform/screen.h"

namespace havrel {

struct NotchGeometry {
    float notch_x = 0;
    float notch_y = 0; // always 0
    float notch_width = 0;
    float notch_height = 0;
    float screen_width = 0;
    float screen_height = 0;
    float scale = 1;
    bool operator==(const NotchGeometry&) const = default;
};

struct ContentInsets {
    float top = 40;
    float side = 32;
    float bottom = 16;
    bool operator==(const ContentInsets&) const = default;
};

inline constexpr std::chrono::milliseconds geometry_cache_lifetime { 250 };
// Animation frames follow the main screen's refresh rate; this one when it is unknown.
inline constexpr float default_refresh_rate = 60;
// A notch narrower than this between its menu-bar areas is reported this wide.
inline constexpr float min_notch_width = 120;

// The notch of a screen: without a housing (top inset not above 0) a 220 x 32 rectangle centred
// at the top; with one, the gap between the two menu-bar areas, at least 120 pt wide.
NotchGeometry notch_geometry_for(const ScreenDescription& screen);

// Top = notch height + 8 with geometry, else 40; side 32; bottom 16.
ContentInsets content_insets_for(const std::optional<NotchGeometry>& geometry);

// The seven values joined by ":" (one decimal each, the scale with two); "none" without geometry.
std::string notch_geometry_signature(const std::optional<NotchGeometry>& geometry);

// The two process-wide caches over a screen source. Readable from any thread: off the main
// thread (the one that created the provider) a stale cache gives none, since only the main
// thread may ask the screen.
class GeometryProvider {
public:
    GeometryProvider(std::shared_ptr<ScreenSource> screen, const Clock& clock);

    std::optional<NotchGeometry> notch_geometry();
    // The main screen's top-left among the monitors, read and cached with the notch geometry;
    // none before a main screen was seen.
    std::optional<PointD> screen_origin();
    ContentInsets content_insets();
    // The time between two refreshes of the main screen, read with the notch geometry (and
    // cached with it); 1 / 60 s when unknown.
    std::chrono::nanoseconds frame_interval();
    // The pointer in top-left points of the main screen; none off the main thread.
    std::optional<PointD> pointer_position();
    // The main screen itself, uncached; none off the main thread.
    std::optional<ScreenDescription> main_screen();

private:
    bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

    std::shared_ptr<ScreenSource> m_screen;
    const Clock& m_clock;
    std::thread::id m_main_thread;
    std::mutex m_notch_mutex;
    std::optional<MonoTime> m_notch_time;
    std::optional<NotchGeometry> m_notch;
    PointD m_origin;
    std::optional<float> m_refresh_rate;
    std::mutex m_insets_mutex;
    std::optional<MonoTime> m_insets_time;
    ContentInsets m_insets;
};

// The process-wide provider that notch_geometry() and content_insets() read; the run function
// installs it once. Without one, no geometry and the fallback insets.
void install_geometry_provider(std::shared_ptr<GeometryProvider> provider);
std::shared_ptr<GeometryProvider> geometry_provider();
std::optional<NotchGeometry> notch_geometry();
ContentInsets content_insets();
std::chrono::nanoseconds frame_interval();

// A frame given in top-left points of a screen, placed in a bottom-left-origin coordinate system
// whose screen lies at `screen` (x, y, w, h with y counted upwards): the origin becomes
// (sx + x, sy + sh - y - h). The resize diagnostics print it.
RectF bottom_left_frame(const RectF& top_left, const RectF& screen);

// The resize-diagnostics switch (HAVREL_RESIZE_DEBUG present), read once; and the sequence
// counter that every "resize_dbg" line prints after "t=".
bool resize_debug_enabled();
// A number of a "resize_dbg" line: three decimals, "-" for none.
std::string resize_debug_number(std::optional<float> value);
std::uint64_t resize_debug_sequence();
std::uint64_t next_resize_debug_sequence();

} // namespace havrel

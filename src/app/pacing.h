// Frame pacing: what in the island moves by itself, and the island's frames (at most one per
// refresh of the screen) as the tick and the frame drawing count them.
#pragma once

#include <chrono>
#include <optional>

#include "common/clock.h"
#include "island/notch_geometry.h"

namespace havrel {

struct App;

// What in the island's picture changes by itself, and how often that needs a frame.
struct IslandMotion {
    // The frame animation, the reveal, a focus move or a hover fade: a frame at every refresh
    // of the screen.
    bool smooth = false;
    // Status dots pulse, limit meters wait for their data, a demo scene plays: a frame every 33 ms.
    bool pulse = false;
    // A busy session sways the gauges and its waveform: a frame on every wake-up.
    bool busy = false;
    // The open panel or the card shows times in whole seconds and 5-second waveform buckets:
    // a frame at least every second.
    bool slow = false;
};

inline constexpr std::chrono::seconds slow_refresh_period { 1 };

// The target of the reveal progress: 1 while revealing an open island or a floating one away
// from the top edge, else 0.
float reveal_target(const App& app, const std::optional<NotchGeometry>& geometry);

// What in the island moves by itself now. Hidden windows show nothing that moves.
IslandMotion island_motion(const App& app, MonoTime now, const std::optional<NotchGeometry>& geometry);

// Whether the island may draw its next frame at `now`: one refresh of the screen has passed
// since its last one (a little less, for the timer's slack).
bool island_frame_due(const App& app, MonoTime now);
// Counts a frame of the island at `now`, so the next one is due one refresh interval later.
void note_island_frame(App& app, MonoTime now, std::chrono::nanoseconds interval);

// Whether a drawn frame counts as animating for the frame statistics: the frame animation moves,
// something keeps the attention cadence, a focus move runs on the open Sessions tab, the usage
// data is incomplete or scrolls, the reveal progress moves, or a hover fades in or out.
bool island_frame_animating(const App& app, MonoTime now);

// Elapsed time since an instant; zero when the clock reads earlier.
std::chrono::nanoseconds elapsed_since(MonoTime then, MonoTime now);

} // namespace havrel

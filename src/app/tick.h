// The idle tick: one pass of the main loop, run before every wait. It drains the four queues,
// applies what they carry, advances the island's timers and animation, lays out, applies the
// window frame and draws in one frame transaction, refreshes in the background while nothing
// moves, and sets the next wake-up in app.loop.
#pragma once

#include "app/app.h"
#include "island/notch_geometry.h"

namespace havrel {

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

// What a pass needs of the platform beyond the App.
struct TickServices {
    GeometryProvider& geometry;
};

// One pass at `now`. Never blocks and never sleeps.
void tick(App& app, MonoTime now, TickServices& services);

// How long the final save waits for hook intake to end.
inline constexpr std::chrono::milliseconds hook_intake_end_limit { 500 };

// The final save of every quit that saves (the tray's Quit, the island window's close,
// SIGINT and SIGTERM, a lost X server): hook intake ends, every event already handed over
// (those the hook socket has accepted, those queued) is applied, not in demo mode, and the
// sessions are saved. Waits at most hook_intake_end_limit for intake, and for a write in
// flight as persist_sessions_if_dirty does. False when the save failed (said on standard
// error); app.final_save_failed keeps the outcome of the last call.
bool save_before_quit(App& app);

// The pass's steps, in order. Each returns at once when it has nothing to do.
struct TickPass {
    App& app;
    TickServices& services;
    MonoTime now;
    float dt = 0; // seconds since the previous pass
    bool final_frame_deferred_now = false; // apply_frame applied the deferred frame as the spring settled
    std::optional<UsageSnapshot> usage; // copied by layout_content for this pass
    IslandMotion motion; // found by attention_cadence
    // The island may draw in this pass (a refresh of the screen has passed since its last
    // frame): only then do the frame steps move and draw it.
    bool frame_pass = true;
    bool island_frame_requested = false; // request_redraws asked the island window for a frame

    void frame_time(); // 1
    void forward_global_hotkeys(); // 2
    void drain_control_commands(); // 3
    void apply_status_events(); // 4
    void apply_hotkey_slots(); // 5
    void apply_menu_actions(); // 6
    void highlight_elements(); // 7
    void expire_view_deadlines(); // 8
    void save_and_sample(); // 9
    void advance_clocks_and_reveal(); // 10
    void layout_content(); // 11
    void apply_frame(); // 12
    void commit_frame(); // 13
    void refresh_in_background(); // 14
    void check_screen_change(); // 15
    void attention_cadence(); // 16
    void request_redraws(); // 17
    void schedule_wakeup(); // 18

    // Nothing animates: the frame animation rests, the reveal progress sits at its target and no
    // deferred final frame waits.
    bool nothing_animates() const;
};

// The target of the reveal progress: 1 while revealing an open island or a floating one away
// from the top edge, else 0.
float reveal_target(const App& app, const std::optional<NotchGeometry>& geometry);

// The demo token count of a busy session at Unix time t: a stable pseudo-random wobble over
// base 2200 (processing) or 1400 (compacting).
std::uint32_t demo_token_count(std::string_view session_id, std::int64_t unix_seconds, bool compacting);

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

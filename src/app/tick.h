// The idle tick: one pass of the main loop, run before every wait. It drains the four queues,
// applies what they carry, advances the island's timers and animation, lays out, applies the
// window frame and draws in one frame transaction, refreshes in the background while nothing
// moves, and sets the next wake-up in app.loop.
#pragma once

#include "app/app.h"
#include "app/pacing.h"
#include "island/notch_geometry.h"

namespace havrel {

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

// The demo token count of a busy session at Unix time t: a stable pseudo-random wobble over
// base 2200 (processing) or 1400 (compacting).
std::uint32_t demo_token_count(std::string_view session_id, std::int64_t unix_seconds, bool compacting);

} // namespace havrel

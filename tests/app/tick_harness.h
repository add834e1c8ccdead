// The idle tick's test harness: an App on a manual clock with a fake screen and a fake island
// window, passes run one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/shell_fakes.h"
#include "app/tick.h"

namespace havrel::testing {

inline SessionState session(std::string id, SessionPhase phase, bool unread = false)
{
    // Fresh sessions: the sweep keeps them.
    static const ManualClock stamp;
    SessionState s;
    s.last_update = s.created_at = stamp.utc_now();
    s.id = std::move(id);
    s.phase = std::move(phase);
    s.is_unread = unread;
    return s;
}

// An App with fakes: no screen unless a test sets one, a fake island window at scale 1, and a
// usage refresh that only counts.
struct Harness {
    ManualClock clock;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<GeometryProvider> geometry = std::make_shared<GeometryProvider>(screen, clock);
    App app { clock, clock.mono_now() };
    TickServices services { *geometry };
    FakeWindow* window = nullptr;
    int usage_starts = 0;

    Harness()
    {
        install_geometry_provider(geometry);
        app.store = std::make_shared<SessionStore>(clock);
        app.saver = std::make_shared<SessionSaver>(*app.store);
        app.demo = std::make_shared<DemoFlag>(false);
        app.window_frame = std::make_shared<WindowFrameSlot>();
        app.usage_slot = std::make_shared<UsageSlot>();
        app.slot_map = std::make_shared<SlotMap>();
        app.browser_tabs = std::make_shared<BrowserTabStore>();
        app.start_usage_refresh = [this] { ++usage_starts; };
        auto fake = std::make_unique<FakeWindow>();
        fake->visible = true; // shown, as create_windows shows it
        window = fake.get();
        app.island_window.window = std::move(fake);
        // Without a screen the geometry stays "none"; the first pass sees no change.
        app.island.geometry_key = GeometryKey {};
    }
    ~Harness() { install_geometry_provider(nullptr); }

    MonoTime now() const { return clock.mono_now(); }
    void pass() { tick(app, clock.mono_now(), services); }
    void advance(std::chrono::nanoseconds d) { clock.advance(d); }
    double wait_ms() const
    {
        return std::chrono::duration<double, std::milli>(*app.loop.wait_until - clock.mono_now()).count();
    }
    TickPass step(float dt) { return TickPass { app, services, now(), dt, false, std::nullopt, {}, true, false }; }
};

} // namespace havrel::testing

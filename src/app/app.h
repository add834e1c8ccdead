// The one object of the main thread: queue ends, shared objects, the island's state, windows,
// renderers, redraw marks, timers and models. Only the main thread touches it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/queue.h"
#include "gfx/renderer.h"
#include "intake/approval_watch.h"
#include "intake/browser_tab_store.h"
#include "intake/http_server.h"
#include "intake/island_event.h"
#include "intake/socket_server.h"
#include "integration/activity_scan.h"
#include "integration/iterm.h"
#include "integration/planning_loader.h"
#include "integration/usage_scan.h"
#include "integration/usage_snapshot.h"
#include "island/frame_animation.h"
#include "island/island_state.h"
#include "platform/event_loop.h"
#include "platform/hotkey_manager.h"
#include "session/session_file.h"
#include "session/store.h"
#include "ui/scene.h"

namespace havrel {

class GeometryProvider;

// Tray menu actions, in the menu's order.
enum class MenuAction : std::uint8_t {
    FocusNext = 0,
    Planning = 1,
    BrowserTabs = 2,
    LaunchTerminal = 3,
    SlowMotion = 4,
    DismissAll = 5,
    Settings = 6,
    Quit = 7,
};

using HotkeyIdQueue = MpscQueue<std::uint32_t>;
using MenuActionQueue = MpscQueue<MenuAction>;

// The platform hot-key facility, the sender of the hot-key queue and the maps from the
// facility's ids to registry ids (filled by the hot-key registration).
struct HotkeyRegistry {
    std::unique_ptr<HotkeyManager> manager;
    std::shared_ptr<HotkeyIdQueue> sender;
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, std::uint32_t> facility_to_registry;
    std::map<std::uint32_t, std::uint32_t> registry_to_facility;
};

// Registry id -> shortcut slot (0 focusLast, 1 focusPrevious, 2 openPlan).
struct SlotMap {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint8_t> slots;
};

// What the event loop does after a pass: wait until an instant, or end.
struct LoopControl {
    std::optional<MonoTime> wait_until;
    bool exit = false;
};

// The frame statistics that the diagnostics window shows.
struct FrameStatistics {
    std::uint32_t frames = 0;
    std::optional<MonoTime> window_start;
    float fps = 0;
    float frame_ms = 0;
    bool animating = false;
};

// A window with its renderer (either may be missing once created: a failed renderer draws
// nothing).
struct WindowSlot {
    std::unique_ptr<OverlayWindow> window;
    std::unique_ptr<Renderer> renderer;
};

struct App {
    App(const Clock& clock, MonoTime start);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Clock& clock;

    // Queue ends.
    std::shared_ptr<ControlCommandQueue> commands;
    std::shared_ptr<StatusEventQueue> events;
    std::shared_ptr<HotkeyIdQueue> hotkey_ids;
    std::shared_ptr<MenuActionQueue> menu_actions;
    bool menu_sender_taken = false;

    // Shared objects.
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<SessionSaver> saver;
    std::shared_ptr<DemoFlag> demo;
    std::shared_ptr<WindowFrameSlot> window_frame;
    std::shared_ptr<PendingApprovals> approvals;
    std::shared_ptr<HotkeyRegistry> hotkeys;
    std::shared_ptr<SlotMap> slot_map;
    std::shared_ptr<BrowserTabStore> browser_tabs;
    std::shared_ptr<UsageSlot> usage_slot;
    std::shared_ptr<UsageWorkerState> usage_state;
    // Closes held requests whose session stopped waiting without an island answer.
    ApprovalWatch approval_watch;

    // The island's view, placement and window geometry.
    IslandState island;

    // Windows and their renderers; the typeface choice (true: the embedded face).
    WindowSlot island_window;
    WindowSlot diagnostics_window;
    WindowSlot highlight_window;
    bool embedded_typeface = true;
    bool green_screen = false;

    // Redraw marks.
    bool island_needs_redraw = false;
    bool diagnostics_needs_redraw = false;
    bool highlight_needs_redraw = false;

    // The last island frame's hit regions, in drawing order.
    std::vector<HitRegion> hit_regions;

    // Pointer and keys.
    std::uint32_t modifiers = 0;
    std::optional<MonoTime> last_handle_press;

    FrameStatistics frame_stats;
    MonoTime animation_start;

    // Terminal and planning probes (absent in tests that need neither).
    std::unique_ptr<ItermPoll> iterm;
    std::unique_ptr<PlanningRefresh> planning;
    std::optional<PlanningState> planning_model;

    // Highlight mode and note input.
    bool note_input = false;
    std::string note_text;
    std::string last_capture;
    std::optional<std::uint32_t> space_hotkey_id;
    std::optional<MonoTime> highlight_throttle;
    // The element and window rectangles of the highlight window's last placement.
    std::optional<RectF> highlight_element_rect;
    std::optional<RectF> highlight_window_rect;

    // Timers.
    MonoTime last_tick;
    MonoTime last_usage_refresh;
    MonoTime last_sweep;
    MonoTime last_demo_token_sample;
    MonoTime demo_scene_start;
    std::optional<MonoTime> cadence_time;

    // Models.
    std::string notch_signature = "none";
    std::uint64_t last_generation = 0;
    std::optional<std::uint8_t> demo_scene;

    // Starts a usage refresh (the detached usage worker by default); replaced in tests.
    std::function<void()> start_usage_refresh;

    LoopControl loop;

    bool demo_mode() const { return demo && demo->load(); }
    // The island window, its renderer and the window-frame slot.
    IslandSurface surface();
};

inline constexpr std::chrono::seconds usage_refresh_period { 15 };
inline constexpr std::chrono::seconds sweep_period { 2 };
inline constexpr std::chrono::seconds demo_token_sample_period { 2 };

} // namespace havrel

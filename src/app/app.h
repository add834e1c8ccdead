// The one object of the main thread: queue ends, shared objects, the island's state, windows,
// renderers, redraw marks, timers and models. Only the main thread touches it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/capture_document.h"
#include "accessibility/element_queries.h"
#include "accessibility/tree_client.h"
#include "app/control_commands.h"
#include "app/demo_scenes.h"
#include "app/hotkeys.h"
#include "app/reading_time.h"
#include "app/settings_launcher.h"
#include "app/shortcuts.h"
#include "app/tray.h"
#include "common/clock.h"
#include "common/queue.h"
#include "gfx/covered_region.h"
#include "gfx/glyph_atlas.h"
#include "gfx/renderer.h"
#include "intake/approval_watch.h"
#include "intake/browser_tab_store.h"
#include "intake/http_server.h"
#include "intake/socket_server.h"
#include "integration/activity/activity_scan.h"
#include "integration/planning/planning_loader.h"
#include "integration/terminal/terminal_focus.h"
#include "integration/terminal/terminal_poll.h"
#include "integration/usage/usage_snapshot.h"
#include "integration/usage_scan/usage_scan.h"
#include "island/frame_animation.h"
#include "island/island_scene.h"
#include "island/island_state.h"
#include "island/scene_geometry.h"
#include "platform/event_loop.h"
#include "platform/hotkey_manager.h"
#include "platform/status_tray.h"
#include "session/island_event.h"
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

using MenuActionQueue = MpscQueue<MenuAction>;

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
// nothing) and the glyph atlas that fills the renderer's atlas texture (made with the first
// frame that draws text; dropped before the renderer, whose upload queue it fills).
struct WindowSlot {
    std::unique_ptr<OverlayWindow> window;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<GlyphAtlas> atlas;
    // The outline last given to the window and what it was computed from (set_window_shape).
    struct Shape {
        std::vector<Instance> pieces;
        float scale = 0;
        int width = 0;
        int height = 0;
        std::optional<std::vector<PixelRect>> region;
    } shape;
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
    std::shared_ptr<ShortcutTable> shortcuts = std::make_shared<ShortcutTable>();
    std::shared_ptr<HotkeyRegistry> hotkeys;
    std::shared_ptr<SlotMap> slot_map;
    std::shared_ptr<BrowserTabStore> browser_tabs;
    std::shared_ptr<UsageSlot> usage_slot;
    std::shared_ptr<UsageWorkerState> usage_state;
    // Ends hook intake before the final save (none: no hook socket, or in tests).
    std::shared_ptr<HookIntakeEnd> hook_intake_end;
    // What the island and the tray's tooltip say (notices.h), each empty while all is well:
    // the agent takes no hook events (its socket could not be made); writes of sessions.json
    // fail (follow_save_failure); the session file could not be read at start.
    std::string intake_notice;
    std::string save_notice;
    std::string sessions_file_notice;
    // The final save of a quit failed: the process ends with a status that says so.
    bool final_save_failed = false;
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

    // The open panel's dot and gauge places for the frames that animate between the compact
    // and the open island (prepare_dot_layout); none until laid out.
    std::optional<DotLayout> dot_layout;

    // The storage of the last island frame's scene tree, which the next frame reuses.
    SceneTree island_scene_tree;
    // The instance and region lists of the last frame, emptied and built again by the next.
    SceneFrame island_frame_storage;

    // The last island frame's hit regions, in drawing order.
    std::vector<HitRegion> hit_regions;
    // The waiting requests the island has shown, and since when (the reading time's record).
    ShownRequests shown_requests;

    // Pointer and keys.
    std::uint32_t modifiers = 0;
    std::optional<MonoTime> last_handle_press;

    FrameStatistics frame_stats;
    MonoTime animation_start;

    // Terminal focus and launch, the terminal and planning probes (absent in tests that need
    // none of them).
    std::unique_ptr<TerminalFocus> terminal;
    std::unique_ptr<TerminalPoll> terminal_poll;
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
    // The accessibility tree client, and highlight mode's queries, which run on a thread of
    // their own (made with the first one; tests answer them inline).
    axtree::AXTree ax_tree;
    axtree::ElementQueries::Mode ax_query_mode = axtree::ElementQueries::Mode::OwnThread;
    std::unique_ptr<axtree::ElementQueries> ax_queries;
    // The last element question: its point and when it was asked.
    struct HighlightQuestion {
        std::array<float, 2> point;
        MonoTime at;
    };
    std::optional<HighlightQuestion> highlight_asked;
    // The point (the screen's pixels) where the outlined element was found, where note input
    // asks for its capture document; that question while it waits for its answer; and the note
    // to copy with the document once it comes (Return pressed before it did).
    std::optional<std::array<float, 2>> highlight_point;
    std::optional<std::uint64_t> pending_capture;
    std::optional<std::string> copy_when_captured;
    // Makes a window of the event loop (the highlight window, on first use); puts text on the
    // clipboard. Replaced in tests.
    std::function<Result<std::unique_ptr<OverlayWindow>>(const OverlayWindowOptions&)> create_window;
    std::function<void(const std::string&)> copy_to_clipboard = havrel::copy_to_clipboard;

    // Timers.
    MonoTime last_tick;
    MonoTime last_usage_refresh;
    MonoTime last_sweep;
    MonoTime last_demo_token_sample;
    MonoTime last_memory_check;
    MonoTime demo_scene_start;
    std::optional<MonoTime> cadence_time;
    // The island's frames: the last one, the earliest instant of the next, and the frame time
    // of passes that could not draw, for the frame animation's next step.
    std::optional<MonoTime> last_frame_at;
    MonoTime next_frame_at {};
    float frame_dt_carry = 0;

    // Models.
    std::string notch_signature = "none";
    std::uint64_t last_generation = 0;
    std::optional<DemoScene> demo_scene;

    // Starts a usage refresh (the detached usage worker by default); replaced in tests.
    std::function<void()> start_usage_refresh;
    // Gives back memory left resident by work done earlier (the run function's: the shader
    // compiler's); none in tests. Called while nothing animates, every memory_check_period.
    std::function<void()> trim_memory;
    // Removes the hook entries off the main thread (run_uninstall_hooks); replaced in tests.
    std::function<void()> start_uninstall_hooks = start_uninstall_hooks_thread;
    // Whether the process may read other applications' accessibility trees (the desktop's
    // accessibility is on), and switching it on or off, a lasting desktop setting that changes
    // only on the user's answer; true when it is done. "Not trusted" and nothing switched in
    // tests that set none.
    std::function<bool()> accessibility_trusted = [] { return false; };
    std::function<bool(bool on)> switch_accessibility = [](bool) { return false; };
    // The user switched it on only while highlighting: it goes off when highlight mode ends.
    bool accessibility_off_when_done = false;
    // Where that choice is recorded while it holds (desktop_accessibility.h); none: not recorded
    // (tests that set none).
    std::optional<std::filesystem::path> accessibility_record;

    // The tray (none when it could not be made) and how it is made; replaced in tests.
    std::unique_ptr<StatusTray> tray;
    TrayIds tray_ids; // what each entry of the tray's menu does
    // The keys bound to the three shortcut slots as the desktop names them ("Shift+Super+J"),
    // where the island's cards and the tray show them (show_shortcut_labels).
    std::array<std::string, shortcut_slot_count> shortcut_labels { shortcut_label(default_shortcut(0)),
        shortcut_label(default_shortcut(1)), shortcut_label(default_shortcut(2)) };
    std::function<Result<std::unique_ptr<StatusTray>>(const TraySpec&, TrayMenuHandler)> create_tray
        = create_status_tray;
    // The tray's "Hide Havrel" hid the windows; its "Show Havrel" shows them again.
    bool hidden = false;
    // The settings application the agent started, and how it finds and starts it.
    std::optional<SettingsChild> settings_child;
    SettingsLauncherServices settings_launcher = system_settings_launcher();

    LoopControl loop;

    bool demo_mode() const { return demo && demo->load(); }
    ReadingPace reading_pace() const { return demo_mode() ? ReadingPace::AtOnce : ReadingPace::Read; }
    // The live terminal ids of the last session-list answer (havrel-term's panes); null before
    // the first one.
    const IdSet* live_terminal_ids() const
    {
        return terminal_poll && terminal_poll->live_session_ids() ? &*terminal_poll->live_session_ids() : nullptr;
    }
    // The island window, its renderer and the window-frame slot.
    IslandSurface surface();
};

inline constexpr std::chrono::seconds usage_refresh_period { 15 };
inline constexpr std::chrono::seconds sweep_period { 2 };
inline constexpr std::chrono::seconds demo_token_sample_period { 2 };
inline constexpr std::chrono::seconds memory_check_period { 10 };

} // namespace havrel

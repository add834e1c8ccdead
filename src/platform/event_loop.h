// The main thread's event loop: window creation, and waiting until a deadline for window events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include "common/clock.h"
#include "common/result.h"
#include "platform/island_window.h"
#include "platform/screen.h"

namespace havrel {

class InputWatch;

// Modifier bits as shortcuts compare them: shift, command (Super), option (Alt), control.
enum ModifierBits : std::uint32_t {
    modifier_command = 0x100,
    modifier_shift = 0x200,
    modifier_option = 0x800,
    modifier_control = 0x1000,
};

// A physical key by its position on the ANSI layout, as a macOS virtual key code; none for a
// key outside the table of shortcut keys.
using KeyCode = std::optional<std::uint16_t>;

struct WindowEvent {
    enum class Kind : std::uint8_t {
        Resized,
        CloseRequested,
        Key,
        ModifiersChanged,
        CursorMoved,
        CursorEntered,
        CursorLeft,
        Wheel,
        MouseButton,
        ScaleFactorChanged,
        RedrawRequested,
        // Another client destroyed the window: it shows nothing and takes nothing from now on,
        // and its requests fail (unreported) until it is dropped.
        Destroyed,
    };
    enum class Button : std::uint8_t { Primary, Secondary, Middle, Other };
    enum class WheelUnit : std::uint8_t { Lines, Pixels };

    WindowId window = WindowId::None;
    Kind kind = Kind::RedrawRequested;
    // Key: pressed or released, repeat, and the key; ModifiersChanged: the modifier bits.
    bool pressed = false;
    bool repeat = false;
    KeyCode key;
    bool key_identified = false; // the native key maps to a physical key at all
    std::uint32_t modifiers = 0;
    // CursorMoved: physical position in the window (device pixels).
    PointD position;
    // Resized: the inner size in points.
    float width = 0;
    float height = 0;
    // Wheel: the delta and its unit.
    PointD wheel_delta;
    WheelUnit wheel_unit = WheelUnit::Lines;
    // MouseButton.
    Button button = Button::Primary;
    // Key: the text the press types, UTF-8 (empty for keys that type nothing).
    std::string text;
    // RedrawRequested: the window system asks for it (the window was exposed and shows
    // nothing it drew), rather than the agent.
    bool exposed = false;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Creates an overlay window, not yet shown. Errors carry the windowing library's message.
    virtual Result<std::unique_ptr<OverlayWindow>> create_window(const OverlayWindowOptions& options) = 0;

    // Waits until a window event arrives or the deadline passes (never past it) and returns
    // the events that arrived, in order, valid until the next wait. A deadline already passed
    // only collects.
    virtual const std::vector<WindowEvent>& wait_until(MonoTime deadline) = 0;

    // Signals the calling thread blocks that its waits take: one that arrives (or is pending)
    // runs its handler and ends the wait. Outside the waits they stay blocked.
    virtual void take_signals_in_waits(const sigset_t& signals) { (void)signals; }

    // Puts another connection's socket in the waits (see InputWatch); none does nothing.
    virtual void watch_input(std::shared_ptr<InputWatch> watch) { (void)watch; }
};

// Replaces the clipboard's contents (the X11 CLIPBOARD selection) with the text. The loop
// serves the selection while it runs.
void copy_to_clipboard(const std::string& text);

// The GLFW loop on the X display named by DISPLAY. Its windows are placed on, and take their
// backing scale from, the main screen of `screen` (the source that also gives the island its
// size); without one, the root window's origin at scale 1. Errors carry the library's message.
Result<std::unique_ptr<EventLoop>> create_event_loop(const Clock& clock, std::shared_ptr<ScreenSource> screen);

} // namespace havrel

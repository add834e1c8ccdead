// The platform's global hot-key facility: system-wide key grabs on a connection of its own, and
// the presses and releases it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

namespace havrel {

class InputWatch;

struct HotkeyEvent {
    std::uint32_t facility_id = 0;
    bool pressed = false; // false: released
};

// The modifiers of a hot key, as Carbon bits: command 0x100 (Super), shift 0x200, option 0x800
// (Alt), control 0x1000. Other bits are ignored.
using HotkeyModifierBits = std::uint32_t;

class HotkeyManager {
public:
    virtual ~HotkeyManager() = default;

    // Grabs the key at the physical position `evdev_code` (Linux input event code) with exactly
    // these modifiers, whatever the lock keys (Caps Lock, Num Lock) are, so a lock key never
    // disables it. Returns the facility's id for it, never 0. Errors carry the system's text,
    // e.g. when another program holds the combination.
    virtual Result<std::uint32_t> register_hotkey(std::uint16_t evdev_code, HotkeyModifierBits modifiers) = 0;

    // Releases a grab; an id that is not registered is an error.
    virtual Result<void> unregister_hotkey(std::uint32_t facility_id) = 0;

    // Every event reported since the last call, without waiting. A hot key held down reports
    // one press and, when let go, one release: a held key's repeats are not presses.
    virtual std::vector<HotkeyEvent> take_events() = 0;

    // The character the keyboard layout types, unshifted, on the key at this physical
    // position (in the layout a Latin shortcut is named in); none when it types none or the
    // layout cannot be read.
    virtual std::optional<char32_t> key_character(std::uint16_t /*evdev_code*/) { return std::nullopt; }

    // The facility's socket for the event loop's waits to watch; none when it has none.
    virtual std::shared_ptr<InputWatch> input_watch() { return nullptr; }
};

// Opens the facility's own connection to the X display named by DISPLAY. Fails without a
// display: "DISPLAY is not set", or "cannot open display :N".
Result<std::unique_ptr<HotkeyManager>> create_hotkey_manager();

} // namespace havrel

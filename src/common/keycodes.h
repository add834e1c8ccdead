// The keys a global hot key can use: macOS virtual key codes and the Linux keys at the
// same physical position. Header-only data with no dependency, so the agent and the
// settings application (which links nothing of the agent) build from this one table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace havrel::keycodes {

// One key of an ANSI keyboard. `evdev` is the Linux input event code of the key at the
// same physical position (X11 key codes are evdev + 8 under the evdev keymap);
// `us_char` is the character it types unshifted on a US layout, 0 for a key that types
// none (Return, Tab, Space, Delete, Escape, the function keys).
struct PhysicalKey {
    uint16_t mac;
    uint16_t evdev;
    char us_char;
};

// X11 key code = evdev code + this offset.
inline constexpr uint16_t x11_evdev_offset = 8;

// Exactly the key codes the agent registers as hot keys, in ascending macOS code:
// 0-9, 11-51, 53, 96-101, 103, 109, 111, 118, 120 and 122.
inline constexpr std::array<PhysicalKey, 64> hot_keys { {
    { 0, 30, 'a' }, { 1, 31, 's' }, { 2, 32, 'd' }, { 3, 33, 'f' }, { 4, 35, 'h' }, { 5, 34, 'g' }, { 6, 44, 'z' },
    { 7, 45, 'x' }, { 8, 46, 'c' }, { 9, 47, 'v' }, { 11, 48, 'b' }, { 12, 16, 'q' }, { 13, 17, 'w' }, { 14, 18, 'e' },
    { 15, 19, 'r' }, { 16, 21, 'y' }, { 17, 20, 't' }, { 18, 2, '1' }, { 19, 3, '2' }, { 20, 4, '3' }, { 21, 5, '4' },
    { 22, 7, '6' }, { 23, 6, '5' }, { 24, 13, '=' }, { 25, 10, '9' }, { 26, 8, '7' }, { 27, 12, '-' }, { 28, 9, '8' },
    { 29, 11, '0' }, { 30, 27, ']' }, { 31, 24, 'o' }, { 32, 22, 'u' }, { 33, 26, '[' }, { 34, 23, 'i' },
    { 35, 25, 'p' }, { 36, 28, 0 }, // Return
    { 37, 38, 'l' }, { 38, 36, 'j' }, { 39, 40, '\'' }, { 40, 37, 'k' }, { 41, 39, ';' }, { 42, 43, '\\' },
    { 43, 51, ',' }, { 44, 53, '/' }, { 45, 49, 'n' }, { 46, 50, 'm' }, { 47, 52, '.' }, { 48, 15, 0 }, // Tab
    { 49, 57, 0 }, // Space
    { 50, 41, '`' }, { 51, 14, 0 }, // Delete (Backspace)
    { 53, 1, 0 }, // Escape
    { 96, 63, 0 }, // F5
    { 97, 64, 0 }, // F6
    { 98, 65, 0 }, // F7
    { 99, 61, 0 }, // F3
    { 100, 66, 0 }, // F8
    { 101, 67, 0 }, // F9
    { 103, 87, 0 }, // F11
    { 109, 68, 0 }, // F10
    { 111, 88, 0 }, // F12
    { 118, 62, 0 }, // F4
    { 120, 60, 0 }, // F2
    { 122, 59, 0 }, // F1
} };

// The table's entry for a macOS key code; none for a code no hot key can use.
constexpr std::optional<PhysicalKey> key_for_mac(uint32_t mac)
{
    for (const auto& key : hot_keys) {
        if (key.mac == mac)
            return key;
    }
    return std::nullopt;
}

// The entry for an X11 key code (as X11 and Qt's native scan code report it); none
// for a key no hot key can use, modifier keys included.
constexpr std::optional<PhysicalKey> key_for_x11(uint32_t x11)
{
    for (const auto& key : hot_keys) {
        if (static_cast<uint32_t>(key.evdev + x11_evdev_offset) == x11)
            return key;
    }
    return std::nullopt;
}

constexpr bool table_is_one_to_one()
{
    for (std::size_t i = 0; i < hot_keys.size(); ++i) {
        for (std::size_t j = i + 1; j < hot_keys.size(); ++j) {
            if (hot_keys[i].mac >= hot_keys[j].mac || hot_keys[i].evdev == hot_keys[j].evdev)
                return false;
        }
    }
    return true;
}
static_assert(table_is_one_to_one(), "ascending macOS codes, and one physical key per code");

} // namespace havrel::keycodes

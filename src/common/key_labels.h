// How the desktop names a key combination: "Shift+Super+J", "Ctrl+Alt+P". The modifiers
// come in the order of GTK's accelerator labels (Shift, Ctrl, Alt, Super), then the key: its
// name when it types no character, else the character the keyboard layout gives it,
// upper-cased by the caller. Header-only, beside the key table, so the agent and the settings
// application name keys alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keycodes.h"

namespace havrel::keycodes {

// Carbon modifier bits as stored in shortcuts.json.
inline constexpr std::uint32_t carbon_command = 0x100; // Super
inline constexpr std::uint32_t carbon_shift = 0x200;
inline constexpr std::uint32_t carbon_option = 0x800; // Alt
inline constexpr std::uint32_t carbon_control = 0x1000;

// "Shift+", "Ctrl+", "Alt+" and "Super+" for the bits that are set, in that order whatever
// order they were pressed in; other bits are ignored.
inline std::string modifier_label(std::uint32_t modifiers)
{
    std::string label;
    if (modifiers & carbon_shift)
        label += "Shift+";
    if (modifiers & carbon_control)
        label += "Ctrl+";
    if (modifiers & carbon_option)
        label += "Alt+";
    if (modifiers & carbon_command)
        label += "Super+";
    return label;
}

// The name of a key that is named rather than shown by its character (by macOS key code):
// "Return", "Tab", "Space", "Backspace", "Escape", the arrows, "Home", "End", "Page Up",
// "Page Down", "Delete" and "F1".."F12". None for any other key.
inline std::optional<std::string_view> named_key(std::uint32_t mac)
{
    struct Named {
        std::uint32_t mac;
        std::string_view name;
    };
    static constexpr Named names[] = {
        { 36, "Return" },
        { 48, "Tab" },
        { 49, "Space" },
        { 51, "Backspace" },
        { 53, "Escape" },
        { 115, "Home" },
        { 116, "Page Up" },
        { 117, "Delete" },
        { 119, "End" },
        { 121, "Page Down" },
        { 123, "Left" },
        { 124, "Right" },
        { 125, "Down" },
        { 126, "Up" },
        { 122, "F1" },
        { 120, "F2" },
        { 99, "F3" },
        { 118, "F4" },
        { 96, "F5" },
        { 97, "F6" },
        { 98, "F7" },
        { 100, "F8" },
        { 101, "F9" },
        { 109, "F10" },
        { 103, "F11" },
        { 111, "F12" },
    };
    for (const Named& key : names) {
        if (key.mac == mac)
            return key.name;
    }
    return std::nullopt;
}

// The character of an X key symbol: the Latin-1 symbols and the Unicode ones (0x01000000 +
// code point); none for the others (function keys, dead keys, the legacy symbols of
// non-Latin scripts) and for the space, which is named.
inline std::optional<char32_t> keysym_character(std::uint32_t keysym)
{
    if ((keysym > 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        return static_cast<char32_t>(keysym);
    if ((keysym & 0xff000000u) == 0x01000000u && (keysym & 0x00ffffffu) > 0x20)
        return static_cast<char32_t>(keysym & 0x00ffffffu);
    return std::nullopt;
}

// The X key code of the key that types "a" on a US layout: the probe of a layout group.
inline constexpr unsigned letter_a_x11 = 30 + x11_evdev_offset;

// The group a Latin shortcut is named in: `current` when its "a" key types an ASCII
// character, else the first of `groups` whose does, else `current`. `symbol_of_a(group)`
// gives the key symbol of the "a" key in a group, unshifted.
template<typename SymbolOfA> int ascii_capable_group(int current, int groups, SymbolOfA symbol_of_a)
{
    auto types_ascii = [&](int group) {
        auto character = keysym_character(static_cast<std::uint32_t>(symbol_of_a(group)));
        return character && *character < 0x80;
    };
    if (types_ascii(current))
        return current;
    for (int group = 0; group < groups; ++group) {
        if (types_ascii(group))
            return group;
    }
    return current;
}

} // namespace havrel::keycodes

// The three rebindable shortcut slots: their bindings in ~/.havrel/shortcuts.json, the shared
// table with its defaults, and the match of a pressed key against them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace havrel {

// One binding: a macOS virtual key code (a physical key position) and Carbon modifier bits.
struct KeyCombo {
    std::uint32_t key_code = 0;
    std::uint32_t modifiers = 0;
    bool operator==(const KeyCombo&) const = default;
};

// Slot 0 "focusLast" (allow the pending request, else the next session), 1 "focusPrevious"
// (deny, else the previous session), 2 "openPlan".
inline constexpr std::uint8_t slot_focus_last = 0;
inline constexpr std::uint8_t slot_focus_previous = 1;
inline constexpr std::uint8_t slot_open_plan = 2;
inline constexpr std::uint8_t shortcut_slot_count = 3;

// The four modifier bits a shortcut can hold; every other bit is dropped before a hot key is
// registered, and the island's key handler never produces one.
inline constexpr std::uint32_t shortcut_modifier_mask = 0x100 | 0x200 | 0x800 | 0x1000;

// J, K and L with command and shift; a slot past 2 has slot 2's default.
KeyCombo default_shortcut(std::uint8_t slot);

// The character the keyboard layout types on the key at a physical position (Linux input
// event code), when known.
using KeyCharacter = std::function<std::optional<char32_t>(std::uint16_t evdev)>;

// A binding as the desktop names it: "Shift+Super+J", "Ctrl+Alt+P", "Super+F1". A key that
// types a character shows it upper-cased, from `character` when that knows it, else from the
// US layout; a key code outside the hot-key table shows its number in angle brackets.
std::string shortcut_label(KeyCombo combo, const KeyCharacter& character = {});

using ShortcutMap = std::map<std::uint8_t, KeyCombo>;

inline constexpr std::string_view shortcuts_file_name = "shortcuts.json";

// Reads the text of shortcuts.json: "focusLast" binds slot 0, "focusPrevious" and
// "openSessions" slot 1, "openPlan" and "openBrowsers" slot 2; other names are ignored but
// must still hold a binding object. Anything wrong (not one JSON object, a member that is not
// an object with integer "keyCode" and "modifiers" within 32 bits) gives an empty map. Where a
// name and its alias are both present, the later member in byte order wins.
ShortcutMap parse_shortcuts(std::string_view text);

// parse_shortcuts of ~/.havrel/shortcuts.json; empty without a home folder or a readable file.
ShortcutMap load_shortcuts();

// The slot bindings shared by the main thread's key handler and the reload. A missing slot
// has its default.
class ShortcutTable {
public:
    explicit ShortcutTable(ShortcutMap map = {})
        : m_map(std::move(map))
    {
    }

    // Under the read lock: the slot's binding, else its default.
    KeyCombo shortcut_for(std::uint8_t slot) const;
    // Under the write lock: the whole table.
    void replace(ShortcutMap map);

private:
    mutable std::shared_mutex m_lock;
    ShortcutMap m_map;
};

// The first slot, in order 0, 1, 2, whose binding equals the key and modifier bits exactly;
// none when no slot matches.
std::optional<std::uint8_t> slot_for_key(const ShortcutTable& table, std::uint32_t key_code, std::uint32_t modifiers);

} // namespace havrel

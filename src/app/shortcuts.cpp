// Reading shortcuts.json, the shared shortcut table and the island's match against it.
#include "app/shortcuts.h"

#include <limits>
#include <mutex>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/key_labels.h"
#include "common/unicode.h"
#include "session/settings_files.h"

namespace havrel {

namespace {

constexpr std::uint32_t command_shift = 0x100 | 0x200;
// The file holds three small objects; anything larger is not the settings application's.
constexpr std::size_t shortcuts_file_max_bytes = 1u << 20;

// Maps a member name to its slot. Each slot has two accepted names, and unknown names give none,
// so parse_shortcuts skips them.
std::optional<std::uint8_t> slot_of_name(std::string_view name)
{
    if (name == "focusLast")
        return slot_focus_last;
    if (name == "focusPrevious" || name == "openSessions")
        return slot_focus_previous;
    if (name == "openPlan" || name == "openBrowsers")
        return slot_open_plan;
    return std::nullopt;
}

// Values too large for 32 bits are rejected rather than truncated. For example, 4294967296 gives
// none, while 4294967295 is kept.
std::optional<std::uint32_t> u32_member(const JsonObject& object, std::string_view key)
{
    auto value = object.required<uint64_t>(key);
    if (!value || value.value() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return std::uint32_t(value.value());
}

// A member that is not an object, or that lacks either field or has one out of range, gives none;
// parse_shortcuts then throws away the whole file.
std::optional<KeyCombo> binding_of(const Json& value)
{
    auto object = JsonObject::from(value);
    if (!object)
        return std::nullopt;
    auto key_code = u32_member(object.value(), "keyCode");
    auto modifiers = u32_member(object.value(), "modifiers");
    if (!key_code || !modifiers)
        return std::nullopt;
    return KeyCombo { *key_code, *modifiers };
}

} // namespace

KeyCombo default_shortcut(std::uint8_t slot)
{
    switch (slot) {
    case slot_focus_last:
        return { 38, command_shift }; // J
    case slot_focus_previous:
        return { 40, command_shift }; // K
    default:
        return { 37, command_shift }; // L
    }
}

std::string shortcut_label(KeyCombo combo, const KeyCharacter& character)
{
    // The modifier prefix always comes first. A key with its own name uses that name and never
    // consults the layout.
    std::string label = keycodes::modifier_label(combo.modifiers);
    if (auto name = keycodes::named_key(combo.key_code))
        return label + std::string(*name);
    const auto key = keycodes::key_for_mac(combo.key_code);
    std::optional<char32_t> typed;
    // The live layout is asked only for keys the table maps to an input-event position. The US
    // character is the fallback when the layout gives nothing.
    if (key && character)
        typed = character(key->evdev);
    if (!typed && key && key->us_char)
        typed = char32_t(key->us_char);
    if (!typed)
        return label + "⟨" + std::to_string(combo.key_code) + "⟩";
    std::string text;
    append_utf8(text, *typed);
    return label + unicode_uppercase(text);
}

ShortcutMap parse_shortcuts(std::string_view text)
{
    auto json = parse_json(text);
    if (!json || !json.value().is_object())
        return {};
    ShortcutMap map;
    for (const auto& [name, value] : json.value().items()) {
        auto binding = binding_of(value);
        // One bad member empties the result, so every slot falls back to its default rather than
        // keeping a partial set.
        if (!binding)
            return {};
        if (auto slot = slot_of_name(name))
            map[*slot] = *binding;
    }
    return map;
}

ShortcutMap load_shortcuts()
{
    auto path = settings_file_path(shortcuts_file_name);
    // With no settings path, or a missing, unreadable or oversized file, the map is empty and all
    // defaults apply.
    if (!path)
        return {};
    auto text = read_file(*path, shortcuts_file_max_bytes);
    if (!text)
        return {};
    return parse_shortcuts(text.value());
}

KeyCombo ShortcutTable::shortcut_for(std::uint8_t slot) const
{
    // A shared lock, so key handling on several threads can read while only replace excludes them.
    std::shared_lock lock(m_lock);
    auto found = m_map.find(slot);
    return found != m_map.end() ? found->second : default_shortcut(slot);
}

void ShortcutTable::replace(ShortcutMap map)
{
    std::unique_lock lock(m_lock);
    m_map = std::move(map);
}

std::optional<std::uint8_t> slot_for_key(const ShortcutTable& table, std::uint32_t key_code, std::uint32_t modifiers)
{
    // Asks shortcut_for for each slot, so unbound slots are compared against their defaults. When
    // two slots hold the same combination, the lower slot wins.
    for (std::uint8_t slot = 0; slot < shortcut_slot_count; ++slot) {
        if (table.shortcut_for(slot) == KeyCombo { key_code, modifiers })
            return slot;
    }
    return std::nullopt;
}

} // namespace havrel

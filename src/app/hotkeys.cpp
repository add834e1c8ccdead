// The hot-key registry and the registration of the shortcut slots.
#include "app/hotkeys.h"

#include <string>
#include <vector>

#include "common/keycodes.h"
#include "common/log.h"

namespace havrel {

// The registry takes sole ownership of the platform facility. The queue is shared and may be null;
// forward_pressed checks it before each send.
HotkeyRegistry::HotkeyRegistry(std::unique_ptr<HotkeyManager> manager, std::shared_ptr<HotkeyIdQueue> sender)
    : m_manager(std::move(manager))
    , m_sender(std::move(sender))
{
}

std::uint32_t HotkeyRegistry::register_hotkey(std::uint32_t key_code, std::uint32_t modifiers)
{
    // This maps a macOS key code to a table entry that carries the evdev code the facility
    // registers. It is empty for any key the table lacks.
    const auto key = keycodes::key_for_mac(key_code);
    if (!key) {
        log_havrel("unsupported keyCode " + std::to_string(key_code));
        return 0;
    }
    // Only the masked bits are passed to the platform and stored, so any other modifier bit in the
    // input has no effect on the binding.
    const std::uint32_t counted = modifiers & shortcut_modifier_mask;
    auto facility_id = m_manager->register_hotkey(key->evdev, counted);
    // Both failure paths return before an id is taken, so registry ids are spent only on hot keys
    // the platform accepted.
    if (!facility_id) {
        log_havrel("register hotkey failed: " + facility_id.error());
        return 0;
    }
    std::uint32_t id = 0;
    {
        std::lock_guard lock(m_next_mutex);
        // Post-increment from the initial 1 makes the first id 1, keeping 0 free as the failure
        // value.
        id = m_next_id++;
    }
    {
        std::lock_guard lock(m_by_facility_mutex);
        // Until this entry exists, forward_pressed treats a press of the new key as an unknown
        // facility id and drops it.
        m_by_facility[facility_id.value()] = id;
    }
    {
        std::lock_guard lock(m_by_registry_mutex);
        m_by_registry[id] = { key_code, counted, facility_id.value() };
    }
    return id;
}

void HotkeyRegistry::unregister_hotkey(std::uint32_t registry_id)
{
    Registered registered;
    {
        std::lock_guard lock(m_by_registry_mutex);
        // The record is copied and erased under the registry lock first. Of two calls with the
        // same id, only one gets past this lookup to the facility.
        auto found = m_by_registry.find(registry_id);
        if (found == m_by_registry.end())
            return;
        registered = found->second;
        m_by_registry.erase(found);
    }
    {
        std::lock_guard lock(m_by_facility_mutex);
        m_by_facility.erase(registered.facility_id);
    }
    (void)m_manager->unregister_hotkey(registered.facility_id);
}

void HotkeyRegistry::forward_pressed()
{
    // take_events drains what the facility has gathered, so each event is handled by exactly one
    // call.
    for (const HotkeyEvent& event : m_manager->take_events()) {
        if (!event.pressed)
            continue;
        // The facility lock is released before send, so the queue is never called with a registry
        // mutex held.
        std::optional<std::uint32_t> id;
        {
            std::lock_guard lock(m_by_facility_mutex);
            auto found = m_by_facility.find(event.facility_id);
            if (found != m_by_facility.end())
                id = found->second;
        }
        if (id && m_sender)
            m_sender->send(*id);
    }
}

std::string HotkeyRegistry::key_label(KeyCombo combo) const
{
    // The lambda captures this, so the manager answers for each key's character at the moment the
    // label is built.
    return shortcut_label(combo, [this](std::uint16_t evdev) { return m_manager->key_character(evdev); });
}

namespace {

// The slot map's lock is held by the caller.
void register_slots_locked(HotkeyRegistry& registry, const ShortcutTable& table, SlotMap& slots)
{
    for (std::uint8_t slot = 0; slot < shortcut_slot_count; ++slot) {
        const KeyCombo combo = table.shortcut_for(slot);
        // A zero id means the registration failed, and that slot is left out of the map.
        if (const std::uint32_t id = registry.register_hotkey(combo.key_code, combo.modifiers))
            slots.slots[id] = slot;
    }
}

} // namespace

void register_shortcut_slots(HotkeyRegistry& registry, const ShortcutTable& table, SlotMap& slots)
{
    std::lock_guard lock(slots.mutex);
    register_slots_locked(registry, table, slots);
}

void reload_shortcuts(ShortcutTable& table, SlotMap& slots, HotkeyRegistry& registry, ShortcutMap loaded)
{
    // The table is replaced before the slot lock is taken. Only the unregister, clear and register
    // steps run under that lock.
    table.replace(std::move(loaded));
    std::lock_guard lock(slots.mutex);
    for (const auto& [id, slot] : slots.slots)
        registry.unregister_hotkey(id);
    slots.slots.clear();
    register_slots_locked(registry, table, slots);
}

} // namespace havrel

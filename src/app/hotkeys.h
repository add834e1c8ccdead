// The hot-key registry between the platform facility and the shortcut slots: registration,
// unregistration, the forwarding of fired hot keys, and the slot registration with its reload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "app/shortcuts.h"
#include "common/queue.h"
#include "platform/hotkey_manager.h"

namespace havrel {

using HotkeyIdQueue = MpscQueue<std::uint32_t>;

// Registry id -> shortcut slot of the three slot hot keys (never the temporary Space hot key).
struct SlotMap {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint8_t> slots;
};

// Registry ids are handed out from 1 and never reused; 0 names no hot key. The counter and the
// two maps have a mutex each and no two of them are ever held together.
class HotkeyRegistry {
public:
    HotkeyRegistry(std::unique_ptr<HotkeyManager> manager, std::shared_ptr<HotkeyIdQueue> sender);

    // Registers one system-wide hot key: a macOS key code (its physical key) and Carbon
    // modifier bits, of which only command, shift, option and control count. Returns its
    // registry id, or 0 after one line on standard error: "Havrel: unsupported keyCode N" for
    // a key outside the hot-key table, "Havrel: register hotkey failed: <error>" when the
    // platform refuses (another program holds the combination).
    std::uint32_t register_hotkey(std::uint32_t key_code, std::uint32_t modifiers);

    // Removes one hot key; an id that is not registered does nothing, and a platform error is
    // dropped.
    void unregister_hotkey(std::uint32_t registry_id);

    // The tick's forwarding: every pressed hot key the platform reported since the last call is
    // sent on the hot-key queue as its registry id; releases and unknown facility ids are
    // dropped.
    void forward_pressed();

    // The facility's socket, for the event loop's waits to watch.
    std::shared_ptr<InputWatch> input_watch() const { return m_manager->input_watch(); }

    // A binding as the desktop names it, its key named by the keyboard layout ("Shift+Super+J").
    std::string key_label(KeyCombo combo) const;

private:
    struct Registered {
        std::uint32_t key_code = 0;
        std::uint32_t modifiers = 0;
        std::uint32_t facility_id = 0;
    };

    std::unique_ptr<HotkeyManager> m_manager;
    std::shared_ptr<HotkeyIdQueue> m_sender;
    std::mutex m_next_mutex;
    std::uint32_t m_next_id = 1;
    std::mutex m_by_facility_mutex;
    std::map<std::uint32_t, std::uint32_t> m_by_facility; // facility id -> registry id
    std::mutex m_by_registry_mutex;
    std::map<std::uint32_t, Registered> m_by_registry;
};

// At start: slots 0, 1 and 2 in this order, each with its binding from the table; a registered
// one is entered in the slot map, a failed one has no global hot key.
void register_shortcut_slots(HotkeyRegistry& registry, const ShortcutTable& table, SlotMap& slots);

// ReloadShortcuts: the table is replaced by load_shortcuts' reading; with the slot map locked
// throughout, every slot hot key is unregistered and the three slots registered again (new
// ids). The Space hot key of highlight mode is not in the map and stays.
void reload_shortcuts(ShortcutTable& table, SlotMap& slots, HotkeyRegistry& registry, ShortcutMap loaded);

} // namespace havrel

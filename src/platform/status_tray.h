// The status-bar icon with its menu. On Linux: a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session bus, registered with the desktop's
// StatusNotifierWatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace havrel {

// One entry of the tray menu.
struct TrayMenuEntry {
    enum class Kind : std::uint8_t { Item, CheckItem, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string label;
    bool checked = false; // CheckItem: the initial mark
    bool enabled = true;
    std::vector<TrayMenuEntry> children; // Submenu only
};

// The icon as straight RGBA, 8 bits per channel, rows top to bottom.
struct TrayIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // width x height x 4 bytes
};

struct TraySpec {
    std::string id; // the application's identifier for the desktop
    std::string title;
    std::string tooltip;
    // The icon at one or more sizes; the desktop picks the one that suits its panel.
    std::vector<TrayIcon> icons;
    std::vector<TrayMenuEntry> menu;
};

// An entry's id as the menu facility generated it.
using TrayItemId = std::int32_t;

class StatusTray {
public:
    virtual ~StatusTray() = default;

    // The ids of the menu's entries in menu order, depth first (a submenu's children follow
    // it), separators included.
    virtual std::vector<TrayItemId> entry_ids() const = 0;

    // Handles whatever the bus delivered since the last call, without waiting: answers the
    // desktop's queries, registers the item with a StatusNotifierWatcher that appeared, and
    // for each entry chosen calls the handler given at creation with its id (a check item
    // toggles its own mark first). Main thread only.
    virtual void dispatch() = 0;

    // Changes an entry's label and tells the desktop. Main thread only.
    virtual void set_label(TrayItemId id, const std::string& label) = 0;

    // Changes the item's tooltip and tells the desktop. Main thread only.
    virtual void set_tooltip(const std::string& tooltip) = 0;

    // Why no StatusNotifierWatcher holds the item yet (none on the bus when the tray was made);
    // none once one does. The item registers by itself when a watcher appears.
    virtual std::optional<std::string> unregistered_reason() const { return std::nullopt; }
};

// Called on the main thread, from dispatch(), with the id of the entry the user chose.
using TrayMenuHandler = std::function<void(TrayItemId id)>;

// Connects to the session bus, exports the icon and its menu and registers them with the
// StatusNotifierWatcher, then and whenever a watcher appears later (a panel that starts after
// the agent, or restarts). Fails without a session bus, or when the item cannot be exported.
Result<std::unique_ptr<StatusTray>> create_status_tray(const TraySpec& spec, TrayMenuHandler handler);

} // namespace havrel

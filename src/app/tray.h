// The tray: the status-bar icon with the menu of the eight tray actions, and at its end the
// application menu's items (a desktop without a global menu bar has no other place for them).
// A tray action is only queued; the next idle tick performs it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/queue.h"
#include "platform/status_tray.h"

namespace havrel {

struct App;
enum class MenuAction : std::uint8_t;

// The application menu's items, under a "Havrel" submenu at the end of the tray menu.
enum class AppMenuItem : std::uint8_t { About, Hide, HideOthers, ShowAll, Quit };

// The 16 x 16 icon, RGBA rows top to bottom: black where sqrt(i^2 + j^2) < 6 for row i and
// column j each running over -8..7, transparent elsewhere.
inline constexpr int tray_icon_size = 16;
std::array<std::uint8_t, 16 * 16 * 4> tray_image_rgba();

// The menu in order: "Focus next (⇧⌘J)", "Planning (⇧⌘L)", "Browser tabs", "Launch Terminal",
// separator, the check item "Slow-motion animations", separator, "Dismiss all panels",
// separator, "Settings…", separator, "Quit", then a separator and the "Havrel" submenu with
// "About Havrel", separator, "Hide Havrel", "Hide Others", "Show All", separator, "Quit Havrel".
// About and Hide Others have no counterpart here and are shown disabled.
std::vector<TrayMenuEntry> tray_menu();

// What each entry of the menu does, by the ids the menu facility gave the entries (in menu
// order, depth first). The Part's handler compares a chosen id with the eight action ids.
struct TrayIds {
    std::array<TrayItemId, 8> actions {}; // by MenuAction value
    std::array<TrayItemId, 5> app_menu {}; // by AppMenuItem value
};
TrayIds tray_ids(const std::vector<TrayItemId>& entry_ids);

// The chosen entry: the tray action whose id it is, if any.
std::optional<MenuAction> tray_action_for(const TrayIds& ids, TrayItemId id);
std::optional<AppMenuItem> app_menu_item_for(const TrayIds& ids, TrayItemId id);

// The menu handler: the tray action whose id was chosen is sent on the menu-action queue.
void on_tray_menu_event(MpscQueue<MenuAction>& sender, const TrayIds& ids, TrayItemId id);

// Builds the tray once, while the App still holds the menu-action sender, which moves into the
// menu handler. When the tray cannot be created: "Havrel: tray unavailable: <error>", the sender
// is dropped and the agent goes on without a tray.
void build_tray(App& app);

// The tray's "Settings…" and the island's settings button: starts the settings application,
// or brings the one it started forward.
void open_settings_app(App& app);

// The tray's "Launch Terminal" and the island's "New terminal session": starts a terminal
// (havrel-term when installed, else the user's own) in the project folder: the working folder
// of the session whose terminal has the focus, else of the newest session, else the home
// folder. Nothing without terminal control.
void launch_terminal(App& app);

// The folder a new terminal starts in (see launch_terminal); none for the home folder.
std::optional<std::filesystem::path> project_folder(const App& app);

// The application menu's actions: Hide Havrel hides the agent's windows until Show All; Quit
// Havrel ends the process at once, without the final save of the tray's Quit.
void perform_app_menu_item(App& app, AppMenuItem item);

} // namespace havrel

// The tray: the status-bar icon with the menu of the eight tray actions and the entry that
// hides the agent's windows. A tray action is only queued; the next idle tick performs it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/notices.h"
#include "common/queue.h"
#include "platform/status_tray.h"

namespace havrel {

struct App;
enum class MenuAction : std::uint8_t;

// The 16 x 16 disc, RGBA rows top to bottom: black where sqrt(i^2 + j^2) < 6 for row i and
// column j each running over -8..7, transparent elsewhere.
inline constexpr int tray_icon_size = 16;
std::array<std::uint8_t, 16 * 16 * 4> tray_image_rgba();

// The icon the tray shows, at the sizes panels use (16, 22, 24, 32 and 48 pixels): the black
// disc inside a white ring, so it reads on a light panel (the disc) and on a dark one (the
// ring); the edges antialiased.
inline constexpr std::array<int, 5> tray_icon_sizes { 16, 22, 24, 32, 48 };
std::vector<TrayIcon> tray_icons();

// The labels of the first two entries, with the keys bound to slots 0 and 2 as the desktop
// names them: "Focus next (Shift+Super+J)", "Planning (Shift+Super+L)".
std::string focus_next_label(const std::string& keys);
std::string planning_label(const std::string& keys);

// The entry that hides the agent's windows ("Hide Havrel") and, while they are hidden, shows
// them again ("Show Havrel").
std::string hide_label(bool hidden);

// The menu in order: "Focus next (<slot 0's keys>)", "Planning (<slot 2's keys>)", "Browser
// tabs", "Launch Terminal", separator, the check item "Slow-motion animations", separator,
// "Dismiss all panels", "Hide Havrel", separator, "Settings…", separator, "Quit". `keys` holds
// the three slots' labels.
std::vector<TrayMenuEntry> tray_menu(const std::array<std::string, 3>& keys);

// What each entry of the menu does, by the ids the menu facility gave the entries (in menu
// order). The Part's handler compares a chosen id with the eight action ids.
struct TrayIds {
    std::array<TrayItemId, 8> actions {}; // by MenuAction value
    TrayItemId hide = -1;
};
TrayIds tray_ids(const std::vector<TrayItemId>& entry_ids);

// The chosen entry: the tray action whose id it is, if any.
std::optional<MenuAction> tray_action_for(const TrayIds& ids, TrayItemId id);

// The menu handler: the tray action whose id was chosen is sent on the menu-action queue.
void on_tray_menu_event(MpscQueue<MenuAction>& sender, const TrayIds& ids, TrayItemId id);

// Builds the tray once, while the App still holds the menu-action sender, which moves into the
// menu handler. Its tooltip names the notices shown (tray_tooltip). When the tray cannot be created: "Havrel: tray
// unavailable: <error>", the sender is dropped and the agent goes on without a tray. With no StatusNotifierWatcher yet
// the same line says so, and the tray registers when one appears.
void build_tray(App& app);

// Names the keys bound to the shortcut slots as the desktop names them, from the shortcut
// table (the shortcut file's bindings) and the keyboard layout, wherever they are shown: the
// island's cards and the tray's entries. At start and after every reload of the shortcuts.
void show_shortcut_labels(App& app);

// The tray's "Settings…" and the island's settings button: starts the settings application,
// or brings the one it started forward.
void open_settings_app(App& app);

// The island's "New terminal session": starts a terminal (havrel-term when installed, else the
// user's own) in the project folder: the working folder of the session whose terminal the
// panel last saw with the focus, else of the newest session, else the home folder. Nothing
// without terminal control.
void launch_terminal(App& app);

// The folder a new terminal starts in (see launch_terminal); none for the home folder.
std::optional<std::filesystem::path> project_folder(const App& app);

// The tray's "Launch Terminal": the terminal of the backend in use (havrel-term with the own
// backend, else the desktop's) in the working folder of the session whose terminal window is
// active when the item is chosen, whatever the island shows; else in the newest session's
// folder, else in the home folder. The window is looked for off the main thread. Nothing
// without terminal control.
void launch_terminal_from_tray(App& app);

// "Hide Havrel" hides the island and the diagnostics window (the highlight window too) and
// the entry then reads "Show Havrel", which shows them again. Held requests stay held, but what
// the island showed is forgotten and nothing it draws while hidden counts as seen: no key
// answers a request until its card has stood on screen again (a key on one shows the island).
// Shown again with a request waiting, the island opens on its card.
void toggle_hidden(App& app);

} // namespace havrel

// What the island and the tray's tooltip say about the agent's own trouble: hook events that
// cannot arrive, sessions that are not saved, a session file that could not be read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace havrel {

struct App;
struct UnreadableSessionsFile;

// While the hook socket is missing: "Hook events are off: " and the reason, and the flash as
// the island first appears.
std::string hook_intake_notice(std::string_view problem);
inline constexpr std::string_view hook_intake_flash_text = "Hook events are off";
inline constexpr std::chrono::seconds hook_intake_flash_lifetime { 4 };

// While writes of sessions.json fail: "Sessions are not saved: " and the write's error.
std::string save_failure_notice(std::string_view error);

// The session file that the start could not read: "Saved sessions were unreadable (<why>):
// kept as <new name>", or without " kept as" when it could not be moved (the saves then say why).
std::string unreadable_sessions_notice(const UnreadableSessionsFile& file);

// The notices shown, in this order: hook intake, saving, the unreadable file. Views into `app`.
std::vector<std::string_view> shown_notices(const App& app);

// The tray's tooltip: "Havrel", and the notices after " — ", separated by "; ", while there are.
std::string tray_tooltip(const std::vector<std::string_view>& notices);

// Takes the saver's save_failure into the save notice. On a change: the tooltip, the open
// panel's height and a frame of the island follow. Cheap when nothing changed.
void follow_save_failure(App& app);

// What load_sessions found unreadable, if anything: the notice says so, and a file that could
// not be moved aside is left to the saver, which moves it before it writes.
void note_unreadable_sessions_file(App& app, const std::optional<UnreadableSessionsFile>& file);

// After a notice changed: the tray's tooltip, the panel measured again and a frame.
void notices_changed(App& app);

} // namespace havrel

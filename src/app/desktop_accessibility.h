// The desktop's accessibility as highlight mode switches it: on at the user's answer to the
// panel's question and, when the user chose While Highlighting, off again when highlight mode
// ends or the agent ends. While it is on for that choice a record of it stands in the state
// folder, so that the start after an end that ran no code (SIGKILL, power loss) switches it off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace havrel {

struct App;

// The record's file name in the state folder.
inline constexpr const char* accessibility_record_name = "highlight-accessibility.json";

enum class AccessibilityChoice : std::uint8_t { WhileHighlighting, KeepOn };

// Switches the desktop's accessibility on (app.switch_accessibility) for the user's choice; false
// when it could not be. While Highlighting writes its record (app.accessibility_record, through
// the atomic writer, 0600) before it switches, so no end can leave the setting on without it; a
// switch that fails removes it again. Keep On writes none: it lasts.
bool switch_desktop_accessibility_on(App& app, AccessibilityChoice choice);

// Switches the desktop's accessibility off again when the user switched it on only while
// highlighting (highlight mode ended, or the agent ends: every end that runs code), and removes
// the record once it is off. A switch that fails keeps the record for the next start.
void restore_desktop_accessibility(App& app);

// At start: when `record` stands, an earlier run switched the desktop's accessibility on only
// while highlighting and ended without switching it back; it is switched off, and the record
// removed once it is. Nothing without a record.
void switch_off_recorded_accessibility(
    const std::filesystem::path& record, const std::function<bool(bool on)>& switch_accessibility);

} // namespace havrel

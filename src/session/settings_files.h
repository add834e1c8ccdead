// The settings files of ~/.havrel: readers that never fail, and the island-position writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace havrel {

inline constexpr std::string_view typeface_file_name = "typeface.json";
inline constexpr std::string_view demo_mode_file_name = "demo-mode.json";
inline constexpr std::string_view green_screen_file_name = "green-screen.json";
inline constexpr std::string_view terminal_backend_file_name = "terminal-backend.json";
inline constexpr std::string_view notch_position_file_name = "notch-position.json";

inline constexpr std::string_view default_terminal_backend = "iterm";

// Every reader below gives its default, silently, when the home folder is unknown,
// the file is missing, unreadable or not one valid JSON object, or the key is
// missing or of the wrong type. Unknown keys are ignored.

// True: the embedded JetBrains Mono face; false (the system font) only when "name"
// is exactly "system".
bool load_typeface_config();

// "enabled", else false.
bool load_demo_mode_config();

// "enabled", else false.
bool load_green_screen_config();

// "backend" as written (not trimmed, case kept), else "iterm".
std::string load_terminal_backend_config();

// True for exactly "havrelTerm", "havrel-term" or "havrel_term": the own terminal
// program; any other backend text means the desktop's terminals (iTerm2 on a Mac).
bool selects_havrel_term(std::string_view backend);

// The island panel's stored frame in points (origin top left) and the size of the
// screen it was stored on.
struct StoredRect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    float screen_w = 0;
    float screen_h = 0;

    bool operator==(const StoredRect&) const = default;
};

// "notch-position.json": "body" is a StoredRect or null.
struct NotchPositionConfig {
    std::optional<StoredRect> body;
};

// The stored island position; none for a null "body", a body lacking any of its six
// numbers, or any failure of the file.
std::optional<StoredRect> load_notch_position();

struct PanelFrame {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};

struct ScreenSize {
    float width = 0;
    float height = 0;
};

// Writes "notch-position.json" pretty-printed: {"body": {x, y, w, h, screen_w,
// screen_h}} when both frame and screen are given, else {"body": null}. Numbers in
// the shortest form that reads back as the same float ("100.0" for whole numbers); a
// non-finite number is written as null, so the next start ignores the position.
// The folder is created 0700, the file written atomically 0600; failures are ignored.
void save_notch_position(std::optional<PanelFrame> frame, std::optional<ScreenSize> screen);

// ~/.havrel/<name>; none without a home folder.
std::optional<std::filesystem::path> settings_file_path(std::string_view name);

} // namespace havrel

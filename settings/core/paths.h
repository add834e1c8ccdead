// Where each file the settings application reads or writes lies, under the home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace havrel::settings {

namespace paths {

inline constexpr std::string_view typeface = ".havrel/typeface.json";
inline constexpr std::string_view greenScreen = ".havrel/green-screen.json";
inline constexpr std::string_view terminalBackend = ".havrel/terminal-backend.json";
inline constexpr std::string_view demoMode = ".havrel/demo-mode.json";
inline constexpr std::string_view updates = ".havrel/updates.json";
inline constexpr std::string_view planning = ".havrel/planning.json";
inline constexpr std::string_view sessions = ".havrel/sessions.json";
inline constexpr std::string_view shortcuts = ".havrel/shortcuts.json";
// Written by the agent's bundle install: the bundle it was installed from.
inline constexpr std::string_view appInstall = ".havrel/app-install.json";
inline constexpr std::string_view browserPatterns = ".claude/browser-patterns.json";

} // namespace paths

// The home folder joined with a relative path; none without a home folder.
std::optional<std::filesystem::path> homePath(std::string_view relative);

} // namespace havrel::settings

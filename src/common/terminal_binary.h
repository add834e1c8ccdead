// Where havrel-term's executable lies for a program of ours. Header-only: the settings
// application, which links nothing of the agent, looks for it by the same rule.
#pragma once

#include <filesystem>
#include <optional>

#include <sys/stat.h>

namespace havrel {

// The havrel-term executable for the running executable at `executable`: "havrel-term"
// beside it, else vendor/wezterm/target/release/wezterm-gui under its folder or one of
// the five folders above, nearest first. "Exists" follows symbolic links, any kind.
inline std::optional<std::filesystem::path> find_terminal_binary(const std::optional<std::filesystem::path>& executable)
{
    auto exists = [](const std::filesystem::path& path) {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0;
    };
    if (!executable || !executable->has_parent_path())
        return std::nullopt;
    std::filesystem::path folder = executable->parent_path();
    if (auto beside = folder / "havrel-term"; exists(beside))
        return beside;
    for (int i = 0; i < 6; ++i) {
        if (auto build = folder / "havrel-term" / "vendor" / "wezterm" / "target" / "release" / "wezterm-gui";
            exists(build))
            return build;
        if (!folder.has_parent_path() || folder.parent_path() == folder)
            break;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

} // namespace havrel

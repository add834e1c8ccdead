// The user's private folder for the agent's socket: chosen from the environment, made and checked before use.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace havrel {

// "$XDG_RUNTIME_DIR/havrel" when XDG_RUNTIME_DIR is an absolute path to a real folder
// (no symbolic link) of this user's own that no one else may enter; otherwise "run" in
// the state folder (~/.havrel/run), a place no other user can take first; only without
// a home folder "/tmp/havrel-<uid>" (the effective user id). Decided from the
// environment and the user alone, so the agent and every hook command started in the
// same session agree.
std::filesystem::path private_runtime_folder();
// The same for a given value of XDG_RUNTIME_DIR (none: unset) and home folder.
std::filesystem::path private_runtime_folder(
    std::optional<std::string_view> xdg_runtime_dir, const std::optional<std::filesystem::path>& home);

// Creates the folder (mode 0700) when it is missing, and makes sure that only this
// user can use it: it must be a real folder (no symbolic link, not even to a folder)
// owned by this user; rights of the group and others are taken away. The parent
// folder must exist. An error names the folder and says what is wrong with it.
Result<void> make_private_folder(const std::filesystem::path& folder);

// make_private_folder for a folder that private_runtime_folder chose: its parent (the
// state folder, for ~/.havrel/run) is created first when it is missing.
Result<void> make_runtime_folder(const std::filesystem::path& folder);

} // namespace havrel

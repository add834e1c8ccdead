// The user's private folder for the agent's socket: chosen from the environment, made and checked before use.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace havrel {

// "$XDG_RUNTIME_DIR/havrel" when XDG_RUNTIME_DIR is an absolute path to a real folder
// (no symbolic link) of this user's own that no one else may enter; otherwise
// "/tmp/havrel-<uid>" (the effective user id). Decided from the environment and the
// user alone, so the agent, every hook command and the settings application started
// in the same session agree.
std::filesystem::path private_runtime_folder();
// The same for a given value of XDG_RUNTIME_DIR (none: unset).
std::filesystem::path private_runtime_folder(std::optional<std::string_view> xdg_runtime_dir);

// Creates the folder (mode 0700) when it is missing, and makes sure that only this
// user can use it: it must be a real folder (no symbolic link, not even to a folder)
// owned by this user; rights of the group and others are taken away. The parent
// folder must exist. An error names the folder and says what is wrong with it.
Result<void> make_private_folder(const std::filesystem::path& folder);

} // namespace havrel

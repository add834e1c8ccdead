// The user's private folder for the agent's socket: chosen from the environment, made and checked before use.
#pragma once

#include <filesystem>

#include "common/private_folder.h"
#include "common/result.h"

namespace havrel {

// private_runtime_folder (common/private_folder.h) for this process's XDG_RUNTIME_DIR
// and home folder.
std::filesystem::path private_runtime_folder();

// make_runtime_folder (common/private_folder.h) with this process's home folder; the
// folder's missing parents are created first (0700), never behind a symbolic link.
Result<void> make_runtime_folder(const std::filesystem::path& folder);

} // namespace havrel

// The user's home folder and the agent's state folder ~/.havrel.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace havrel {

// $HOME when it is set and not empty, else the password database's entry for the
// real uid; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();

// home_dir()/.havrel; none without a home folder.
std::optional<std::filesystem::path> state_dir();

// Creates ~/.havrel (and missing parents) with mode 0700 and makes sure it is the
// user's own before anything is written there: a real folder, no symbolic link, owned
// by this user; an existing one is tightened to 0700. Returns the path; the error of a
// refused folder names it and says why (make_private_folder).
Result<std::filesystem::path> ensure_state_dir();

// Creates a folder and its parents; the folders it creates get `mode`.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode);

} // namespace havrel

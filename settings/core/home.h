// The user's home folder, found by the same rule as the agent's, so both programs
// always read and write the same files.
#pragma once

#include <filesystem>
#include <optional>

namespace havrel::settings {

// $HOME when it is an absolute path, else the password database's entry for the
// real uid; none when neither gives an absolute path.
std::optional<std::filesystem::path> homeDirectory();

} // namespace havrel::settings

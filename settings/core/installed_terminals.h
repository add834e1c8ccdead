// Which of the terminal programs the agent can drive are installed, found where the agent
// looks for them.
#pragma once

#include <filesystem>
#include <optional>

namespace havrel::settings {

// Whether havrel-term is installed where the agent finds it: "havrel-term" beside this
// program (the agent's folder in the bundle and in ~/.claude/bin), beside the agent in the
// bundle that ~/.havrel/app-install.json records ("bundle_path"), or the terminal's build
// in a source tree under this program's folder or one of the five above. Any kind of entry
// counts, as for the agent.
bool havrelTermInstalled(const std::optional<std::filesystem::path>& executable);

} // namespace havrel::settings

// The user's private folder for the agent's socket: chosen from the environment, made and checked before use.
#include "common/runtime_dir.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/home.h"

namespace havrel {

std::filesystem::path private_runtime_folder()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return private_runtime_folder(value ? std::optional<std::string_view>(value) : std::nullopt, home_dir());
}

Result<void> make_runtime_folder(const std::filesystem::path& folder)
{
    // An error here shows as the folder's own below. mkdir never follows a link, and a
    // folder reached through one is refused there.
    (void)create_dirs(folder.parent_path(), 0700);
    return make_runtime_folder(folder, home_dir());
}

} // namespace havrel

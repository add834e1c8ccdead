// Paths under the home folder.
#include "core/paths.h"

#include "core/home.h"

namespace havrel::settings {

std::optional<std::filesystem::path> homePath(std::string_view relative)
{
    auto home = homeDirectory();
    if (!home)
        return std::nullopt;
    return *home / relative;
}

} // namespace havrel::settings

// Finding havrel-term by the agent's own rules.
#include "core/installed_terminals.h"

#include <string>

#include <sys/stat.h>

#include "core/paths.h"
#include "core/persistence.h"

namespace havrel::settings {

namespace fs = std::filesystem;

namespace {

// The folders the source-tree search tries: the program's own and five above.
constexpr int sourceTreeDepth = 6;

bool pathExists(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<fs::path> recordedBundle()
{
    auto record = Persistence::readJson(paths::appInstall);
    if (!record || !record->is_object())
        return std::nullopt;
    auto bundle = record->find("bundle_path");
    if (bundle == record->end() || !bundle->is_string() || bundle->get<std::string>().empty())
        return std::nullopt;
    return fs::path(bundle->get<std::string>());
}

} // namespace

bool havrelTermInstalled(const std::optional<fs::path>& executable)
{
    if (auto bundle = recordedBundle(); bundle && pathExists(*bundle / "Contents" / "MacOS" / "havrel-term"))
        return true;
    if (!executable || !executable->has_parent_path())
        return false;
    fs::path folder = executable->parent_path();
    if (pathExists(folder / "havrel-term"))
        return true;
    for (int i = 0; i < sourceTreeDepth; ++i) {
        if (pathExists(folder / "havrel-term" / "vendor" / "wezterm" / "target" / "release" / "wezterm-gui"))
            return true;
        if (!folder.has_parent_path() || folder.parent_path() == folder)
            break;
        folder = folder.parent_path();
    }
    return false;
}

} // namespace havrel::settings

// Finding havrel-term by the agent's own rules.
#include "core/installed_terminals.h"

#include <string>

#include <sys/stat.h>

#include "core/paths.h"
#include "core/persistence.h"
#include "src/common/terminal_binary.h"

namespace havrel::settings {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link counts only when its target exists; a file, folder or any
// other entry counts.
bool pathExists(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

// None when app-install.json is unreadable or not an object, or "bundle_path" is missing, not a
// string or empty.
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
    // The recorded bundle is tried first; otherwise find_terminal_binary decides.
    if (auto bundle = recordedBundle(); bundle && pathExists(*bundle / "Contents" / "MacOS" / "havrel-term"))
        return true;
    return havrel::find_terminal_binary(executable).has_value();
}

} // namespace havrel::settings

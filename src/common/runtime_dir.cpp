// The user's private folder for the agent's socket: chosen from the environment, made and checked before use.
#include "common/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/home.h"
#include "common/unique_fd.h"

namespace havrel {

namespace {

// A runtime folder as the XDG base directory rules describe it: a real folder of the
// user's own that no one else may enter. The settings application keeps its single
// instance below the same XDG_RUNTIME_DIR and tests it by the same rule.
bool usable_runtime_dir(std::string_view dir)
{
    if (dir.empty() || dir.front() != '/')
        return false;
    struct stat info { };
    if (::lstat(std::string(dir).c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

std::filesystem::path private_runtime_folder()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return private_runtime_folder(value ? std::optional<std::string_view>(value) : std::nullopt, home_dir());
}

std::filesystem::path private_runtime_folder(
    std::optional<std::string_view> xdg_runtime_dir, const std::optional<std::filesystem::path>& home)
{
    if (xdg_runtime_dir && usable_runtime_dir(*xdg_runtime_dir))
        return std::filesystem::path(*xdg_runtime_dir) / "havrel";
    // Anyone may make a folder in /tmp first, under any name this user would choose; in
    // the home folder only this user can.
    if (home)
        return *home / ".havrel" / "run";
    return "/tmp/havrel-" + std::to_string(::geteuid());
}

Result<void> make_private_folder(const std::filesystem::path& folder)
{
    const std::string name = folder.string();
    if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error(name + ": " + std::strerror(errno));
    // Opened without following a link, the checks and the change of mode apply to the
    // folder itself, whatever is renamed meanwhile.
    UniqueFd fd = open_fd(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            return make_error(name + " is no folder of its own (a symbolic link or a file)");
        return make_error(name + ": " + std::strerror(errno));
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return make_error(name + ": " + std::strerror(errno));
    if (info.st_uid != ::geteuid())
        return make_error(name + " belongs to another user");
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return make_error(name + ": " + std::strerror(errno));
    return {};
}

Result<void> make_runtime_folder(const std::filesystem::path& folder)
{
    // An error here shows as the folder's own below.
    (void)create_dirs(folder.parent_path(), 0700);
    return make_private_folder(folder);
}

} // namespace havrel

// The user's private folders (the state folder ~/.havrel and the runtime folder of the
// sockets): where they are and what makes them the user's own. Header-only: the settings
// application, which links nothing of the agent, keeps its single instance by the same rule.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Beside this header, so the settings application finds them by the same path.
#include "result.h"
#include "unique_fd.h"

namespace havrel {

// A runtime folder as the XDG base directory rules describe it: an absolute path to a
// real folder (no symbolic link) of this user's own that no one else may enter.
inline bool usable_runtime_dir(std::string_view dir)
{
    if (dir.empty() || dir.front() != '/')
        return false;
    struct stat info { };
    if (::lstat(std::string(dir).c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// "$XDG_RUNTIME_DIR/havrel" when XDG_RUNTIME_DIR (none: unset) is usable; otherwise "run"
// in the state folder (~/.havrel/run), a place no other user can take first; only without
// a home folder "/tmp/havrel-<uid>" (the effective user id). Decided from the environment
// and the user alone, so the agent, every hook command and the settings application
// started in the same session agree.
inline std::filesystem::path private_runtime_folder(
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

// Creates the folder (mode 0700) when it is missing, and makes sure that only this user
// can use it: it must be a real folder (no symbolic link, not even to a folder) owned by
// this user; its mode becomes 0700. The parent folder must exist. An error names the
// folder and says what is wrong with it; nothing behind a link is changed.
inline Result<void> make_private_folder(const std::filesystem::path& folder)
{
    const std::string name = folder.string();
    // mkdir applies the umask, and a folder without rights for its owner cannot be
    // opened below: a folder made here gets its mode at once (mkdir made it, no link).
    if (::mkdir(name.c_str(), 0700) == 0)
        (void)::chmod(name.c_str(), 0700);
    else if (errno != EEXIST)
        return make_error(name + ": " + std::strerror(errno));
    // Opened without following a link, the checks and the change of mode apply to the
    // folder itself, whatever is renamed meanwhile.
    int opened;
    do
        opened = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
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
    // A folder others could enter or change is closed to them.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return make_error(name + ": " + std::strerror(errno));
    return {};
}

// The same rule for a program that uses the folder but changes nothing: a missing folder
// is no error (there is nothing in it to use); one that exists must be a real folder of
// this user's that no one else may write to.
inline Result<void> check_private_folder(const std::filesystem::path& folder)
{
    const std::string name = folder.string();
    struct stat info { };
    if (::lstat(name.c_str(), &info) != 0)
        return errno == ENOENT ? Result<void>() : make_error(name + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return make_error(name + " is no folder of its own (a symbolic link or a file)");
    if (info.st_uid != ::geteuid())
        return make_error(name + " belongs to another user");
    if ((info.st_mode & 022) != 0)
        return make_error(name + " may be changed by other users");
    return {};
}

// Whether `folder` is the runtime folder in the state folder (~/.havrel/run), which is
// the user's own only when the state folder is too.
inline bool in_state_folder(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home)
{
    return home && folder == *home / ".havrel" / "run";
}

// make_private_folder for a folder that private_runtime_folder chose; for ~/.havrel/run
// the state folder is made and checked first, so nothing is made behind a link there.
inline Result<void> make_runtime_folder(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home)
{
    if (in_state_folder(folder, home))
        TRY(make_private_folder(folder.parent_path()));
    return make_private_folder(folder);
}

// check_private_folder for a folder that private_runtime_folder chose, and for
// ~/.havrel/run for the state folder first.
inline Result<void> check_runtime_folder(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home)
{
    if (in_state_folder(folder, home))
        TRY(check_private_folder(folder.parent_path()));
    return check_private_folder(folder);
}

} // namespace havrel

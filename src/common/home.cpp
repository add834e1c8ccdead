// Home folder lookup and umask-proof folder creation.
#include "common/home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/private_folder.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

Error errno_error(int error)
{
    return make_error(std::strerror(error));
}

std::optional<fs::path> password_home()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry {};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR)
            continue;
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
            return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

// mkdir applies the umask, so a created folder gets its mode set again.
Result<void> make_dir(const fs::path& dir, unsigned mode)
{
    if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) {
        if (chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0)
            return errno_error(errno);
        return {};
    }
    int error = errno;
    struct stat st { };
    if (error == EEXIST && stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Result<void>() : errno_error(ENOTDIR);
    return errno_error(error);
}

} // namespace

std::optional<fs::path> home_dir()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return fs::path(home);
    // An empty or relative $HOME names no usable folder.
    return password_home();
}

std::optional<fs::path> state_dir()
{
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".havrel";
}

Result<fs::path> ensure_state_dir()
{
    auto dir = state_dir();
    if (!dir)
        return make_error("no $HOME");
    // Missing folders on the way are made; mkdir never follows a link, and a state
    // folder reached through one is refused below.
    (void)create_dirs(dir->parent_path(), 0700);
    TRY(make_private_folder(*dir));
    return *dir;
}

Result<void> create_dirs(const fs::path& dir, unsigned mode)
{
    if (dir.empty())
        return errno_error(ENOENT);
    struct stat st { };
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Result<void>() : errno_error(ENOTDIR);
    // Walk down from the root, creating each missing folder; an existing one is left as it is.
    fs::path prefix;
    for (const fs::path& part : dir.lexically_normal()) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..")
            continue;
        TRY(make_dir(prefix, mode));
    }
    return {};
}

} // namespace havrel

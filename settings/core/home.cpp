// Home folder lookup.
#include "core/home.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace havrel::settings {

namespace {

// Reads the real uid's password entry; any error other than ERANGE or EINTR, or an entry without
// an absolute home, gives none.
std::optional<std::filesystem::path> passwordHome()
{
    // sysconf gives -1 when it names no size; the buffer then starts at 1024 bytes and doubles on
    // each ERANGE until it reaches 1 MiB, where ERANGE gives none.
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
        return std::filesystem::path(found->pw_dir);
    }
}

} // namespace

std::optional<std::filesystem::path> homeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::filesystem::path(home);
    // An empty or relative $HOME names no usable folder.
    return passwordHome();
}

} // namespace havrel::settings

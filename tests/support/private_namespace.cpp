// Entering private namespaces for hermetic end-to-end tests.
#include "support/private_namespace.h"

#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace havrel::testing {

namespace {

// True only when the text reached the file: a failed open leaves the stream failed, so the flush
// test covers both.
bool write_file(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return bool(out.flush());
}

// A new network namespace starts with its loopback down; the current flags are read first so that
// adding UP and RUNNING keeps the rest.
bool loopback_up()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool enter_private_namespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            return false;
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
            return false;
        // An unprivileged process must deny setgroups before it may write gid_map; this result is
        // not checked.
        write_file("/proc/self/setgroups", "deny");
        // Each map sends the one outside id to itself, so files made inside keep the caller's
        // owner.
        if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
            || !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return false;
    }
    // Making every mount private keeps the /tmp tmpfs below from propagating to the parent
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return false;
    return loopback_up();
}

} // namespace havrel::testing

// Private namespaces for a test process.
#include "support/isolation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace havrel::testing {
namespace {

namespace fs = std::filesystem;

std::string g_shared_reason = "isolate_test_process() did not run";
std::string g_throwaway_home;

std::string failed(std::string_view what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_proc_file(const char* path, const std::string& text)
{
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Root makes the namespaces itself; anyone else, or root where it may not (a container),
// makes them in a user namespace that maps its own user and group.
std::string enter_namespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0 && ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0)
        return {};
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
        return failed("unshare");
    if (!write_proc_file("/proc/self/setgroups", "deny")
        || !write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
        || !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return failed("mapping the user namespace");
    return {};
}

std::string loopback_up()
{
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        return failed("reading the loopback flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0)
        return failed("bringing the loopback up");
    return {};
}

// The first name below /tmp of each folder the tests need that lies there.
std::set<std::string> names_to_keep()
{
    std::set<std::string> names;
    std::error_code ignored;
    auto keep = [&](const fs::path& path) {
        if (path.empty())
            return;
        fs::path real = fs::weakly_canonical(path, ignored);
        auto part = real.begin();
        if (part == real.end() || *part != "/" || ++part == real.end() || *part != "tmp" || ++part == real.end())
            return;
        names.insert(part->string());
    };
    keep(fs::read_symlink("/proc/self/exe", ignored));
    keep(fs::current_path(ignored));
    keep(HAVREL_SOURCE_DIR);
    if (const char* bin = std::getenv("HAVREL_BIN"))
        keep(bin);
    return names;
}

// An empty tmpfs on /tmp with the kept names mounted back from the real /tmp, reached
// through a descriptor once the tmpfs covers it.
std::string private_tmp()
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private");
    const auto keep = names_to_keep();
    std::error_code ignored;
    const fs::path cwd = fs::current_path(ignored);
    UniqueFd real_tmp(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!real_tmp)
        return failed("opening /tmp");
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed("mounting a tmpfs on /tmp");
    for (const auto& name : keep) {
        const std::string source = "/proc/self/fd/" + std::to_string(real_tmp.get()) + "/" + name;
        const std::string target = "/tmp/" + name;
        struct stat info { };
        if (::stat(source.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode) ? ::mkdir(target.c_str(), 0700) != 0
                                  : !UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)))
            return failed("making " + target);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return failed("mounting " + target + " back");
    }
    // A working folder below /tmp is entered again through its mount.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
        return failed("entering " + cwd.string() + " again");
    return {};
}

// Without root the process gave itself every capability in its user namespace; it drops
// them, so that file permissions hold for the tests as they do outside.
std::string drop_capabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capset, &header, data) != 0)
        return failed("dropping the capabilities");
    return {};
}

void remove_throwaway_home()
{
    std::error_code ignored;
    fs::remove_all(g_throwaway_home, ignored);
}

} // namespace

void isolate_test_process()
{
    // A test program that a test program started (one run again under a session bus)
    // shares its parent's namespaces.
    if (const char* inherited = std::getenv("HAVREL_TEST_ISOLATION");
        inherited && inherited == std::string_view("private")) {
        g_shared_reason.clear();
        return;
    }
    std::string reason = enter_namespaces();
    const bool entered = reason.empty();
    if (entered)
        reason = loopback_up();
    if (reason.empty())
        reason = private_tmp();
    if (reason.empty() && ::geteuid() != 0)
        reason = drop_capabilities();
    if (reason.empty()) {
        ::mkdir("/tmp/home", 0700);
        ::setenv("HOME", "/tmp/home", 1);
        // The agent's socket folder below it is the test's own too.
        ::mkdir("/tmp/runtime", 0700);
        ::setenv("XDG_RUNTIME_DIR", "/tmp/runtime", 1);
        ::setenv("TMPDIR", "/tmp", 1);
        ::setenv("HAVREL_TEST_ISOLATION", "private", 1);
        g_shared_reason.clear();
        return;
    }
    if (entered)
        std::fprintf(stderr, "test isolation failed half-way: %s\n", reason.c_str());
    g_shared_reason = "no private namespaces here (" + reason + ")";
    // A throwaway HOME all the same, removed when the program ends.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/havrel-test-home-XXXXXX";
    if (::mkdtemp(pattern.data())) {
        g_throwaway_home = pattern;
        ::setenv("HOME", pattern.c_str(), 1);
        std::atexit(remove_throwaway_home);
    }
}

std::string shared_host_reason()
{
    return g_shared_reason;
}

} // namespace havrel::testing

// Private namespaces for a test process.
#include "support/isolation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace havrel::testing {
namespace {

namespace fs = std::filesystem;

std::string g_shared_reason = "isolate_test_process() did not run";
// Why an ordinary user's namespace maps no other users; empty when it does, or for root.
std::string g_other_users_reason;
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

bool map_written(const char* path)
{
    std::ifstream map(path);
    unsigned long inside = 0;
    return bool(map >> inside);
}

// The first range of ids that /etc/subuid or /etc/subgid lends the user (by name or id):
// its first id and its size.
struct IdRange {
    unsigned long first = 0;
    unsigned long count = 0;
};
std::optional<IdRange> lent_ids(const char* file, const std::string& name, unsigned long id)
{
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string owner, first, count;
        if (!std::getline(fields, owner, ':') || !std::getline(fields, first, ':') || !std::getline(fields, count))
            continue;
        if (owner != name && owner != std::to_string(id))
            continue;
        char* end = nullptr;
        IdRange range { std::strtoul(first.c_str(), &end, 10), std::strtoul(count.c_str(), nullptr, 10) };
        if (*end == '\0' && range.count > 0)
            return range;
    }
    return std::nullopt;
}

// A program on an absolute PATH entry (or /usr/bin); empty when there is none.
std::string program_on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    std::istringstream entries(std::string(path ? path : "") + ":/usr/bin");
    for (std::string entry; std::getline(entries, entry, ':');) {
        std::string candidate = entry + "/" + name;
        if (!entry.empty() && entry.front() == '/' && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// A helper forked before the process unshares: once the pipe `go` gives it a byte, it runs
// newuidmap or newgidmap for the process `target` (only a process of the parent namespace
// may write such maps), mapping `own` (the user or group itself) to 0 and one lent id to
// other_user (the whole range from 1 on where it is large enough).
pid_t fork_id_mapper(const int (&go)[2], const std::string& program, pid_t target, unsigned long own, IdRange lent)
{
    std::vector<std::string> words { program, std::to_string(target), "0", std::to_string(own), "1" };
    if (lent.count >= other_user)
        words.insert(words.end(), { "1", std::to_string(lent.first), std::to_string(other_user) });
    else
        words.insert(words.end(), { std::to_string(other_user), std::to_string(lent.first), "1" });
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t helper = ::fork();
    if (helper == 0) {
        // Its own end of the pipe closed, the helper sees its end when no byte comes.
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) == 1)
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return helper;
}

// For an ordinary user, the namespaces inside a user namespace in which it is root and
// other_user exists too, so the tests that act as another user run as they do as root.
// The maps come from the setuid helpers newuidmap and newgidmap, within the ids that
// /etc/subuid and /etc/subgid lend the user, run side by side. Returns whether the process
// unshared; `reason` says why other users are missing, empty when they are mapped.
bool enter_with_other_users(uid_t uid, gid_t gid, std::string& reason)
{
    const passwd* entry = ::getpwuid(uid);
    const std::string name = entry && entry->pw_name ? entry->pw_name : std::to_string(uid);
    const auto uids = lent_ids("/etc/subuid", name, uid);
    const auto gids = lent_ids("/etc/subgid", name, gid);
    const std::string newuidmap = program_on_path("newuidmap");
    const std::string newgidmap = program_on_path("newgidmap");
    if (newuidmap.empty() || newgidmap.empty())
        reason = "newuidmap and newgidmap are not installed (Debian package uidmap)";
    else if (!uids || !gids)
        reason = std::string(!uids ? "/etc/subuid" : "/etc/subgid") + " lends user " + name + " no ids";
    if (!reason.empty())
        return false;
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        reason = failed("pipe");
        return false;
    }
    const pid_t target = ::getpid();
    const pid_t groups = fork_id_mapper(go, newgidmap, target, gid, *gids);
    const pid_t users = groups > 0 ? fork_id_mapper(go, newuidmap, target, uid, *uids) : -1;
    ::close(go[0]);
    const bool unshared = users > 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0;
    const int unshare_error = errno;
    if (unshared)
        (void)!::write(go[1], "gu", 2);
    // Without their bytes, the helpers end without mapping anything.
    ::close(go[1]);
    auto succeeded = [](pid_t helper) {
        int status = 0;
        return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const bool groups_mapped = succeeded(groups);
    const bool users_mapped = succeeded(users);
    if (!unshared) {
        errno = unshare_error;
        reason = failed(users > 0 ? "unshare" : "fork");
        return false;
    }
    if (!groups_mapped || !users_mapped)
        reason = (groups_mapped ? newuidmap : newgidmap) + " failed";
    return true;
}

// Root makes the namespaces itself. An ordinary user makes them in a user namespace that
// maps other users as well where the system lends it ids, else only its own user and
// group, as does root where it may not make them alone (a container).
std::string enter_namespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0 && ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0)
        return {};
    bool unshared = false;
    if (uid != 0) {
        unshared = enter_with_other_users(uid, gid, g_other_users_reason);
        if (unshared && g_other_users_reason.empty())
            return {};
    }
    if (!unshared && ::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
        return failed("unshare");
    // Whatever the helpers did not map, the process maps to itself (setgroups only before
    // the groups are mapped).
    if (!map_written("/proc/self/gid_map")
        && (!write_proc_file("/proc/self/setgroups", "deny")
            || !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
        return failed("mapping the user namespace");
    if (!map_written("/proc/self/uid_map")
        && !write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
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

std::string other_user_unavailable()
{
    auto mapped = [](const char* path) {
        std::ifstream map(path);
        for (unsigned long inside, outside, count; map >> inside >> outside >> count;) {
            if (other_user >= inside && other_user - inside < count)
                return true;
        }
        return false;
    };
    std::string missing;
    if (::geteuid() != 0)
        missing
            = "this process runs as user " + std::to_string(::geteuid()) + ", and only root may act as another user";
    else if (!mapped("/proc/self/uid_map") || !mapped("/proc/self/gid_map"))
        missing = "user " + std::to_string(other_user) + " is not mapped in this user namespace";
    if (!missing.empty() && !g_other_users_reason.empty())
        missing += "; no user namespace with other users here: " + g_other_users_reason;
    return missing;
}

void make_other_users_folder(const fs::path& folder, mode_t mode)
{
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
    ASSERT_EQ(::chown(folder.c_str(), other_user, other_user), 0) << folder;
}

fs::path old_tmp_runtime_folder()
{
    return "/tmp/havrel-" + std::to_string(::geteuid());
}

void take_as_another_user(const fs::path& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
    if (other_user_unavailable().empty())
        make_other_users_folder(path, 0777);
    else
        std::ofstream(path) << "taken";
}

} // namespace havrel::testing

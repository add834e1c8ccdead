// A tmpfs of a chosen size for a test, and the file that fills it.
#include "support/small_fs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace havrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view filler_name = ".filler";

Error failed(std::string_view what)
{
    return make_error(std::string(what) + ": " + std::strerror(errno));
}

bool write_proc_file(const char* path, const std::string& text)
{
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A user namespace below the current one where this process may mount, with a mount namespace
// of its own; the same user and group inside as outside.
Result<void> enter_own_namespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failed("unshare (the process must have one thread)");
    if (!write_proc_file("/proc/self/setgroups", "deny")
        || !write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
        || !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return failed("mapping the user namespace");
    return {};
}

Result<void> drop_capabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capset, &header, data) != 0)
        return failed("dropping the capabilities");
    return {};
}

} // namespace

Result<std::unique_ptr<SmallFileSystem>> SmallFileSystem::mount(const fs::path& folder, std::size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(::geteuid())
        + ",gid=" + std::to_string(::getegid());
    if (::geteuid() != 0)
        TRY(enter_own_namespaces());
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return failed("mounting a tmpfs on " + folder.string());
    if (::geteuid() != 0)
        TRY(drop_capabilities());
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(folder));
}

SmallFileSystem::~SmallFileSystem()
{
    free_space();
    // Outside root the capability to unmount is gone: the mount ends with the process.
    (void)::umount2(m_folder.c_str(), MNT_DETACH);
}

Result<void> SmallFileSystem::fill()
{
    const fs::path filler = m_folder / filler_name;
    UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd)
        return failed("creating " + filler.string());
    static const std::string block(4096, 'x');
    // Whole pages first, then single bytes into what a partly used page leaves.
    for (std::size_t size : { block.size(), std::size_t(1) }) {
        ssize_t written = 0;
        do
            written = ::write(fd.get(), block.data(), size);
        while (written > 0);
        if (written < 0 && errno != ENOSPC)
            return failed("filling " + filler.string());
    }
    return {};
}

void SmallFileSystem::free_space()
{
    std::error_code ignored;
    fs::remove(m_folder / filler_name, ignored);
}

} // namespace havrel::testing

// Atomic file replacement (temporary file, fsync, rename) and bounded whole-file reads.
#include "common/atomic_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

constexpr int k_max_link_hops = 40; // as the kernel's own limit
constexpr int k_temp_name_tries = 16;

Error errno_error(int error)
{
    return make_error(std::strerror(error));
}

// Follows a chain of symbolic links to the path that a write should replace. A
// relative link is read from its own folder; a dangling chain ends at the missing
// name, which the write then creates.
Result<fs::path> resolve_target(const fs::path& path)
{
    fs::path current = path;
    for (int hop = 0; hop <= k_max_link_hops; ++hop) {
        struct stat st { };
        if (lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return current;
            return errno_error(errno);
        }
        if (!S_ISLNK(st.st_mode))
            return current;
        std::array<char, 4096> buffer {};
        ssize_t n = readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno_error(errno);
        if (static_cast<std::size_t>(n) >= buffer.size())
            return errno_error(ENAMETOOLONG);
        fs::path link(std::string(buffer.data(), static_cast<std::size_t>(n)));
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return errno_error(ELOOP);
}

uint64_t random_suffix()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    static thread_local std::mt19937_64 fallback { std::random_device {}() };
    return fallback();
}

std::string hex(uint64_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = digits[value & 0xf];
    return out;
}

Result<void> write_whole(int fd, std::string_view content)
{
    if (!write_all(fd, content))
        return errno_error(errno);
    return {};
}

// Makes the rename itself durable. Some file systems cannot fsync a folder
// (EINVAL); the data is in place all the same there.
Result<void> sync_folder(const fs::path& folder)
{
    UniqueFd fd = open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!fd)
        return errno_error(errno);
    int rc = fsync(fd.get());
    int error = errno;
    fd.reset();
    if (rc != 0 && error != EINVAL)
        return errno_error(error);
    return {};
}

// Temporary files are named "<target>.tmp.<random hex>".
constexpr std::string_view temp_infix = ".tmp.";

// The temporary file, removed unless it was renamed into place.
class TempFile {
public:
    ~TempFile()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_path.empty())
            unlink(m_path.c_str());
    }

    Result<void> create(const fs::path& folder, const std::string& name, mode_t mode)
    {
        for (int attempt = 0; attempt < k_temp_name_tries; ++attempt) {
            fs::path candidate = folder / (name + std::string(temp_infix) + hex(random_suffix()));
            UniqueFd fd = open_fd(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
            if (fd) {
                m_fd = fd.release();
                m_path = std::move(candidate);
                return {};
            }
            if (errno != EEXIST)
                return errno_error(errno);
        }
        return errno_error(EEXIST);
    }

    int fd() const { return m_fd; }
    const fs::path& path() const { return m_path; }

    Result<void> close_file()
    {
        int rc = close(m_fd);
        m_fd = -1;
        if (rc != 0 && errno != EINTR)
            return errno_error(errno);
        return {};
    }

    void release() { m_path.clear(); }

private:
    int m_fd = -1;
    fs::path m_path;
};

// The temporary file beside the final target of `path`, with exactly `mode`.
struct PendingFile {
    TempFile temp;
    fs::path target;
    fs::path folder;
};

// The write-permission test of check_file_writable on a resolved target.
Result<void> check_target_writable(const fs::path& target)
{
    struct stat st { };
    if (stat(target.c_str(), &st) != 0)
        return errno == ENOENT ? Result<void> {} : errno_error(errno);
    if (geteuid() == 0) {
        // The superuser passes every access test: only the bits tell what the owner meant.
        if ((st.st_mode & 0222) != 0)
            return {};
    } else if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) {
        return {};
    } else if (errno != EACCES) {
        return errno_error(errno);
    }
    return make_error("the file is read-only");
}

Result<void> prepare_pending_file(PendingFile& file, const fs::path& path, mode_t mode, ExistingMode existing)
{
    file.target = TRY(resolve_target(path));
    if (existing == ExistingMode::Keep)
        TRY(check_target_writable(file.target));
    file.folder = file.target.parent_path();
    if (file.folder.empty())
        file.folder = ".";
    std::string name = file.target.filename().string();
    if (name.empty() || name == "." || name == "..")
        return errno_error(EISDIR);
    if (existing == ExistingMode::Keep) {
        struct stat st { };
        // Only the permission bits carry over: never set-id bits onto new content.
        if (stat(file.target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 0777;
    }
    TRY(file.temp.create(file.folder, name, mode));
    // open() applied the umask; the file gets exactly the mode asked for.
    if (fchmod(file.temp.fd(), mode) != 0)
        return errno_error(errno);
    return {};
}

// Makes the written temporary file the target: fsync, rename, fsync the folder.
Result<void> commit_pending_file(PendingFile& file)
{
    if (fsync(file.temp.fd()) != 0)
        return errno_error(errno);
    TRY(file.temp.close_file());
    if (rename(file.temp.path().c_str(), file.target.c_str()) != 0)
        return errno_error(errno);
    file.temp.release();
    return sync_folder(file.folder);
}

// Opens a regular file for reading. O_NONBLOCK keeps the open of a FIFO from waiting
// for a writer; anything but a regular file is refused.
Result<UniqueFd> open_regular_file(const fs::path& path, struct stat& st)
{
    UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!fd)
        return errno_error(errno);
    if (fstat(fd.get(), &st) != 0)
        return errno_error(errno);
    if (S_ISDIR(st.st_mode))
        return errno_error(EISDIR);
    if (!S_ISREG(st.st_mode))
        return make_error("Not a regular file");
    return fd;
}

constexpr int k_aside_name_tries = 100;

// rename(2) that never replaces `to`. Where the file system has no RENAME_NOREPLACE, a hard
// link and an unlink do the same; where it has no hard links either, the name is checked
// first (the folder is the process's own, so nothing else takes the name in between).
int rename_no_replace(const fs::path& from, const fs::path& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from.c_str(), to.c_str()) == 0)
        return unlink(from.c_str()) == 0 ? 0 : -1;
    if (errno != EPERM && errno != EOPNOTSUPP)
        return -1;
    struct stat st { };
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return rename(from.c_str(), to.c_str());
}

} // namespace

Result<fs::path> move_aside(const fs::path& path, std::string_view suffix, unsigned mode)
{
    const fs::path target = TRY(resolve_target(path));
    const std::string base = target.filename().string() + std::string(suffix);
    for (int attempt = 1; attempt <= k_aside_name_tries; ++attempt) {
        const fs::path aside = target.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (rename_no_replace(target, aside) != 0) {
            if (errno == EEXIST)
                continue;
            return errno_error(errno);
        }
        // Moved already: a mode that cannot be set leaves the file where it now is.
        (void)chmod(aside.c_str(), static_cast<mode_t>(mode & 07777));
        return aside;
    }
    return errno_error(EEXIST);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode, ExistingMode existing)
{
    PendingFile file;
    TRY(prepare_pending_file(file, path, static_cast<mode_t>(mode & 07777), existing));
    TRY(write_whole(file.temp.fd(), content));
    return commit_pending_file(file);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes)
{
    struct stat st { };
    UniqueFd file = TRY(open_regular_file(path, st));
    int fd = file.get();
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return errno_error(EFBIG);

    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    // The file may grow while it is read: read on to end-of-file, within the bound.
    for (;;) {
        if (used == content.size()) {
            if (used > max_bytes)
                return errno_error(EFBIG);
            // One byte past the bound is enough to tell that the file is too large.
            std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
            content.resize(std::min(std::max<std::size_t>(used * 2, 4096), limit));
            if (used == content.size())
                return errno_error(EFBIG);
        }
        ssize_t n = read_some(fd, content.data() + used, content.size() - used);
        if (n < 0)
            return errno_error(errno);
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes)
        return errno_error(EFBIG);
    content.resize(used);
    return content;
}

Result<void> check_file_writable(const fs::path& path)
{
    return check_target_writable(TRY(resolve_target(path)));
}

void remove_stale_temp_files(const fs::path& path)
{
    std::string prefix = path.filename().string() + std::string(temp_infix);
    std::error_code ec;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)
            && it->symlink_status(ec).type() == fs::file_type::regular)
            stale.push_back(it->path());
    }
    for (const auto& file : stale)
        fs::remove(file, ec);
}

Result<void> copy_file_atomic(const fs::path& source, const fs::path& path, unsigned mode)
{
    struct stat st { };
    UniqueFd source_file = TRY(open_regular_file(source, st));
    int in = source_file.get();
    PendingFile file;
    TRY(prepare_pending_file(file, path, static_cast<mode_t>(mode & 07777), ExistingMode::Replace));
    // copy_file_range until end-of-file; read and write where the kernel cannot.
    constexpr std::size_t chunk = std::size_t(1) << 30;
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (in_kernel) {
            ssize_t n
                = retry_interrupted([&] { return copy_file_range(in, nullptr, file.temp.fd(), nullptr, chunk, 0); });
            if (n > 0)
                continue;
            if (n == 0)
                break;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return errno_error(errno);
            in_kernel = false;
            buffer.resize(std::size_t(1) << 20);
        }
        ssize_t n = read_some(in, buffer.data(), buffer.size());
        if (n < 0)
            return errno_error(errno);
        if (n == 0)
            break;
        TRY(write_whole(file.temp.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    return commit_pending_file(file);
}

} // namespace havrel

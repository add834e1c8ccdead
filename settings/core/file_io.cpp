// Bounded reads, atomic replacement (temporary file, fsync, rename) and folder creation.
#include "core/file_io.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace havrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr int maxLinkHops = 40; // as the kernel's own limit
constexpr int tempNameTries = 16;
constexpr mode_t newFileMode = 0600;

bool fail(std::string* error, int code)
{
    if (error)
        *error = std::strerror(code);
    return false;
}

// Follows a chain of symbolic links to the path a write should replace. A relative
// link is read from its own folder; a dangling chain ends at the missing name, which
// the write then creates.
std::optional<fs::path> resolveTarget(const fs::path& path, int& code)
{
    fs::path current = path;
    for (int hop = 0; hop <= maxLinkHops; ++hop) {
        struct stat st { };
        if (lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return current;
            code = errno;
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode))
            return current;
        std::array<char, 4096> buffer {};
        ssize_t n = readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
            code = n < 0 ? errno : ENAMETOOLONG;
            return std::nullopt;
        }
        fs::path link(std::string(buffer.data(), static_cast<std::size_t>(n)));
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    code = ELOOP;
    return std::nullopt;
}

std::string randomHex()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static thread_local std::mt19937_64 fallback { std::random_device {}() };
        value = fallback();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = digits[value & 0xf];
    return out;
}

bool writeAll(int fd, std::string_view content, int& code)
{
    while (!content.empty()) {
        ssize_t n = write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            code = n < 0 ? errno : EIO;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename durable. Some file systems cannot fsync a folder (EINVAL); the
// data is in place all the same there.
bool syncFolder(const fs::path& folder, int& code)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        return false;
    }
    int rc = fsync(fd);
    int error = errno;
    close(fd);
    if (rc != 0 && error != EINVAL) {
        code = error;
        return false;
    }
    return true;
}

bool makeDirectory(const fs::path& dir, std::optional<unsigned> mode)
{
    if (mkdir(dir.c_str(), mode ? static_cast<mode_t>(*mode) : 0777) == 0) {
        // mkdir applied the umask; an explicit mode is set again.
        return !mode || chmod(dir.c_str(), static_cast<mode_t>(*mode)) == 0;
    }
    struct stat st { };
    return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::optional<std::string> readFile(const fs::path& path, std::size_t maxBytes)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st { };
    std::optional<std::string> content;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes) {
        std::string text;
        std::array<char, 16384> buffer {};
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || text.size() + static_cast<std::size_t>(n) > maxBytes)
                break;
            if (n == 0) {
                content = std::move(text);
                break;
            }
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return content;
}

bool writeFileAtomic(const fs::path& path, std::string_view content, std::string* error)
{
    int code = 0;
    auto target = resolveTarget(path, code);
    if (!target)
        return fail(error, code);
    fs::path folder = target->parent_path().empty() ? fs::path(".") : target->parent_path();
    std::string name = target->filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(error, EISDIR);

    mode_t mode = newFileMode;
    struct stat st { };
    // Only the permission bits carry over: never set-id bits onto new content.
    if (stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < tempNameTries && fd < 0; ++attempt) {
        temp = folder / (name + ".tmp." + randomHex());
        fd = open(temp.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_WRONLY, mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return fail(error, errno);
    }
    if (fd < 0)
        return fail(error, EEXIST);

    // open() applied the umask; the file gets exactly the mode asked for.
    bool written = fchmod(fd, mode) == 0;
    if (!written)
        code = errno;
    written = written && writeAll(fd, content, code);
    if (written && fsync(fd) != 0) {
        code = errno;
        written = false;
    }
    if (close(fd) != 0 && written && errno != EINTR) {
        code = errno;
        written = false;
    }
    if (!written || rename(temp.c_str(), target->c_str()) != 0) {
        if (written)
            code = errno;
        unlink(temp.c_str());
        return fail(error, code);
    }
    if (!syncFolder(folder, code))
        return fail(error, code);
    return true;
}

bool createDirectories(const fs::path& dir, std::optional<unsigned> mode)
{
    if (dir.empty())
        return false;
    struct stat st { };
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Walk down from the root, creating each missing folder; an existing one is left as it is.
    fs::path prefix;
    for (const fs::path& part : dir.lexically_normal()) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..")
            continue;
        if (!makeDirectory(prefix, mode))
            return false;
    }
    return true;
}

void removeFile(const fs::path& path)
{
    unlink(path.c_str());
}

} // namespace havrel::settings

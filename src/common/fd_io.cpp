// Descriptor and socket I/O with interrupted calls retried.
#include "common/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace havrel {

UniqueFd open_fd(const char* path, int flags, mode_t mode)
{
    // O_CLOEXEC is added in the same call, so the descriptor cannot leak into a program started by
    // exec between the open and a later fcntl.
    return UniqueFd(retry_interrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

UniqueFd open_fd_at(int folder, const char* name, int flags, mode_t mode)
{
    return UniqueFd(retry_interrupted([&] { return ::openat(folder, name, flags | O_CLOEXEC, mode); }));
}

ssize_t read_some(int fd, void* buffer, std::size_t size)
{
    return retry_interrupted([&] { return ::read(fd, buffer, size); });
}

ssize_t pread_some(int fd, void* buffer, std::size_t size, uint64_t offset)
{
    // pread leaves the descriptor's file position where it was, so this can run beside other reads
    // of the same file.
    return retry_interrupted([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

ssize_t receive_some(int fd, void* buffer, std::size_t size, int flags)
{
    return retry_interrupted([&] { return ::recv(fd, buffer, size, flags); });
}

std::optional<std::string> read_to_end(int fd, std::size_t max_bytes)
{
    std::string text;
    char chunk[64 * 1024];
    // The test allows one chunk past max_bytes: with max_bytes 10 and a 100-byte input, one 64 KiB
    // read returns all 100 bytes, and the caller sees a result longer than 10. A result of exactly
    // max_bytes keeps reading, to tell "exactly" from "more".
    while (text.size() <= max_bytes) {
        ssize_t n = read_some(fd, chunk, sizeof(chunk));
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

namespace {

// Hands the bytes to `transfer` until all are taken; a transfer of nothing counts as EIO.
template<typename Transfer> bool transfer_all(std::string_view bytes, Transfer transfer)
{
    while (!bytes.empty()) {
        // Only the single call is retried on EINTR; after a short count the view shrinks and the
        // loop asks for the rest.
        ssize_t n = retry_interrupted([&] { return transfer(bytes); });
        if (n < 0)
            return false;
        if (n == 0) {
            // A transfer of 0 bytes would otherwise repeat forever; setting errno lets callers
            // report it like any other failure.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool write_all(int fd, std::string_view bytes)
{
    return transfer_all(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool send_all(int fd, std::string_view bytes, int flags)
{
    return transfer_all(bytes,
        [fd, flags](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), flags | MSG_NOSIGNAL); });
}

} // namespace havrel

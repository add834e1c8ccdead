// Descriptor and socket I/O with interrupted calls retried, wrapped once for every caller.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/unique_fd.h"

namespace havrel {

// Calls `call` again while it fails with EINTR, for system calls that report failure
// as -1 with errno set. The result is the first one that is no interruption.
template<typename Call> auto retry_interrupted(Call&& call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// open(2) and openat(2) with O_CLOEXEC always added. Empty on failure, with errno set.
UniqueFd open_fd(const char* path, int flags, mode_t mode = 0);
UniqueFd open_fd_at(int folder, const char* name, int flags, mode_t mode = 0);

// One read(2), pread(2) or recv(2): the byte count, 0 at end-of-file, or -1 with errno
// set (never EINTR). A short count is no error; callers that need a whole range loop.
ssize_t read_some(int fd, void* buffer, std::size_t size);
ssize_t pread_some(int fd, void* buffer, std::size_t size, uint64_t offset);
ssize_t receive_some(int fd, void* buffer, std::size_t size, int flags = 0);

// Reads until end-of-file. None on a read error. Reading stops early once more than
// max_bytes have arrived, so an endless input cannot hold the caller: a result longer
// than max_bytes means "too long".
std::optional<std::string> read_to_end(int fd, std::size_t max_bytes);

// Writes every byte, finishing short and interrupted writes. False on an error, with
// errno set (EIO if the descriptor takes nothing).
bool write_all(int fd, std::string_view bytes);

// Sends every byte on a socket. MSG_NOSIGNAL is always added, so a peer that went
// away is a false return rather than SIGPIPE; `flags` adds others (MSG_DONTWAIT).
// False on an error, with errno set (EIO if the socket takes nothing).
bool send_all(int fd, std::string_view bytes, int flags = 0);

} // namespace havrel

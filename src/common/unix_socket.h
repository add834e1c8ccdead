// Unix stream sockets: the address of a path, the peer's user, and a checked client connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <sys/un.h>

#include "common/result.h"
#include "common/unique_fd.h"

namespace havrel {

// The socket address of `path`; an error (ENAMETOOLONG's text) for an empty path or
// one too long for sun_path.
Result<sockaddr_un> unix_socket_address(std::string_view path);

// The address of a socket at `path` however long the path is: a path too long for
// sun_path is reached through an open descriptor of its folder, as
// "/proc/self/fd/<n>/<name>", which bind and connect resolve like the path itself. The
// descriptor is held here, so the address is good while this lives.
struct UnixPathAddress {
    sockaddr_un address {};
    UniqueFd folder; // empty when the path fits
};
// An error (ENAMETOOLONG's text) when even the short form does not fit, or the folder
// cannot be opened.
Result<UnixPathAddress> unix_path_address(const std::filesystem::path& path);

// True when the process at the other end of a connected Unix socket runs as this
// process's effective user; false when it does not or cannot be asked.
bool peer_is_own_user(int fd);

// Sets both the receive and the send time-out of a socket.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

// Connects to the listener at `path` (of any length), or returns empty. The time-outs are set before
// connecting, as a stopped listener with a full backlog would block connect; a
// listener run by another user (anyone can bind a path in /tmp first) is refused.
UniqueFd connect_own_unix_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout);

} // namespace havrel

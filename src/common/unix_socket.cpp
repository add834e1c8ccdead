// Unix stream sockets: addresses, the peer's user and a checked client connection.
#include "common/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd_io.h"

namespace havrel {

Result<sockaddr_un> unix_socket_address(std::string_view path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte of sun_path free for the terminating zero, which the zeroed address
    // supplies, since only path.size() bytes are copied in.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return make_error(std::strerror(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

Result<UnixPathAddress> unix_path_address(const std::filesystem::path& path)
{
    UnixPathAddress result;
    // A path that fits is used as is and leaves folder empty; any failure of the direct form, an
    // empty path included, falls through to the folder form.
    if (auto direct = unix_socket_address(path.native()); direct.ok()) {
        result.address = direct.value();
        return result;
    }
    const std::filesystem::path folder = path.parent_path();
    const std::filesystem::path name = path.filename();
    // A bare name such as "sock" has no parent, and a path ending in "/" has no file name, so
    // neither can be split.
    if (folder.empty() || name.empty())
        return make_error(std::strerror(ENAMETOOLONG));
    // O_PATH opens the folder only to name it; the descriptor must stay open in result.folder, as
    // the address below names it by number.
    result.folder = open_fd(folder.c_str(), O_PATH | O_DIRECTORY);
    if (!result.folder)
        return make_error(folder.string() + ": " + std::strerror(errno));
    // Only the descriptor number and the name set this length, so a very long name can still fail.
    const std::string reached = "/proc/self/fd/" + std::to_string(result.folder.get()) + "/" + name.string();
    result.address = TRY(unix_socket_address(reached));
    return result;
}

bool peer_is_own_user(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    // A failing query (not a socket, not connected) counts as a different user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout)
{
    timeval value {};
    // Example: 2500 ms gives tv_sec 2 and tv_usec 500000.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

UniqueFd connect_own_unix_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout)
{
    // address stays in scope through connect: in the long form its folder descriptor is what lets
    // the /proc path resolve.
    auto address = unix_path_address(path);
    if (!address.ok())
        return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    set_socket_timeouts(fd.get(), timeout);
    // Not retried: an interrupted connect goes on in the background, and a second
    // call would only report that.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.value().address), sizeof(sockaddr_un)) != 0)
        return {};
    // Checked only after connect, as SO_PEERCRED names the listener once connected; a refused
    // socket is closed as fd leaves scope.
    if (!peer_is_own_user(fd.get()))
        return {};
    return fd;
}

} // namespace havrel

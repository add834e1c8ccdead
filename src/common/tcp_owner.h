// Owners of loopback TCP sockets from the kernel: a sock_diag query, else /proc/net/tcp and tcp6.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace havrel {

// An IPv4 address (bytes in network order) and a port.
struct TcpEndpoint {
    std::array<uint8_t, 4> address {};
    uint16_t port = 0;

    bool operator==(const TcpEndpoint&) const = default;
};

// The kernel's numbers for the states that matter here.
inline constexpr uint8_t tcp_state_time_wait = 0x06;
inline constexpr uint8_t tcp_state_listen = 0x0A;

// One socket of a table: its two ends, its state and its owner (the user id as this
// process's user namespace sees it).
struct TcpSocketRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    uint8_t state = 0;
    uint32_t uid = 0;

    bool operator==(const TcpSocketRow&) const = default;
};

// The rows of a table's text: every row of /proc/net/tcp, and the rows of
// /proc/net/tcp6 whose addresses are IPv4-mapped or the wildcard (a listener on "::"
// may take IPv4 connections too; it reads as 0.0.0.0). Other rows, the heading and
// lines that do not parse are passed over.
std::vector<TcpSocketRow> parse_tcp_table(std::string_view text);

// The owner of the socket whose own end is `local` and whose other end is `remote`;
// with no remote, of the listener that takes connections to `local` (a listener on its
// address or on the wildcard). None when there is no such socket, or the rows
// disagree about its owner. A socket in time-wait has no owner.
std::optional<uint32_t> socket_owner_in(
    std::span<const TcpSocketRow> rows, TcpEndpoint local, std::optional<TcpEndpoint> remote);

// The same asked of the kernel: one sock_diag query for exactly that socket, or, where
// the kernel offers none, the rows of /proc/net/tcp and tcp6.
std::optional<uint32_t> tcp_socket_owner(TcpEndpoint local, std::optional<TcpEndpoint> remote);

// For a connected IPv4 TCP socket, whether the other end belongs to this process's
// effective user; false when it does not or cannot be found out.
// - On the accepting side the peer's own socket carries its owner from the moment it
//   is made.
// - On the connecting side the server's end of the connection does too once it is
//   accepted; kernels before 6.x show it as root's until then, and the listener that
//   holds it decides instead.
bool tcp_peer_is_own_user(int fd);
bool tcp_server_is_own_user(int fd);

} // namespace havrel

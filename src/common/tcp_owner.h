// Owners of loopback TCP sockets from the kernel: a sock_diag query, else /proc/net/tcp and tcp6.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace havrel {

// An address (IPv6 bytes in network order; an IPv4 address IPv4-mapped, ::ffff:a.b.c.d)
// and a port.
struct TcpEndpoint {
    std::array<uint8_t, 16> address {};
    uint16_t port = 0;

    static TcpEndpoint v4(const std::array<uint8_t, 4>& address, uint16_t port);
    static TcpEndpoint v6(const std::array<uint8_t, 16>& address, uint16_t port) { return { address, port }; }
    // An IPv4 address, IPv4-mapped.
    bool is_v4() const;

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

// The rows of a table's text, /proc/net/tcp and /proc/net/tcp6 alike (an IPv4 address
// reads as IPv4-mapped). The heading and lines that do not parse are passed over.
std::vector<TcpSocketRow> parse_tcp_table(std::string_view text);

// The owner of the socket whose own end is `local` and whose other end is `remote`;
// with no remote, of the listener that takes connections to `local`: a listener on its
// address, on the IPv6 wildcard "::" (which may take IPv4 connections too) or, for an
// IPv4 address, on 0.0.0.0. None when there is no such socket, or the rows disagree
// about its owner. A socket in time-wait has no owner.
std::optional<uint32_t> socket_owner_in(
    std::span<const TcpSocketRow> rows, TcpEndpoint local, std::optional<TcpEndpoint> remote);

// The same asked of the kernel: a sock_diag query for exactly that socket (an IPv4 end
// as an IPv4 socket's, then as a dual-stack IPv6 socket's), or, where the kernel offers
// none, the rows of /proc/net/tcp and tcp6.
std::optional<uint32_t> tcp_socket_owner(TcpEndpoint local, std::optional<TcpEndpoint> remote);

// For a connected TCP socket (IPv4 or IPv6), whether the other end belongs to this
// process's effective user; false when it does not or cannot be found out.
// - On the accepting side the peer's own socket carries its owner from the moment it
//   is made.
// - On the connecting side the server's end of the connection does too once it is
//   accepted; kernels before 6.x show it as root's until then, and the listener that
//   holds it decides instead.
bool tcp_peer_is_own_user(int fd);
bool tcp_server_is_own_user(int fd);

} // namespace havrel

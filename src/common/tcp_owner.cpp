// Owners of loopback TCP sockets from the kernel: a sock_diag query, else /proc/net/tcp and tcp6.
#include "common/tcp_owner.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace havrel {

namespace {

// A table lists every socket of the network namespace; this bounds a read of one.
constexpr std::size_t max_table_bytes = std::size_t(256) << 20;
constexpr std::array<uint8_t, 16> any_v6 {};
constexpr std::array<uint8_t, 16> any_v4 { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0 };

template<typename T> bool parse_number(std::string_view text, T& value, int base)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints an address as 32-bit words, each as the number its bytes form in
// memory; read back the same way, the bytes come out in their order on the wire.
bool parse_address(std::string_view hex, uint8_t* bytes)
{
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        uint32_t value = 0;
        if (!parse_number(hex.substr(word * 8, 8), value, 16))
            return false;
        std::memcpy(bytes + word * 4, &value, sizeof value);
    }
    return true;
}

std::optional<TcpEndpoint> parse_endpoint(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view address = text.substr(0, colon);
    uint16_t port = 0;
    if (!parse_number(text.substr(colon + 1), port, 16))
        return std::nullopt;
    if (address.size() == 8) {
        std::array<uint8_t, 4> v4 {};
        if (!parse_address(address, v4.data()))
            return std::nullopt;
        return TcpEndpoint::v4(v4, port);
    }
    std::array<uint8_t, 16> v6 {};
    if (address.size() != 32 || !parse_address(address, v6.data()))
        return std::nullopt;
    return TcpEndpoint::v6(v6, port);
}

bool connected(const TcpSocketRow& row)
{
    // A socket in time-wait has no owner left; a listener is no end of a connection.
    return row.state != tcp_state_time_wait && row.state != tcp_state_listen;
}

std::optional<std::vector<TcpSocketRow>> read_table(const char* path)
{
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd)
        return std::nullopt;
    auto text = read_to_end(fd.get(), max_table_bytes);
    if (!text || text->size() > max_table_bytes)
        return std::nullopt;
    return parse_tcp_table(*text);
}

struct Ends {
    TcpEndpoint local;
    TcpEndpoint remote;
};

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::array<uint8_t, 4> bytes {};
        std::memcpy(bytes.data(), &in.sin_addr.s_addr, 4);
        return TcpEndpoint::v4(bytes, ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::array<uint8_t, 16> bytes {};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return TcpEndpoint::v6(bytes, ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

std::optional<Ends> ends_of(int fd)
{
    sockaddr_storage local {};
    sockaddr_storage remote {};
    socklen_t local_size = sizeof local;
    socklen_t remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
        return std::nullopt;
    auto local_end = endpoint_of(local);
    auto remote_end = endpoint_of(remote);
    if (!local_end || !remote_end)
        return std::nullopt;
    return Ends { *local_end, *remote_end };
}

// Set once the kernel has answered a query with a socket: from then on "no such
// socket" is believed, where before it may mean that the kernel has no TCP diagnostics.
std::atomic<bool> g_diag_answered { false };

struct DiagAnswer {
    enum class Kind : uint8_t {
        Owner,
        NoSocket,
        NotAsked, // the kernel could not be asked: the caller reads the tables instead
    };
    Kind kind = Kind::NotAsked;
    uint32_t uid = 0;
};

// One sock_diag query for exactly one socket of the family (AF_INET takes IPv4 ends).
DiagAnswer diag_owner(int family, TcpEndpoint local, std::optional<TcpEndpoint> remote)
{
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink)
        return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // An IPv4 socket's addresses are the last four bytes of their mapped form.
    const std::size_t from = family == AF_INET ? 12 : 0;
    const std::size_t size = 16 - from;
    // The socket's own end is the "source" of the query; a listener has no other end.
    message.request.id.idiag_sport = htons(local.port);
    std::memcpy(&message.request.id.idiag_src[0], local.address.data() + from, size);
    if (remote) {
        message.request.id.idiag_dport = htons(remote->port);
        std::memcpy(&message.request.id.idiag_dst[0], remote->address.data() + from, size);
    }
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof message))
        return {};
    // The kernel answers while it takes the request, so the answer is already there.
    alignas(nlmsghdr) char answer[8192];
    ssize_t received = receive_some(netlink.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return {};
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(received)))
        return {};
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        g_diag_answered = true;
        return { DiagAnswer::Kind::Owner, static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid };
    }
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT && g_diag_answered)
            return { DiagAnswer::Kind::NoSocket, 0 };
    }
    return {};
}

} // namespace

TcpEndpoint TcpEndpoint::v4(const std::array<uint8_t, 4>& address, uint16_t port)
{
    TcpEndpoint endpoint { any_v4, port };
    std::copy(address.begin(), address.end(), endpoint.address.begin() + 12);
    return endpoint;
}

bool TcpEndpoint::is_v4() const
{
    return std::equal(address.begin(), address.begin() + 12, any_v4.begin());
}

std::vector<TcpSocketRow> parse_tcp_table(std::string_view text)
{
    std::vector<TcpSocketRow> rows;
    while (!text.empty()) {
        auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        std::array<std::string_view, 8> fields;
        std::size_t count = 0;
        for (std::size_t at = 0; count < fields.size();) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos)
                break;
            auto end = std::min(line.find(' ', at), line.size());
            fields[count++] = line.substr(at, end - at);
            at = end;
        }
        if (count < fields.size() || !fields[0].ends_with(':'))
            continue;
        auto local = parse_endpoint(fields[1]);
        auto remote = parse_endpoint(fields[2]);
        TcpSocketRow row;
        if (!local || !remote || !parse_number(fields[3], row.state, 16) || !parse_number(fields[7], row.uid, 10))
            continue;
        row.local = *local;
        row.remote = *remote;
        rows.push_back(row);
    }
    return rows;
}

std::optional<uint32_t> socket_owner_in(
    std::span<const TcpSocketRow> rows, TcpEndpoint local, std::optional<TcpEndpoint> remote)
{
    std::optional<uint32_t> owner;
    for (const TcpSocketRow& row : rows) {
        bool match = remote ? connected(row) && row.local == local && row.remote == *remote
                            : row.state == tcp_state_listen && row.local.port == local.port
                && (row.local.address == local.address || row.local.address == any_v6
                    || (local.is_v4() && row.local.address == any_v4));
        if (!match)
            continue;
        if (owner && *owner != row.uid)
            return std::nullopt;
        owner = row.uid;
    }
    return owner;
}

std::optional<uint32_t> tcp_socket_owner(TcpEndpoint local, std::optional<TcpEndpoint> remote)
{
    // An IPv4 end is an IPv4 socket's, or a dual-stack IPv6 socket's.
    DiagAnswer asked = diag_owner(local.is_v4() ? AF_INET : AF_INET6, local, remote);
    if (asked.kind == DiagAnswer::Kind::NoSocket && local.is_v4())
        asked = diag_owner(AF_INET6, local, remote);
    if (asked.kind == DiagAnswer::Kind::Owner)
        return asked.uid;
    if (asked.kind == DiagAnswer::Kind::NoSocket)
        return std::nullopt;
    auto rows = read_table("/proc/net/tcp");
    auto owner = rows ? socket_owner_in(*rows, local, remote) : std::nullopt;
    if (owner && remote)
        return owner;
    // An IPv6 socket, an IPv4 client on an IPv6 socket, or a listener on "::", is in the other table.
    auto rows6 = read_table("/proc/net/tcp6");
    if (rows && rows6)
        rows->insert(rows->end(), rows6->begin(), rows6->end());
    else if (rows6)
        rows = std::move(rows6);
    return rows ? socket_owner_in(*rows, local, remote) : std::nullopt;
}

bool tcp_peer_is_own_user(int fd)
{
    auto ends = ends_of(fd);
    return ends && tcp_socket_owner(ends->remote, ends->local) == ::geteuid();
}

bool tcp_server_is_own_user(int fd)
{
    auto ends = ends_of(fd);
    if (!ends)
        return false;
    const uid_t user = ::geteuid();
    auto server_end = tcp_socket_owner(ends->remote, ends->local);
    if (server_end == user && user != 0)
        return true;
    if (server_end && *server_end != 0 && *server_end != user)
        return false;
    // Not accepted yet on a kernel that shows such an end as root's (or root asks).
    return tcp_socket_owner(ends->remote, std::nullopt) == user;
}

} // namespace havrel

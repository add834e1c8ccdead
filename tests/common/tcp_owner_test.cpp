// Tests of finding a TCP socket's owner: the kernel's table text, lookups in it, live sockets of two users.
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/tcp_owner.h"
#include "support/foreign_socket.h"
#include "support/raw_http.h"

namespace havrel {
namespace {

using namespace havrel::testing;

// Addresses are given as their bytes in written order, which is how TcpEndpoint::v4 and v6 take
// them.
constexpr std::array<uint8_t, 4> loopback { 127, 0, 0, 1 };
constexpr std::array<uint8_t, 4> anywhere { 0, 0, 0, 0 };
// IPv6 loopback, ::1: fifteen zero bytes, then 1.
constexpr std::array<uint8_t, 16> loopback6 { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };

// As the kernel prints them (addresses as little-endian words), tcp and tcp6 one after
// the other, with a line that does not parse.
constexpr std::string_view table_text
    = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:4834 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:4834 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 20 4 30 10\n"
      "   2: 0100007F:A1B2 0100007F:4834 01 00000000:00000000 00:00000000 00000000  1001        0 13 1 0 20 4 30 10\n"
      "   3: 0100007F:C000 0100007F:4834 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3 0\n"
      "   4: garbage\n"
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1002        0 21 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:B000 01 00000000:00000000 "
      "00:00000000 00000000  1003        0 22 1 0 20 4 30 10 -1\n"
      "   2: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1004        0 23 1 0 100 0 0 10 0\n";

// parse_tcp_table reads both tables, one after the other, into a single list. The header lines and
// the garbage line are dropped, and each row keeps its local and remote endpoint, state and uid.
TEST(TcpOwner, TheKernelsTableReadsAsRows)
{
    // A short wrapper so each expected row fits on one line.
    const auto v4 = [](const std::array<uint8_t, 4>& address, uint16_t port) { return TcpEndpoint::v4(address, port); };
    // Rows come out in table order, one per line that parses: the four tcp rows, then the three
    // tcp6 rows.
    const std::vector<TcpSocketRow> expected = {
        { v4(loopback, 18484), v4(anywhere, 0), tcp_state_listen, 1000 },
        { v4(loopback, 18484), v4(loopback, 0xA1B2), 1, 1000 },
        { v4(loopback, 0xA1B2), v4(loopback, 18484), 1, 1001 },
        { v4(loopback, 0xC000), v4(loopback, 18484), tcp_state_time_wait, 0 },
        // tcp6: the wildcard, an IPv4-mapped address (which reads as the IPv4 one), "::1".
        { TcpEndpoint::v6({}, 8080), TcpEndpoint::v6({}, 0), tcp_state_listen, 1002 },
        { v4(loopback, 8080), v4(loopback, 0xB000), 1, 1003 },
        { TcpEndpoint::v6(loopback6, 8081), TcpEndpoint::v6({}, 0), tcp_state_listen, 1004 },
    };
    EXPECT_EQ(parse_tcp_table(table_text), expected);
}

TEST(TcpOwner, OwnersFoundInTheTable)
{
    // The seven rows that parse_tcp_table is shown to return in the test above.
    const auto rows = parse_tcp_table(table_text);
    const auto loop = [](uint16_t port) { return TcpEndpoint::v4(loopback, port); };
    const auto loop6 = [](uint16_t port) { return TcpEndpoint::v6(loopback6, port); };
    struct Case {
        const char* name;
        TcpEndpoint local;
        // An empty remote asks for a listener on local; with a remote given, the lookup asks for
        // the connection with exactly those two ends.
        std::optional<TcpEndpoint> remote;
        std::optional<uint32_t> owner;
    };
    const Case cases[] = {
        { "the client's end of a connection", loop(0xA1B2), loop(18484), 1001 },
        { "the server's end of the same connection", loop(18484), loop(0xA1B2), 1000 },
        { "a listener on the address", loop(18484), std::nullopt, 1000 },
        { "a listener on the wildcard", loop(8080), std::nullopt, 1002 },
        { "an IPv4 client of an IPv6 socket", loop(8080), loop(0xB000), 1003 },
        { "a socket in time-wait has no owner", loop(0xC000), loop(18484), std::nullopt },
        { "no such connection", loop(0xA1B3), loop(18484), std::nullopt },
        { "no such listener", loop(9), std::nullopt, std::nullopt },
        { "a listener on IPv6 loopback alone takes no IPv4 connection", loop(8081), std::nullopt, std::nullopt },
        { "a listener on IPv6 loopback", loop6(8081), std::nullopt, 1004 },
        { "the IPv6 wildcard takes IPv6 loopback", loop6(8080), std::nullopt, 1002 },
        { "the IPv4 wildcard takes no IPv6 connection", loop6(18484), std::nullopt, std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(socket_owner_in(rows, c.local, c.remote), c.owner) << c.name;

    // Two rows for one socket that disagree leave its owner unknown.
    auto doubled = rows;
    doubled.push_back(rows[0]);
    doubled.back().uid = 1005;
    EXPECT_EQ(socket_owner_in(doubled, loop(18484), std::nullopt), std::nullopt);
}

// A listener on 127.0.0.1 (with AF_INET6, [::1]) and a port of its own, made from `fd`
// (a new socket when empty).
UniqueFd loopback_listener(UniqueFd fd = {}, int family = AF_INET)
{
    // An empty fd means a fresh socket of the requested family. A socket passed in, such as one
    // made as another user, is bound as it is.
    if (!fd)
        fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at zero so the kernel picks a free one; port_of reads it back.
    sockaddr_storage address {};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        size = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof in;
    }
    // Any failure returns an empty UniqueFd, which every caller tests with ASSERT_TRUE.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

// Returns the port the kernel assigned to fd, converted from network byte order, for an IPv4 or an
// IPv6 socket alike.
uint16_t port_of(int fd)
{
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// IPv4 and IPv6 loopback alike.
class TcpOwnerLive : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        // Making a trial IPv6 loopback listener shows whether the host has ::1; the trial socket
        // is dropped at once.
        if (GetParam() == AF_INET6 && !loopback_listener({}, AF_INET6))
            GTEST_SKIP() << "no IPv6 loopback here";
    }
    int family() const { return GetParam(); }
};

// Runs each live test once for each family, named IPv4 and IPv6 in the output.
INSTANTIATE_TEST_SUITE_P(Families, TcpOwnerLive, ::testing::Values(AF_INET, AF_INET6),
    [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(TcpOwnerLive, TheLiveTableNamesThisUsersListener)
{
    UniqueFd listener = loopback_listener({}, family());
    ASSERT_TRUE(listener);
    // The table is picked to match the socket's family, because each family's sockets are listed
    // in their own table.
    const char* table = family() == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    // Reads the whole table, up to 64 MiB (64 << 20 bytes).
    auto text = read_to_end(open_fd(table, O_RDONLY).get(), std::size_t(64) << 20);
    ASSERT_TRUE(text);
    const TcpEndpoint local = family() == AF_INET ? TcpEndpoint::v4(loopback, port_of(listener.get()))
                                                  : TcpEndpoint::v6(loopback6, port_of(listener.get()));
    // The listener's row has the loopback address and its assigned port as its local end, and its
    // uid must be this process's effective user id.
    EXPECT_EQ(socket_owner_in(parse_tcp_table(*text), local, std::nullopt), ::geteuid());
}

TEST_P(TcpOwnerLive, BothEndsOfThisUsersConnectionAreItsOwn)
{
    UniqueFd listener = loopback_listener({}, family());
    ASSERT_TRUE(listener);
    UniqueFd client = connect_loopback(port_of(listener.get()), {}, family());
    ASSERT_TRUE(client);
    // The server end is looked up while the connection still waits in the listener's queue, not
    // yet accepted.
    EXPECT_TRUE(tcp_server_is_own_user(client.get())) << "before the server accepts";
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(tcp_peer_is_own_user(accepted.get()));
    EXPECT_TRUE(tcp_server_is_own_user(client.get())) << "once accepted";
}

TEST_P(TcpOwnerLive, AnotherUsersEndIsNotOwn)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    // Another user's client of this user's listener.
    UniqueFd listener = loopback_listener({}, family());
    ASSERT_TRUE(listener);
    UniqueFd foreign_client
        = connect_loopback(port_of(listener.get()), tcp_socket_of_user(other_user, family()), family());
    ASSERT_TRUE(foreign_client);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(tcp_peer_is_own_user(accepted.get()));

    // This user's client of another user's listener, before and after it is accepted.
    UniqueFd foreign_listener = loopback_listener(tcp_socket_of_user(other_user, family()), family());
    ASSERT_TRUE(foreign_listener);
    UniqueFd client = connect_loopback(port_of(foreign_listener.get()), {}, family());
    ASSERT_TRUE(client);
    // Before and after accept alike, the server end belongs to other_user, so neither check
    // passes.
    EXPECT_FALSE(tcp_server_is_own_user(client.get()));
    UniqueFd taken(::accept4(foreign_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    EXPECT_FALSE(tcp_server_is_own_user(client.get()));
}

TEST(TcpOwner, ADualStackClientOfAnIpv4ListenerIsFound)
{
    // An IPv6 socket that reaches 127.0.0.1 through its IPv4-mapped address.
    UniqueFd listener = loopback_listener();
    ASSERT_TRUE(listener);
    // This IPv6 client reaches an IPv4 listener. The lookups must match the client's IPv4-mapped
    // address to the listener's IPv4 one, or neither end would be found.
    UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port_of(listener.get()));
    // inet_pton returns 1 only when it has parsed a valid address.
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(tcp_peer_is_own_user(accepted.get()));
    EXPECT_TRUE(tcp_server_is_own_user(client.get()));
}

} // namespace
} // namespace havrel

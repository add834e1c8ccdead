// Descriptor and socket I/O: whole transfers through interruptions, bounds, closed peers and the checked connect.
#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/unix_socket.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe; resetting write closes it, and the reader then sees end of file.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// If pipe2 fails, the EXPECT records it and both UniqueFd hold -1.
Pipe make_pipe()
{
    int fds[2] = { -1, -1 };
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

std::pair<UniqueFd, UniqueFd> make_socket_pair()
{
    int fds[2] = { -1, -1 };
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

// Repeats 23 letters: i = 0 and i = 23 both give 'a'. 23 does not divide the power-of-two buffer
// sizes, so misordered or lost chunks change the text.
std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// Does nothing; it exists only so that SIGUSR1 interrupts blocking calls instead of ending the
// process.
void on_signal(int)
{
}

// Installs a SIGUSR1 handler without SA_RESTART while it lives, so that blocking
// calls interrupted by the signal fail with EINTR.
class InterruptingSignal {
public:
    // sa_flags stays zero, so SA_RESTART is not set.
    InterruptingSignal()
    {
        struct sigaction action { };
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &m_saved);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_saved, nullptr); }

private:
    struct sigaction m_saved { };
};

// Sends SIGUSR1 to one thread every millisecond until it goes away.
class Interrupter {
public:
    // The loop reads m_stop on each pass; the destructor sets it and joins, so no signal is sent
    // after the object is gone.
    explicit Interrupter(pthread_t target)
    {
        m_thread = std::thread([this, target] {
            while (!m_stop) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Interrupter()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

TEST(FdIo, WholeTransfersSurviveInterruptionsAndShortWrites)
{
    // Far more than a pipe or socket buffer holds, so every call blocks and is
    // interrupted part-way at least once.
    const std::string payload = pattern(4 << 20);
    InterruptingSignal interrupting;
    {
        Pipe pipe = make_pipe();
        std::thread writer([&] {
            Interrupter interrupter(::pthread_self());
            EXPECT_TRUE(write_all(pipe.write.get(), payload));
            pipe.write.reset();
        });
        std::optional<std::string> read;
        {
            Interrupter interrupter(::pthread_self());
            read = read_to_end(pipe.read.get(), payload.size());
        }
        writer.join();
        ASSERT_TRUE(read.has_value()) << "an interrupted read is retried, not reported";
        EXPECT_TRUE(*read == payload) << "write_all and read_to_end move every byte in order";
    }
    {
        auto [sender, receiver] = make_socket_pair();
        // sender is captured through an init-capture because a structured binding cannot be named
        // in a lambda capture list in C++17.
        std::thread writer([&, &sender = sender] {
            Interrupter interrupter(::pthread_self());
            EXPECT_TRUE(send_all(sender.get(), payload));
            sender.reset();
        });
        std::string received;
        char chunk[65536];
        // Loops until receive_some() returns 0, meaning the peer closed, or a negative value on
        // error.
        for (ssize_t n; (n = receive_some(receiver.get(), chunk, sizeof chunk)) > 0;)
            received.append(chunk, static_cast<std::size_t>(n));
        writer.join();
        EXPECT_TRUE(received == payload) << "send_all sends every byte of a large message";
    }
}

TEST(FdIo, ReadToEndStopsPastTheBound)
{
    Pipe pipe = make_pipe();
    ASSERT_TRUE(write_all(pipe.write.get(), pattern(200)));
    // The writer stays open: the reader must not wait for an end that never comes.
    auto read = read_to_end(pipe.read.get(), 100);
    ASSERT_TRUE(read.has_value());
    EXPECT_GT(read->size(), 100u) << "a result past the bound means too long";

    pipe.write.reset();
    Pipe empty = make_pipe();
    empty.write.reset();
    // A closed, empty pipe gives an empty string, while a bad descriptor gives nullopt, so callers
    // can tell the two apart.
    EXPECT_EQ(read_to_end(empty.read.get(), 100), std::string());
    EXPECT_EQ(read_to_end(-1, 100), std::nullopt) << "a read error is no empty input";
}

TEST(FdIo, SendToAClosedPeerFailsWithoutSignal)
{
    auto [sender, receiver] = make_socket_pair();
    receiver.reset();
    // With SIGPIPE at its default action, a send without MSG_NOSIGNAL would end the test program.
    EXPECT_FALSE(send_all(sender.get(), "answer"));
    EXPECT_EQ(errno, EPIPE);

    Pipe pipe = make_pipe();
    pipe.read.reset();
    // write() has no MSG_NOSIGNAL, so SIGPIPE is ignored here and restored afterwards; this lets
    // the EPIPE failure be seen.
    struct sigaction ignore {
    }, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    EXPECT_FALSE(write_all(pipe.write.get(), "line")) << "a failed write is reported";
    EXPECT_EQ(errno, EPIPE);
    ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(FdIo, OpenAddsCloseOnExec)
{
    testing::TempDir dir;
    auto path = dir.path() / "file";
    UniqueFd fd = open_fd(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) << "no descriptor leaks into spawned programs";
    UniqueFd folder = open_fd(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    UniqueFd at = open_fd_at(folder.get(), "file", O_RDONLY);
    ASSERT_TRUE(at);
    EXPECT_TRUE(::fcntl(at.get(), F_GETFD) & FD_CLOEXEC);

    // errno is cleared first so the check sees the value left by this open and not an earlier one.
    errno = 0;
    EXPECT_FALSE(open_fd((dir.path() / "missing").c_str(), O_RDONLY));
    EXPECT_EQ(errno, ENOENT) << "the caller reports the open's own error";
}

TEST(UnixSocket, ConnectsOnlyToAListenerThatIsThere)
{
    testing::TempDir dir;
    auto path = dir.path() / "agent.sock";
    EXPECT_FALSE(connect_own_unix_socket(path, 1s)) << "no listener, no connection";

    auto address = unix_socket_address(path.native());
    ASSERT_TRUE(address.ok());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    UniqueFd client = connect_own_unix_socket(path, 1s);
    ASSERT_TRUE(client);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(peer_is_own_user(accepted.get()));
    EXPECT_FALSE(peer_is_own_user(-1)) << "a peer that cannot be asked is no peer of ours";

    ASSERT_TRUE(send_all(client.get(), "ping"));
    client.reset();
    EXPECT_EQ(read_to_end(accepted.get(), 100), "ping");

    // A path as long as sun_path leaves no room for the terminating NUL.
    auto too_long = unix_socket_address(std::string(sizeof(sockaddr_un {}.sun_path), 'x'));
    EXPECT_FALSE(too_long.ok()) << "a path that would be cut short is refused, not truncated";
    EXPECT_FALSE(unix_socket_address("").ok());
    EXPECT_FALSE(connect_own_unix_socket(dir.path() / std::string(120, 'x'), 1s));
}

// A socket in a folder whose path is longer than sun_path holds (a long home folder, where the
// agent's socket lies without XDG_RUNTIME_DIR) is bound and reached through the folder.
TEST(UnixSocket, PathsLongerThanTheAddressHoldsAreReachedThroughTheirFolder)
{
    testing::TempDir dir;
    // Two 60-character components alone go past the 108-byte sun_path used on Linux, which the
    // ASSERT below checks.
    const auto folder = dir.path() / std::string(60, 'h') / std::string(60, 'o') / ".havrel" / "run";
    std::filesystem::create_directories(folder);
    const auto path = folder / "island.sock";
    ASSERT_GE(path.native().size(), sizeof(sockaddr_un {}.sun_path));
    ASSERT_FALSE(unix_socket_address(path.native()).ok());

    // The address keeps a descriptor to the socket's folder open, and the binding and connection
    // go through that folder.
    auto address = unix_path_address(path);
    ASSERT_TRUE(address.ok()) << address.error();
    EXPECT_TRUE(address.value().folder) << "the folder stays open while the address is used";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value().address), sizeof(sockaddr_un)), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_TRUE(std::filesystem::is_socket(path)) << "the socket lies at the long path itself";

    UniqueFd client = connect_own_unix_socket(path, 1s);
    ASSERT_TRUE(client);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);

    auto short_address = unix_path_address(dir.path() / "short.sock");
    ASSERT_TRUE(short_address.ok());
    EXPECT_FALSE(short_address.value().folder) << "a path that fits is used as it is";
    // A final name of 120 characters does not fit even when reached through its folder.
    EXPECT_FALSE(unix_path_address(folder / std::string(120, 'x')).ok()) << "a name too long by itself";
}

} // namespace
} // namespace havrel

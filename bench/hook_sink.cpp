// Server of the hook latency bench: the real hook socket server, its queue drained as the agent would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "intake/socket_server.h"
#include "session/island_event.h"

namespace havrel {
namespace {

struct SinkOptions {
    std::string socket_path = default_island_socket_path().string();
    std::optional<std::string> expect_file;
    std::size_t expect_count = 0;
};

std::optional<SinkOptions> parse_options(int argc, char** argv)
{
    SinkOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        if (arg == "--socket")
            options.socket_path = argv[++i];
        else if (arg == "--expect")
            options.expect_file = argv[++i];
        else if (arg == "--count")
            options.expect_count = std::strtoull(argv[++i], nullptr, 10);
        else
            return std::nullopt;
    }
    return options;
}

// A socket at the path that accepts a connection belongs to a running agent (or
// another bench); it is left alone.
bool someone_listens(const std::string& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

std::optional<IslandEvent> read_expected_event(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "hook_sink: cannot read %s\n", file.c_str());
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto event = parse_island_event(bytes);
    if (!event.ok()) {
        std::fprintf(stderr, "hook_sink: %s is no event: %s\n", file.c_str(), event.error().c_str());
        return std::nullopt;
    }
    IslandEvent expected = event.release_value();
    normalize_island_event_ids(expected);
    return expected;
}

struct Tally {
    std::size_t received = 0;
    std::size_t differing = 0;
};

// The same event as the expected one. The ancestors and their start times are the sending
// process's own (each command of the bench is started anew, the expected message was
// printed by yet another process): they must be there, a start for each ancestor, when the
// expected event has them, and are not compared.
bool same_event(const IslandEvent& received, const IslandEvent& wanted)
{
    IslandEvent event = received;
    IslandEvent expected = wanted;
    const bool want_ancestors = expected.terminal && !expected.terminal->ancestors.empty();
    const bool has_ancestors = event.terminal && !event.terminal->ancestors.empty()
        && event.terminal->ancestor_starts.size() == event.terminal->ancestors.size();
    if (want_ancestors != has_ancestors)
        return false;
    for (IslandEvent* e : { &event, &expected }) {
        if (!e->terminal)
            continue;
        e->terminal->ancestors.clear();
        e->terminal->ancestor_starts.clear();
    }
    return event == expected;
}

void drain(StatusEventQueue& queue, const std::optional<IslandEvent>& expected, Tally& tally)
{
    for (auto& event : queue.drain()) {
        ++tally.received;
        if (expected && !same_event(event, *expected)) {
            if (tally.differing++ == 0)
                std::fprintf(stderr, "hook_sink: an event differs from the expected one:\n  %s\n  %s (expected)\n",
                    encode_island_event(event).c_str(), encode_island_event(*expected).c_str());
        }
    }
}

int run(int argc, char** argv)
{
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs("usage: hook_sink [--socket PATH] [--expect MESSAGE_FILE] [--count EVENTS]\n", stderr);
        return 2;
    }
    std::optional<IslandEvent> expected;
    if (options->expect_file) {
        expected = read_expected_event(*options->expect_file);
        if (!expected)
            return 2;
    }
    if (someone_listens(options->socket_path)) {
        std::fprintf(stderr, "hook_sink: something already listens at %s (a running agent?); stop it first\n",
            options->socket_path.c_str());
        return 3;
    }

    // Blocked before any thread starts, so every server thread inherits the mask
    // and the signals reach only the sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto queue = std::make_shared<StatusEventQueue>();
    auto approvals = std::make_shared<PendingApprovals>();
    SocketServerOptions server_options;
    server_options.socket_path = options->socket_path;
    if (!start_socket_server(StatusEventSender(queue), approvals, server_options).ok())
        return 3;
    struct stat ours { };
    if (::lstat(options->socket_path.c_str(), &ours) != 0) {
        std::fprintf(stderr, "hook_sink: %s vanished after bind\n", options->socket_path.c_str());
        return 3;
    }
    std::printf("socket: %s\n", options->socket_path.c_str());
    std::puts("ready");
    std::fflush(stdout);

    // Polls the queue every millisecond, about as often as a busy agent looks at it.
    Tally tally;
    const timespec poll_interval { 0, 1'000'000 };
    for (;;) {
        drain(*queue, expected, tally);
        if (sigtimedwait(&stop_signals, nullptr, &poll_interval) > 0)
            break;
    }
    // Events of the last runs may still be on their way through connection threads.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (tally.received < options->expect_count && std::chrono::steady_clock::now() < give_up) {
        drain(*queue, expected, tally);
        ::nanosleep(&poll_interval, nullptr);
    }
    drain(*queue, expected, tally);

    // Only the socket this process bound is removed, never one a later agent made.
    struct stat now { };
    if (::lstat(options->socket_path.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
        ::unlink(options->socket_path.c_str());

    std::printf("events received: %zu", tally.received);
    if (options->expect_count)
        std::printf(" of %zu", options->expect_count);
    if (expected)
        std::printf(", %zu differ from the expected one", tally.differing);
    std::printf("\n");
    bool complete = tally.received >= options->expect_count && tally.differing == 0;
    return complete ? 0 : 1;
}

} // namespace
} // namespace havrel

int main(int argc, char** argv)
{
    int status = havrel::run(argc, argv);
    std::fflush(stdout);
    // The accept thread is still blocked in accept; end without unwinding around it.
    std::_Exit(status);
}

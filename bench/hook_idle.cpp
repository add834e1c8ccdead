// Hook socket under idle connections: threads, memory and how soon a new event and a held request are taken.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "intake/socket_server.h"
#include "session/island_event.h"

namespace havrel {
namespace {

using Clock = std::chrono::steady_clock;

// Defaults of 3000 idle connections and 50 measured rounds, changed by --idle and --rounds in
// main.
struct Options {
    std::size_t idle = 3000;
    std::size_t rounds = 50;
};

// A path too long for sun_path is cut to its size less one, so the last byte stays zero from the
// value-initialised address. Returns an empty UniqueFd when the socket or the connect fails, which
// callers test with !fd.
UniqueFd connect_to(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return {};
    return fd;
}

// Counts the entries of /proc/self/task, one per thread of this process, so the server's threads
// are included.
std::size_t thread_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Reads the number after the 6-character "VmRSS:" prefix; strtol skips the spaces before it.
// Returns -1 if no such line is found.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Waits until the queue holds `count` events more than `seen`; false after 30 s.
bool wait_for_events(StatusEventQueue& queue, std::size_t& seen, std::size_t count)
{
    // The deadline is checked only after a drain, so events that have already arrived still count.
    // The events drained are dropped. If more than `count` arrive together, all of them are added
    // to `seen`.
    auto give_up = Clock::now() + std::chrono::seconds(30);
    std::size_t got = 0;
    while (got < count) {
        got += queue.drain().size();
        if (Clock::now() > give_up)
            return false;
        if (got < count)
            std::this_thread::yield();
    }
    seen += got;
    return true;
}

// Waits up to 30 s for the answer to become readable. A recv of 0 bytes (the peer closed) counts
// as no answer.
bool read_answer(int fd)
{
    pollfd entry { fd, POLLIN, 0 };
    if (::poll(&entry, 1, 30000) != 1)
        return false;
    char buffer[64];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

// Takes the values by copy, so sorting leaves the caller's vector alone. The index is floor(p *
// n), capped at n - 1. With 50 values, p = 0.9 gives index 45, and p = 1.0 gives 50, capped to 49,
// the worst.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// SIGPIPE is ignored, so a send to a closed peer fails instead of ending the process. The soft
// descriptor limit is raised to the hard one so that thousands of idle connections fit.
int run(const Options& options)
{
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    // mkdtemp fills in the XXXXXX in place, so `folder` then names the directory that rmdir
    // removes at the end.
    char folder[] = "/tmp/hook-idle-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string path = std::string(folder) + "/island.sock";
    auto queue = std::make_shared<StatusEventQueue>();
    auto approvals = std::make_shared<PendingApprovals>();
    SocketServerOptions server_options;
    server_options.socket_path = path;
    server_options.receive_timeout = std::chrono::minutes(5);
    if (!start_socket_server(StatusEventSender(queue), approvals, server_options).ok())
        return 2;

    // Taken after the server started, so these baselines already include its threads and memory.
    const std::size_t threads_before = thread_count();
    const long rss_before = resident_kib();
    std::vector<UniqueFd> idle;
    idle.reserve(options.idle);
    auto opening = Clock::now();
    // Stops at the first failed connect and keeps those already open; the report uses idle.size(),
    // not options.idle.
    for (std::size_t i = 0; i < options.idle; ++i) {
        UniqueFd fd = connect_to(path);
        if (!fd) {
            std::fprintf(stderr, "hook_idle: connection %zu failed: %s\n", i, std::strerror(errno));
            break;
        }
        idle.push_back(std::move(fd));
    }
    const double open_ms = millis(Clock::now() - opening);
    // The server takes the backlog at its own pace; the figures are taken once it had a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t threads_idle = thread_count();
    const long rss_idle = resident_kib();
    std::size_t threads_peak = threads_idle;

    std::vector<double> event_ms;
    std::vector<double> answer_ms;
    std::size_t seen = 0;
    for (std::size_t round = 0; round < options.rounds; ++round) {
        // The id differs in every round, so the decision below goes to this round's held request.
        const std::string id = "toolu_bench_" + std::to_string(round);
        auto start = Clock::now();
        // Two fresh connections: `request` sends an approval wait with the round's tool_use_id and
        // stays open for the answer, and `status` sends a plain event. Both land in the queue,
        // which is why the wait is for 2. A failed send is not checked and shows up as the 30 s
        // timeout.
        UniqueFd request = connect_to(path);
        UniqueFd status = connect_to(path);
        std::string held = R"({"session_id":"b","status":"waiting_for_approval","tool_use_id":")" + id + R"("})";
        std::string event = R"({"session_id":"b","status":"processing"})";
        (void)!::send(request.get(), held.data(), held.size(), MSG_NOSIGNAL);
        (void)!::send(status.get(), event.data(), event.size(), MSG_NOSIGNAL);
        if (!wait_for_events(*queue, seen, 2)) {
            std::fprintf(stderr, "hook_idle: events of round %zu never arrived\n", round);
            return 1;
        }
        // Timed from before the connects, so the figure covers connecting, sending and the
        // server's intake.
        event_ms.push_back(millis(Clock::now() - start));
        reply_permission_decision(*approvals, id, PermissionDecision::Allow);
        if (!read_answer(request.get())) {
            std::fprintf(stderr, "hook_idle: request of round %zu got no answer\n", round);
            return 1;
        }
        answer_ms.push_back(millis(Clock::now() - start));
        // Threads are sampled once per round, after the answer.
        threads_peak = std::max(threads_peak, thread_count());
    }

    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("idle connections: %zu (opened in %.0f ms)\n", idle.size(), open_ms);
    std::printf("threads: %zu before, %zu with the idle connections, at most %zu during the rounds\n", threads_before,
        threads_idle, threads_peak);
    std::printf("resident memory: %ld KiB before, %ld KiB with the idle connections\n", rss_before, rss_idle);
    std::printf("new event and held request queued: median %.2f ms, p90 %.2f ms, worst %.2f ms (%zu rounds)\n",
        percentile(event_ms, 0.5), percentile(event_ms, 0.9), percentile(event_ms, 1.0), event_ms.size());
    std::printf("held request answered: median %.2f ms, worst %.2f ms\n", percentile(answer_ms, 0.5),
        percentile(answer_ms, 1.0));
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    ::unlink(path.c_str());
    ::rmdir(folder);
    return 0;
}

} // namespace
} // namespace havrel

// Reads flag and value pairs. An unknown flag is skipped together with its value, and a last flag
// with no value is ignored. A non-number parses as 0; zero rounds print 0 for every percentile.
int main(int argc, char** argv)
{
    havrel::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view arg = argv[i];
        if (arg == "--idle")
            options.idle = std::strtoull(argv[i + 1], nullptr, 10);
        else if (arg == "--rounds")
            options.rounds = std::strtoull(argv[i + 1], nullptr, 10);
    }
    int status = havrel::run(options);
    // Flushed by hand because _Exit does not flush stdio buffers.
    std::fflush(stdout);
    // The server's thread never ends; leave without unwinding around it.
    std::_Exit(status);
}

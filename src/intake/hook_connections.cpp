// The hook socket's connections, all served by one thread: each is read as its bytes arrive and handed on once it holds
// an event.
#include "intake/hook_connections.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "common/accept_error.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/unix_socket.h"

namespace havrel {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t receive_chunk_bytes = 8192;
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// Accepts per wake-up, so that a flood of new connections cannot starve the ones
// already being read.
constexpr int max_accepts_per_wake = 64;
constexpr int max_events_per_wait = 64;
// The epoll key of the listener; connections count from 1.
constexpr uint64_t listener_key = 0;
// The epoll key of the end of intake (HookIntakeEnd's descriptor).
constexpr uint64_t end_key = ~uint64_t(0);
// How long, once intake ends, connections whose bytes are still on their way are read.
constexpr auto end_grace = std::chrono::milliseconds(200);

std::string errno_text(int error)
{
    return std::strerror(error);
}

std::optional<IslandEvent> parsed_event(std::string_view bytes)
{
    auto event = parse_island_event(bytes);
    if (!event.ok())
        return std::nullopt;
    return event.release_value();
}

// One connection being read: the bytes so far and the time by which they must form
// an event.
struct Reading {
    uint64_t key = 0;
    UniqueFd fd;
    std::string buffer;
    JsonObjectScan scan;
    SteadyTime deadline;
};

class HookConnections {
public:
    HookConnections(UniqueFd epoll, UniqueFd listener, StatusEventSender sender,
        std::shared_ptr<PendingApprovals> approvals, const SocketServerOptions& options)
        : m_epoll(std::move(epoll))
        , m_listener(std::move(listener))
        , m_sender(std::move(sender))
        , m_approvals(std::move(approvals))
        , m_timeout(options.receive_timeout)
        , m_max_reading(std::max<std::size_t>(options.max_reading_connections, 1))
        , m_end(options.end)
    {
    }

    // Serves until the listener is gone and no connection is being read.
    void run()
    {
        if (!watch_listener())
            return;
        if (m_end) {
            epoll_event event {};
            event.events = EPOLLIN;
            event.data.u64 = end_key;
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_end->wake_fd(), &event);
        }
        epoll_event events[max_events_per_wait];
        while (m_listener || !m_reading.empty()) {
            int ready = ::epoll_wait(m_epoll.get(), events, max_events_per_wait, wait_timeout(now()));
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                log_island("accept error: " + errno_text(errno));
                return;
            }
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.u64 == listener_key) {
                    accept_new();
                    continue;
                }
                if (events[i].data.u64 == end_key) {
                    end_intake();
                    continue;
                }
                // A connection closed earlier in this batch has left the index.
                if (auto found = m_index.find(events[i].data.u64); found != m_index.end())
                    read_from(found->second);
            }
            expire();
        }
    }

private:
    using Position = std::list<Reading>::iterator;

    static SteadyTime now() { return std::chrono::steady_clock::now(); }

    // Until the earliest deadline of a connection being read, or the end of a pause
    // of the listener; -1 (no bound) when there is neither.
    int wait_timeout(SteadyTime at)
    {
        if (m_paused_until && at >= *m_paused_until) {
            m_paused_until.reset();
            watch_listener();
        }
        std::optional<SteadyTime> next = m_paused_until;
        // Every connection gets the same time-out from its accept, so the oldest ends first.
        if (!m_reading.empty())
            next = next ? std::min(*next, m_reading.front().deadline) : m_reading.front().deadline;
        if (!next)
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - at).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }

    bool watch_listener()
    {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = listener_key;
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_listener.get(), &event) == 0)
            return true;
        log_island("accept error: " + errno_text(errno));
        m_listener.reset();
        return false;
    }

    // Accepts up to `count` connections; true when more may be waiting.
    bool accept_new(int count = max_accepts_per_wake)
    {
        for (int i = 0; i < count; ++i) {
            UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK)
                    return false;
                switch (classify_accept_error(error)) {
                case AcceptFailure::RetryNow:
                    continue;
                case AcceptFailure::RetryLater:
                    // Short of descriptors: the oldest connection being read makes way.
                    if (!m_reading.empty()) {
                        finish(m_reading.begin(), std::nullopt);
                        continue;
                    }
                    ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_listener.get(), nullptr);
                    m_paused_until = now() + accept_backoff;
                    return false;
                case AcceptFailure::Permanent:
                    log_island("accept error: " + errno_text(error));
                    m_listener.reset(); // leaves the epoll set with its last descriptor
                    return false;
                }
            }
            if (!peer_is_own_user(connection.get()))
                continue;
            if (m_reading.size() >= m_max_reading)
                finish(m_reading.begin(), std::nullopt);
            take(std::move(connection));
        }
        return true;
    }

    // The agent ends: no new connection is let in (connect is refused from here on), every
    // one the kernel has queued is taken and read, and those still unfinished get a short
    // grace. The loop ends once none is left.
    void end_intake()
    {
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_end->wake_fd(), nullptr);
        if (m_listener) {
            ::shutdown(m_listener.get(), SHUT_RD);
            while (accept_new(max_accepts_per_wake)) { }
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, m_listener.get(), nullptr);
            m_listener.reset();
        }
        m_paused_until.reset();
        // Deadlines stay in the order of the list.
        const SteadyTime last = now() + end_grace;
        for (Reading& reading : m_reading)
            reading.deadline = std::min(reading.deadline, last);
    }

    void take(UniqueFd connection)
    {
        const uint64_t key = ++m_last_key;
        Position position = m_reading.insert(m_reading.end(), Reading {});
        position->key = key;
        position->fd = std::move(connection);
        position->deadline = now() + m_timeout;
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, position->fd.get(), &event) != 0) {
            m_reading.erase(position);
            return;
        }
        m_index.emplace(key, position);
        // A hook command writes its event right after it connects: it is often here already.
        read_from(position);
    }

    // Reads what has arrived. The buffer never holds more than the limit plus one
    // byte, so an oversized message is refused whatever the sizes of the pieces it
    // came in; the bytes are parsed only when they close an object.
    void read_from(Position reading)
    {
        char chunk[receive_chunk_bytes];
        std::string& buffer = reading->buffer;
        for (;;) {
            std::size_t room = std::min(sizeof(chunk), max_island_event_bytes + 1 - buffer.size());
            ssize_t received = receive_some(reading->fd.get(), chunk, room, MSG_DONTWAIT);
            if (received < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    finish(reading, std::nullopt);
                return;
            }
            if (received == 0) {
                finish(reading, parsed_event(buffer));
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(received));
            if (buffer.size() > max_island_event_bytes) {
                finish(reading, parsed_event(buffer));
                return;
            }
            if (reading->scan.closed_by(buffer)) {
                if (auto event = parsed_event(buffer)) {
                    finish(reading, std::move(event));
                    return;
                }
            }
        }
    }

    // Ends the reading of a connection: without an event it is closed; with one the
    // event is queued and the connection held or closed after that.
    void finish(Position reading, std::optional<IslandEvent> event)
    {
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, reading->fd.get(), nullptr);
        UniqueFd connection = std::move(reading->fd);
        m_index.erase(reading->key);
        m_reading.erase(reading);
        if (!event)
            return;
        normalize_island_event_ids(*event);
        // Held before it is queued, so that an answer given as soon as the main thread
        // sees the event always finds the connection. A replaced connection closes here
        // and its hook command reads end-of-file.
        if (event->status == waiting_for_approval_status && event->tool_use_id)
            m_approvals->hold(*event->tool_use_id, std::move(connection));
        m_sender.send(std::move(*event));
    }

    // Closes the connections that did not form an event in time.
    void expire()
    {
        const SteadyTime at = now();
        while (!m_reading.empty() && m_reading.front().deadline <= at)
            finish(m_reading.begin(), std::nullopt);
    }

    UniqueFd m_epoll;
    UniqueFd m_listener; // empty once accepting has failed for good
    StatusEventSender m_sender;
    std::shared_ptr<PendingApprovals> m_approvals;
    std::chrono::milliseconds m_timeout;
    std::size_t m_max_reading;
    std::list<Reading> m_reading; // in the order of their accepts, so of their deadlines
    std::unordered_map<uint64_t, Position> m_index; // by epoll key
    uint64_t m_last_key = listener_key;
    std::optional<SteadyTime> m_paused_until; // the listener is out of the set until then
    std::shared_ptr<HookIntakeEnd> m_end;
};

} // namespace

void serve_hook_connections(UniqueFd listener, StatusEventSender sender, std::shared_ptr<PendingApprovals> approvals,
    const SocketServerOptions& options)
{
    // Accepting goes on until the backlog is empty, never waiting in accept.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0 || !epoll) {
        log_island("accept error: " + errno_text(errno));
        return;
    }
    HookConnections(std::move(epoll), std::move(listener), std::move(sender), std::move(approvals), options).run();
}

} // namespace havrel

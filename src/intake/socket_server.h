// The hook socket: accepts hook connections, queues their events and holds permission requests open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include "common/result.h"
#include "common/unique_fd.h"
#include "session/island_event.h"

namespace havrel {

// Reading stops once a connection has sent more than this many bytes.
inline constexpr std::size_t max_island_event_bytes = 65536;

// The end of hook intake, before the agent's final save: shared by the run function and the
// "island.accept" thread, which it wakes.
class HookIntakeEnd {
public:
    HookIntakeEnd();
    HookIntakeEnd(const HookIntakeEnd&) = delete;
    HookIntakeEnd& operator=(const HookIntakeEnd&) = delete;

    // The main thread, as the agent ends: the socket takes no new connection (a hook command
    // that comes later finds no agent, as after the end), every connection it has accepted
    // (those still in the kernel's queue too) is read and its event queued; connections
    // whose bytes are still on their way get until `limit`. Returns once that is done, at
    // the limit, or at once when no thread serves the socket.
    void finish(std::chrono::milliseconds limit);

    // The serving thread's side: the descriptor that becomes readable when finish is called,
    // and the marks of its start (before the thread runs) and of its end.
    int wake_fd() const { return m_wake.get(); }
    void serving();
    void done();

private:
    UniqueFd m_wake; // an eventfd
    std::mutex m_mutex;
    std::condition_variable m_done_changed;
    bool m_serving = false;
    bool m_done = false;
};

struct SocketServerOptions {
    std::filesystem::path socket_path = default_island_socket_path();
    // A connection that has not sent a complete event within this time of being
    // accepted is dropped, however its bytes trickle in. Held connections are only
    // written to afterwards.
    std::chrono::milliseconds receive_timeout { std::chrono::seconds(10) };
    // Connections being read at once (held ones do not count). A hook command sends
    // its event as soon as it connects, so only a client that connects and idles can
    // reach this; the oldest then makes way for the new connection.
    std::size_t max_reading_connections = 256;
    // Lets the run function end intake before its final save; none: intake ends with the process.
    std::shared_ptr<HookIntakeEnd> end {};
};

// Follows the received bytes of one connection to the close of the JSON object
// they open, looking at each byte once. Before that close the bytes cannot form an
// event, so they are not parsed; bytes that start with anything but white space
// and "{" (or "[") never reach it, a stream of "}" included.
class JsonObjectScan {
public:
    // Scans the bytes not seen yet (bytes holds them all, the earlier ones
    // unchanged). True only for the call whose bytes close the first top-level
    // value, when that is an object or an array.
    bool closed_by(std::string_view bytes);

private:
    std::size_t m_next = 0;
    std::size_t m_depth = 0;
    bool m_in_string = false;
    bool m_escaped = false;
    bool m_finished = false;
};

// The held connections of open permission requests, by lower-cased tool-use id.
// Shared by the run function, the App and every connection thread. The mutex is held
// only to insert, remove or look without waiting; no socket I/O happens under it.
class PendingApprovals {
public:
    // Stores the connection under the id and returns the one it replaces, if any
    // (the caller drops it outside the lock, which closes it).
    UniqueFd hold(std::string tool_use_id, UniqueFd connection);

    // Removes and returns the connection under the id (exact bytes); empty when none.
    UniqueFd take(std::string_view tool_use_id);

    // Removes the connections whose hook command has gone, and returns their ids: the
    // coding agent ended it (the user answered in the terminal) or it timed out. Looks
    // without waiting.
    std::vector<std::string> drop_closed();

    bool contains(std::string_view tool_use_id) const;
    std::vector<std::string> ids() const;
    std::size_t size() const;
    // Moves whenever a connection is held, taken or dropped.
    std::uint64_t generation() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view> {}(s); }
    };
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, UniqueFd, Hash, std::equal_to<>> m_held;
    std::uint64_t m_generation = 0;
    std::vector<pollfd> m_probes; // drop_closed's, kept for its next call
};

enum class PermissionDecision {
    Allow,
    Deny,
};

// Makes the socket's folder private (make_runtime_folder: created 0700 when missing;
// refused when it is a link or another user's), removes the dangling socket file of
// an earlier run, binds and listens at the path (mode 0600 from the moment the file
// exists), writes "Island: listening at <path>" and starts the detached
// "island.accept" thread. A live socket of a running agent and anything that is not
// a socket of ours are never removed: bind then fails. On failure writes
// "Island: bind failed: <error>" and returns the error; the agent then runs without
// hook intake. The thread serves every connection (serve_hook_connections).
Result<void> start_socket_server(
    StatusEventSender sender, std::shared_ptr<PendingApprovals> approvals, SocketServerOptions options = {});

// Answers one held request: writes {"decision":"allow"} or {"decision":"deny"} (with
// "reason" after "decision" when given), no line feed, then closes the connection.
// An id that is not held is no error; write failures are ignored. Never blocks.
void reply_permission_decision(PendingApprovals& approvals, std::string_view tool_use_id, PermissionDecision decision,
    std::optional<std::string_view> reason = std::nullopt);

// Closes a held request without an answer (its hook command prints nothing), for a
// session that stops waiting for approval by other means. An id that is not held is
// no error.
void drop_pending_approval(PendingApprovals& approvals, std::string_view tool_use_id);

} // namespace havrel

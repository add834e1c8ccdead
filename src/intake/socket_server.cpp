// The hook socket: binds it, and holds permission requests open until they are answered.
#include "intake/socket_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/log.h"
#include "common/runtime_dir.h"
#include "common/unix_socket.h"
#include "intake/hook_connections.h"

namespace havrel {

namespace {

std::string errno_text(int error)
{
    return std::strerror(error);
}

// True unless a connect is refused outright: a listener that answers, has a full
// backlog or cannot be probed counts as live.
bool socket_is_live(const sockaddr_un& address)
{
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return true;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    return errno != ECONNREFUSED;
}

// Removes the socket file an earlier run left behind. Anything else at the path
// (a running agent's live socket, another user's file, a regular file or a link)
// stays, and bind then reports the path as in use.
void remove_stale_socket(const std::string& path, const sockaddr_un& address)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return;
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
        return;
    if (socket_is_live(address))
        return;
    ::unlink(path.c_str());
}

Result<UniqueFd> bind_listener(const sockaddr_un& address)
{
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return make_error(errno_text(errno));
    // On Linux bind gives the new file the socket inode's mode (less the umask), so
    // the file is private from the moment it exists, with no process-wide umask
    // change while other threads run. A failure leaves the later chmod to close it.
    (void)::fchmod(listener.get(), 0600);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return make_error(errno_text(errno));
    // The kernel caps the backlog at its own maximum (net.core.somaxconn).
    if (::listen(listener.get(), std::numeric_limits<int>::max()) != 0)
        return make_error(errno_text(errno));
    return listener;
}

// Closing a Unix stream socket with unread input makes the peer's next receive
// fail with ECONNRESET instead of reading end-of-file, and the hook command drops
// an answer that ends in an error. Stray bytes after the event (a line feed) are
// therefore read away first.
void discard_unread_input(int connection)
{
    char chunk[1024];
    std::size_t discarded = 0;
    while (discarded <= max_island_event_bytes) {
        ssize_t received = receive_some(connection, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (received <= 0)
            return;
        discarded += static_cast<std::size_t>(received);
    }
}

} // namespace

bool JsonObjectScan::closed_by(std::string_view bytes)
{
    bool closed = false;
    for (; m_next < bytes.size() && !m_finished; ++m_next) {
        const char c = bytes[m_next];
        if (m_in_string) {
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_in_string = false;
        } else if (m_depth == 0 && c != '{' && c != '[') {
            // White space before the value; anything else starts one that is no object.
            m_finished = c != ' ' && c != '\t' && c != '\n' && c != '\r';
        } else if (c == '"') {
            m_in_string = true;
        } else if (c == '{' || c == '[') {
            ++m_depth;
        } else if (c == '}' || c == ']') {
            if (m_depth > 1) {
                --m_depth;
                continue;
            }
            // The top-level value closes here: no later byte can turn the bytes into
            // an event that they do not form now.
            m_finished = true;
            closed = true;
        }
    }
    return closed;
}

UniqueFd PendingApprovals::hold(std::string tool_use_id, UniqueFd connection)
{
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_held.try_emplace(std::move(tool_use_id));
    ++m_generation;
    UniqueFd replaced = std::exchange(it->second, std::move(connection));
    return replaced;
}

UniqueFd PendingApprovals::take(std::string_view tool_use_id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_held.find(tool_use_id);
    if (it == m_held.end())
        return {};
    UniqueFd connection = std::move(it->second);
    m_held.erase(it);
    ++m_generation;
    return connection;
}

std::vector<std::string> PendingApprovals::drop_closed()
{
    std::vector<std::string> ids;
    std::vector<UniqueFd> closed; // closed outside the lock
    std::lock_guard lock(m_mutex);
    std::vector<pollfd>& probes = m_probes;
    probes.clear();
    for (const auto& [id, connection] : m_held)
        probes.push_back({ connection.get(), POLLRDHUP, 0 });
    if (probes.empty() || ::poll(probes.data(), probes.size(), 0) <= 0)
        return ids;
    // A hook command never closes its sending side while it waits, so a hang-up is its end.
    // The probes are in the map's order, which erasing keeps.
    auto held = m_held.begin();
    for (const pollfd& probe : probes) {
        if (!(probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            ++held;
            continue;
        }
        ids.push_back(held->first);
        closed.push_back(std::move(held->second));
        held = m_held.erase(held);
        ++m_generation;
    }
    return ids;
}

std::vector<std::string> PendingApprovals::ids() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    ids.reserve(m_held.size());
    for (const auto& entry : m_held)
        ids.push_back(entry.first);
    return ids;
}

bool PendingApprovals::contains(std::string_view tool_use_id) const
{
    std::lock_guard lock(m_mutex);
    return m_held.find(tool_use_id) != m_held.end();
}

std::size_t PendingApprovals::size() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

std::uint64_t PendingApprovals::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

HookIntakeEnd::HookIntakeEnd()
    : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

void HookIntakeEnd::finish(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    if (!m_serving || m_done || !m_wake)
        return;
    const std::uint64_t one = 1;
    if (::write(m_wake.get(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        return;
    m_done_changed.wait_for(lock, limit, [&] { return m_done; });
}

void HookIntakeEnd::serving()
{
    std::lock_guard lock(m_mutex);
    m_serving = true;
    m_done = false;
}

void HookIntakeEnd::done()
{
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_done_changed.notify_all();
}

Result<void> start_socket_server(
    StatusEventSender sender, std::shared_ptr<PendingApprovals> approvals, SocketServerOptions options)
{
    const std::string path = options.socket_path.string();
    auto bound = [&]() -> Result<UniqueFd> {
        TRY(make_runtime_folder(options.socket_path.parent_path()));
        const UnixPathAddress address = TRY(unix_path_address(options.socket_path));
        remove_stale_socket(path, address.address);
        return bind_listener(address.address);
    }();
    if (!bound.ok()) {
        log_island("bind failed: " + bound.error());
        return Error { bound.error() };
    }
    (void)::chmod(path.c_str(), 0600);
    log_island("listening at " + path);

    const std::shared_ptr<HookIntakeEnd> end = options.end;
    if (end)
        end->serving();
    try {
        std::thread([listener = bound.release_value(), sender = std::move(sender), approvals = std::move(approvals),
                        options = std::move(options)]() mutable {
            pthread_setname_np(pthread_self(), "island.accept");
            serve_hook_connections(std::move(listener), std::move(sender), std::move(approvals), options);
            if (options.end)
                options.end->done();
        }).detach();
    } catch (const std::exception& error) {
        if (end)
            end->done();
        // The listener closes with the unstarted thread's state; hook commands then
        // fail to connect and print nothing.
        std::string message = std::string("accept thread failed: ") + error.what();
        log_island(message);
        return make_error(message);
    }
    return {};
}

void reply_permission_decision(PendingApprovals& approvals, std::string_view tool_use_id, PermissionDecision decision,
    std::optional<std::string_view> reason)
{
    UniqueFd connection = approvals.take(tool_use_id);
    if (!connection)
        return;
    Json answer = Json::object();
    answer["decision"] = decision == PermissionDecision::Allow ? "allow" : "deny";
    if (reason)
        answer["reason"] = std::string(*reason);
    send_all(connection.get(), to_compact(answer), MSG_DONTWAIT);
    discard_unread_input(connection.get());
}

void drop_pending_approval(PendingApprovals& approvals, std::string_view tool_use_id)
{
    approvals.take(tool_use_id);
}

} // namespace havrel

// The agent's loopback HTTP interface: control commands, the state its handlers share, and the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/queue.h"
#include "common/result.h"
#include "intake/http_bodies.h"
#include "intake/terminal_pane_cache.h"

namespace havrel {

// One request for the main thread, queued by an HTTP handler after it has read the
// request and before it answers. The main thread applies it later; nothing is
// answered back.
struct ControlCommand {
    struct Notify {
        NotifyRequest request;
        bool operator==(const Notify&) const = default;
    };
    struct Tabs {
        TabsPayload payload;
        bool operator==(const Tabs&) const = default;
    };
    struct ReloadShortcuts {
        bool operator==(const ReloadShortcuts&) const = default;
    };
    struct ClearSessions {
        bool operator==(const ClearSessions&) const = default;
    };
    struct ReloadPlanning {
        bool operator==(const ReloadPlanning&) const = default;
    };
    struct ReloadDemoMode {
        bool operator==(const ReloadDemoMode&) const = default;
    };
    struct ReloadTypeface {
        bool operator==(const ReloadTypeface&) const = default;
    };
    struct ReloadGreenScreen {
        bool operator==(const ReloadGreenScreen&) const = default;
    };
    struct ReloadTerminalBackend {
        bool operator==(const ReloadTerminalBackend&) const = default;
    };
    struct UninstallHooks {
        bool operator==(const UninstallHooks&) const = default;
    };

    using Variant = std::variant<Notify, Tabs, ReloadShortcuts, ClearSessions, ReloadPlanning, ReloadDemoMode,
        ReloadTypeface, ReloadGreenScreen, ReloadTerminalBackend, UninstallHooks>;
    Variant value;

    bool operator==(const ControlCommand&) const = default;
};

// The variant's name, e.g. "ReloadTypeface", for diagnostics and tests.
std::string_view control_command_name(const ControlCommand& command);

using ControlCommandQueue = MpscQueue<ControlCommand>;

// The producing end of the control-command queue; cheap to copy. Sending never
// blocks and never waits for the main thread.
class ControlCommandSender {
public:
    explicit ControlCommandSender(std::shared_ptr<ControlCommandQueue> queue)
        : m_queue(std::move(queue))
    {
    }

    void send(ControlCommand command) const { m_queue->send(std::move(command)); }

private:
    std::shared_ptr<ControlCommandQueue> m_queue;
};

// The island's applied frame: the rectangle its content fills, in points, snapped to
// the pixel grid, and the backing scale used for the snapping.
struct WindowFrame {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    float scale = 0;

    bool operator==(const WindowFrame&) const = default;
};

// The last frame the main thread applied, read by GET "/window-frame". Empty until
// the first frame is applied, and never emptied afterwards. The mutex is held only
// for the copy.
class WindowFrameSlot {
public:
    void set(const WindowFrame& frame)
    {
        std::lock_guard lock(m_mutex);
        m_frame = frame;
    }

    std::optional<WindowFrame> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_frame;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<WindowFrame> m_frame;
};

// What the handlers are given, built by the run function.
struct HttpState {
    ControlCommandSender commands;
    std::shared_ptr<const WindowFrameSlot> window_frame;
    std::shared_ptr<TerminalPaneCache> terminal_panes;
};

inline constexpr uint16_t default_http_port = 18484;

// Bounds that keep a slow or hostile client from holding the thread or the agent.
struct HttpServerLimits {
    // Connections open at once. At the cap a new connection evicts the oldest one
    // that is waiting for request bytes; when every open connection is busy
    // answering, the newcomer is closed instead.
    std::size_t max_connections = 256;
    // Request line and header fields together; beyond it: 431, then close.
    std::size_t max_header_bytes = 16 * 1024;
    // A connection with no request begun (new, or between keep-alive requests) is
    // closed after this long.
    std::chrono::milliseconds idle_timeout { std::chrono::seconds(5) };
    // A request must arrive whole within this time of its first byte; else close.
    std::chrono::milliseconds request_timeout { std::chrono::seconds(10) };
    // An answer the client does not take within this time closes the connection.
    std::chrono::milliseconds write_timeout { std::chrono::seconds(10) };
    // A listener that cannot be bound (the port is taken) is tried again this often
    // until it is; none: a failed bind of 127.0.0.1 ends the server.
    std::optional<std::chrono::milliseconds> bind_retry { std::chrono::seconds(2) };
};

// The running server: the thread "havrel.http" with one single-threaded io_context.
//
// It listens on 127.0.0.1 and on [::1] with the same port, so that a client that takes
// "localhost" for ::1 reaches this user's agent and no other user can hold [::1] there.
// Only the agent's own user is served: a connection whose peer socket belongs to
// another user (the kernel's socket table says whose it is) gets 403 once its request
// header is in, before any body is read, and is closed.
// Requests are served only when their Host header names the loopback listener
// ("127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>", <port> the bound port)
// and, when they carry an Origin header, only for a browser-extension origin
// (chrome-extension://, moz-extension://, safari-web-extension://); others get 421 or
// 403 without a CORS grant. Bodies are limited to max_request_body_bytes on every route.
class HttpServer {
public:
    // Starts the thread, which binds 127.0.0.1:port (0 picks a free port) and [::1] on
    // the same port, writes "Havrel: HTTP server listening on <port>" and returns once
    // it has tried. A listener that cannot be bound is written once ("Havrel: failed to
    // bind HTTP: …", "Havrel: failed to bind HTTP on [::1]: …") and tried again every
    // limits.bind_retry until it is (then the listening line follows); [::1] is left
    // out where the machine has no IPv6 loopback. Without a retry period a failed bind
    // of 127.0.0.1 is returned, as is a runtime that cannot be built ("Havrel: http rt
    // build: …"); the caller then runs on without HTTP.
    static Result<std::unique_ptr<HttpServer>> start(HttpState state, uint16_t port, HttpServerLimits limits = {});

    // Stops serving and joins the thread, unless it was detached.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound port (the one asked for while it is not yet bound).
    uint16_t port() const { return m_port; }

    // Leaves the thread to serve for the life of the process (the agent's use).
    void detach();

private:
    struct Runtime;

    HttpServer(std::shared_ptr<Runtime> runtime, std::thread thread, uint16_t port);

    std::shared_ptr<Runtime> m_runtime;
    std::thread m_thread;
    uint16_t m_port;
};

} // namespace havrel

// The desktop's windows over an xcb connection of their own: EWMH properties, the window
// tree and the activation request.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/desktop_windows.h"

namespace havrel {

namespace {

// A window tree deeper than this between a widget and its top-level window is no terminal.
constexpr int max_tree_steps = 64;
// How long the server's answer to the time-stamp probe may take.
constexpr int server_time_wait_ms = 1000;
// EWMH's _NET_WM_DESKTOP value for a window shown on every desktop; activate never switches
// desktops for it.
constexpr std::uint32_t all_desktops = 0xFFFFFFFF;
// Source indication of _NET_ACTIVE_WINDOW: the request comes from a pager, on the user's
// explicit choice.
constexpr std::uint32_t source_pager = 2;

// Indexes both `atoms` and `atom_names`, and AtomCount sizes both, so a new atom needs an entry at
// the same position in each.
enum Atom : std::size_t {
    NetActiveWindow,
    NetClientList,
    NetClientListStacking,
    NetWmPid,
    NetWmName,
    Utf8String,
    NetWmDesktop,
    NetCurrentDesktop,
    NetSupportingWmCheck,
    WmClientMachine,
    HavrelTime,
    AtomCount,
};

constexpr std::array<const char*, AtomCount> atom_names {
    "_NET_ACTIVE_WINDOW",
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_NET_SUPPORTING_WM_CHECK",
    "WM_CLIENT_MACHINE",
    "_HAVREL_TIME",
};

// Owns one reply that xcb allocated, released with free() when it goes out of scope. It cannot be
// copied, so the reply is freed exactly once. It is null when the request failed.
template<typename T> struct Reply {
    T* value = nullptr;
    ~Reply() { std::free(value); }
    Reply() = default;
    explicit Reply(T* v)
        : value(v)
    {
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

std::string host_name()
{
    char buffer[256] = {};
    // Passing one byte less than the buffer keeps a final NUL even when a long name is cut. On
    // failure the host is empty, which local() treats as matching every machine.
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return buffer;
}

} // namespace

// Holds all the xcb state. Its helpers run with DesktopWindows' mutex held, and each one that
// reads a reply waits for a round trip to the server.
struct DesktopWindows::Connection {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    std::array<xcb_atom_t, AtomCount> atoms {};
    xcb_window_t clock_window = 0; // an unmapped window whose property changes give the time
    std::string host = host_name();

    ~Connection()
    {
        if (conn)
            xcb_disconnect(conn);
    }

    // The 32-bit values of a property, none when it is unset or not of that format.
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, Atom name, xcb_atom_t type)
    {
        // Reads at most 4096 32-bit units. The count is the value's bytes divided by 4; for
        // example, a 12-byte _NET_CLIENT_LIST gives three windows.
        auto cookie = xcb_get_property(conn, 0, window, atoms[name], type, 0, 4096);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, cookie, nullptr));
        if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
        const int count = xcb_get_property_value_length(reply.value) / 4;
        return std::vector<std::uint32_t>(data, data + count);
    }

    std::optional<std::uint32_t> cardinal(xcb_window_t window, Atom name, xcb_atom_t type)
    {
        auto values = cardinals(window, name, type);
        if (!values || values->empty())
            return std::nullopt;
        return values->front();
    }

    std::optional<std::string> text(xcb_window_t window, Atom name) { return text(window, atoms[name]); }

    std::optional<std::string> text(xcb_window_t window, xcb_atom_t name)
    {
        // Takes any type, up to 256 units (1024 bytes). Everything from the first NUL is dropped,
        // so a list of strings keeps only its first item.
        auto cookie = xcb_get_property(conn, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, cookie, nullptr));
        if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        const char* data = static_cast<const char*>(xcb_get_property_value(reply.value));
        std::string value(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
        value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
        return value;
    }

    // An EWMH window manager runs: the root names a check window that names itself.
    bool has_window_manager()
    {
        auto check = cardinal(root, NetSupportingWmCheck, XCB_ATOM_WINDOW);
        // A check value left behind by a window manager that has exited fails here, because its
        // window is gone or no longer names itself.
        return check && *check != 0 && cardinal(*check, NetSupportingWmCheck, XCB_ATOM_WINDOW) == check;
    }

    std::optional<std::vector<xcb_window_t>> clients(Atom list)
    {
        // Without a running window manager, a client list left on the root is not trusted.
        if (!has_window_manager())
            return std::nullopt;
        return cardinals(root, list, XCB_ATOM_WINDOW);
    }

    // The viewable children of the root, bottom to top: the top-level windows when no
    // window manager lists its clients.
    std::vector<xcb_window_t> root_children()
    {
        std::vector<xcb_window_t> windows;
        // QueryTree lists children bottom to top. Each child then costs one GetWindowAttributes
        // round trip; unmapped and override-redirect windows, such as menus, are skipped.
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr));
        if (!tree)
            return windows;
        const xcb_window_t* children = xcb_query_tree_children(tree.value);
        const int count = xcb_query_tree_children_length(tree.value);
        for (int i = 0; i < count; ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, children[i]), nullptr));
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect)
                windows.push_back(children[i]);
        }
        return windows;
    }

    // Whether the window is of this machine (one that does not say is).
    bool local(xcb_window_t window)
    {
        auto machine = text(window, WmClientMachine);
        // A window with no WM_CLIENT_MACHINE counts as local.
        return !machine || host.empty() || *machine == host;
    }

    // The process of a window of this machine.
    std::optional<std::int32_t> local_pid(xcb_window_t window)
    {
        // The PID is read first, so the machine is asked only of windows that have one.
        auto pid = cardinal(window, NetWmPid, XCB_ATOM_CARDINAL);
        if (!pid || !local(window))
            return std::nullopt;
        return static_cast<std::int32_t>(*pid);
    }

    std::optional<xcb_window_t> parent_of(xcb_window_t window)
    {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
        if (!tree)
            return std::nullopt;
        // The root's parent comes back as 0.
        return tree->parent;
    }

    // The server's current time: a zero-length append to a property of our own window, and
    // the time stamp of the PropertyNotify it causes. CurrentTime when no answer comes.
    xcb_timestamp_t server_time()
    {
        // The window is made once, on first use: input-only, 1x1, never mapped, and selecting
        // PropertyChange so that its own property changes come back as events.
        if (!clock_window) {
            clock_window = xcb_generate_id(conn);
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(conn, XCB_COPY_FROM_PARENT, clock_window, root, -1, -1, 1, 1, 0,
                XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        }
        // Appending zero bytes leaves the value as it was, yet the server still sends a
        // PropertyNotify that carries its time stamp.
        xcb_change_property(
            conn, XCB_PROP_MODE_APPEND, clock_window, atoms[HavrelTime], XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(conn);
        // Polls in 50 ms steps until about 1000 ms have passed, about 21 steps. Events other than
        // this window's PropertyNotify are freed unread.
        for (int waited = 0; waited <= server_time_wait_ms;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
                // The top bit of response_type marks events sent by another client, so it is
                // masked off before the type is compared.
                const bool ours = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY
                    && reinterpret_cast<xcb_property_notify_event_t*>(event)->window == clock_window;
                const xcb_timestamp_t time = ours ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
                std::free(event);
                if (ours)
                    return time;
            }
            // A broken connection can never answer, so the wait stops at once.
            if (xcb_connection_has_error(conn))
                break;
            pollfd fd { xcb_get_file_descriptor(conn), POLLIN, 0 };
            constexpr int step_ms = 50;
            (void)::poll(&fd, 1, step_ms);
            waited += step_ms;
        }
        return XCB_CURRENT_TIME;
    }

    // EWMH requests go to the root with the SubstructureRedirect and SubstructureNotify masks,
    // which is where the window manager listens. `window` names the window the message is about.
    // The checked send turns a failure into an error.
    Result<void> send_root_message(xcb_window_t window, Atom type, std::array<std::uint32_t, 5> data)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atoms[type];
        std::copy(data.begin(), data.end(), event.data.data32);
        auto cookie = xcb_send_event_checked(conn, 0, root,
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&event));
        return checked(cookie);
    }

    Result<void> checked(xcb_void_cookie_t cookie)
    {
        // Waits for the request's outcome; the error's X code becomes the message.
        if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
            const int code = error->error_code;
            std::free(error);
            return make_error("X error " + std::to_string(code));
        }
        return {};
    }
};

Result<std::unique_ptr<DesktopWindows>> DesktopWindows::connect(const std::string& display)
{
    auto connection = std::make_unique<Connection>();
    int screen_number = 0;
    // An empty name passes null, so xcb uses DISPLAY, and screen_number receives the screen that
    // name selects. On any early error the unique_ptr destroys the Connection, which disconnects.
    connection->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (!connection->conn || xcb_connection_has_error(connection->conn))
        return make_error("cannot connect to the X server");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection->conn));
    for (int i = 0; i < screen_number && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return make_error("no such screen");
    connection->root = screens.data->root;
    std::array<xcb_intern_atom_cookie_t, AtomCount> cookies {};
    // Every intern request is sent before any reply is awaited, so the atoms cost one round trip
    // rather than eleven.
    for (std::size_t i = 0; i < AtomCount; ++i)
        cookies[i] = xcb_intern_atom(
            connection->conn, 0, static_cast<std::uint16_t>(std::strlen(atom_names[i])), atom_names[i]);
    for (std::size_t i = 0; i < AtomCount; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection->conn, cookies[i], nullptr));
        if (!reply)
            return make_error(std::string("cannot intern ") + atom_names[i]);
        connection->atoms[i] = reply->atom;
    }
    return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(connection)));
}

DesktopWindows::DesktopWindows(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

DesktopWindows::~DesktopWindows() = default;

std::optional<DesktopWindow> DesktopWindows::active_window()
{
    std::lock_guard lock(m_mutex);
    Connection& c = *m_connection;
    // Without a window manager there is no answer, even when a stale _NET_ACTIVE_WINDOW is still
    // set.
    if (!c.has_window_manager())
        return std::nullopt;
    auto active = c.cardinal(c.root, NetActiveWindow, XCB_ATOM_WINDOW);
    if (!active || *active == 0)
        return std::nullopt;
    return *active;
}

std::optional<DesktopWindow> DesktopWindows::client_of(DesktopWindow window)
{
    std::lock_guard lock(m_mutex);
    Connection& c = *m_connection;
    // The client list is fetched once for the whole walk up the tree.
    auto clients = c.clients(NetClientList);
    xcb_window_t current = window;
    for (int step = 0; step < max_tree_steps; ++step) {
        if (clients && std::find(clients->begin(), clients->end(), current) != clients->end())
            return current;
        auto parent = c.parent_of(current);
        if (!parent)
            return std::nullopt; // gone
        // Reaching the root without a listed window gives none when a window manager runs; without
        // one, the child of the root is returned. For example, without a manager the walk widget →
        // top-level → root returns the top-level window.
        if (*parent == c.root || *parent == 0)
            return clients ? std::nullopt : std::optional<DesktopWindow>(current);
        current = *parent;
    }
    return std::nullopt;
}

std::vector<DesktopWindow> DesktopWindows::windows_of_pids(std::span<const std::int32_t> pids)
{
    std::lock_guard lock(m_mutex);
    Connection& c = *m_connection;
    if (pids.empty())
        return {};
    // Tried in order: the stacking list, then the client list, then the root's viewable children.
    auto windows = c.clients(NetClientListStacking);
    if (!windows)
        windows = c.clients(NetClientList);
    if (!windows)
        windows = c.root_children();
    std::optional<std::size_t> best_rank;
    std::vector<DesktopWindow> best;
    // Top to bottom, so that the nearest process's windows come highest first.
    for (auto it = windows->rbegin(); it != windows->rend(); ++it) {
        auto pid = c.cardinal(*it, NetWmPid, XCB_ATOM_CARDINAL);
        if (!pid)
            continue;
        auto found = std::find(pids.begin(), pids.end(), static_cast<std::int32_t>(*pid));
        if (found == pids.end())
            continue;
        // The rank is the PID's index in `pids`; lower means nearer. For example, with pids {300,
        // 200} and windows top to bottom A(200), B(300), C(300): A gives {A}; B has a lower rank,
        // so the list is cleared to {B}; C gives {B, C}.
        const auto rank = static_cast<std::size_t>(found - pids.begin());
        // The machine is asked only of the windows that would count.
        if ((best_rank && rank > *best_rank) || !c.local(*it))
            continue;
        if (!best_rank || rank < *best_rank)
            best.clear();
        best_rank = rank;
        best.push_back(*it);
    }
    return best;
}

std::optional<std::int32_t> DesktopWindows::pid_of(DesktopWindow window)
{
    std::lock_guard lock(m_mutex);
    // Gives none for a window of another machine or without _NET_WM_PID.
    return m_connection->local_pid(window);
}

std::optional<std::string> DesktopWindows::title_of(DesktopWindow window)
{
    std::lock_guard lock(m_mutex);
    Connection& c = *m_connection;
    if (auto name = c.text(window, NetWmName))
        return name;
    // The fallback WM_NAME is returned as its raw bytes, whatever encoding its type names.
    return c.text(window, XCB_ATOM_WM_NAME);
}

Result<void> DesktopWindows::activate(DesktopWindow window)
{
    std::lock_guard lock(m_mutex);
    Connection& c = *m_connection;
    // Asked before any request, and it can take up to about a second. A missing answer gives 0
    // (CurrentTime), which still goes into the messages.
    const xcb_timestamp_t time = c.server_time();
    if (c.has_window_manager()) {
        auto desktop = c.cardinal(window, NetWmDesktop, XCB_ATOM_CARDINAL);
        auto current = c.cardinal(c.root, NetCurrentDesktop, XCB_ATOM_CARDINAL);
        // A switch happens only for a window bound to one desktop that differs from the current
        // one. For example, desktop 2 while desktop 0 is current sends a switch to 2 first; a
        // failed switch returns before the activation.
        if (desktop && current && *desktop != all_desktops && *desktop != *current)
            TRY(c.send_root_message(c.root, NetCurrentDesktop, { *desktop, time, 0, 0, 0 }));
        return c.send_root_message(window, NetActiveWindow, { source_pager, time, 0, 0, 0 });
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // Without a window manager the window is raised above its siblings, then focused with focus
    // reverting to its parent.
    TRY(c.checked(xcb_configure_window_checked(c.conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above)));
    return c.checked(xcb_set_input_focus_checked(c.conn, XCB_INPUT_FOCUS_PARENT, window, time));
}

std::uint32_t DesktopWindows::server_time()
{
    std::lock_guard lock(m_mutex);
    return m_connection->server_time();
}

} // namespace havrel

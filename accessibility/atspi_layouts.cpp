// The learnt boxes of the children of large containers, and the thread that learns them.
#include "accessibility/atspi_layouts.h"

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dbus/dbus.h>
#include <pthread.h>

#include "accessibility/a11y_bus.h"
#include "accessibility/atspi_source.h"

namespace havrel::ax::atspi {

namespace {

// A container with fewer children is answered quickly enough by the program itself.
constexpr gint min_learnt_children = 64;
// Bounds of what is kept: the boxes of a few containers, each of a bounded size.
constexpr gint max_learnt_children = 20000;
constexpr std::size_t max_layouts = 4;
// Containers waiting to be learnt; the oldest gives way.
constexpr std::size_t max_waiting = 8;
// The containers whose size was looked at, so that each is counted once.
constexpr std::size_t max_counted_containers = 1024;
// A container whose boxes were forgotten is learnt again no sooner than this after the last time.
constexpr auto relearn_pause = std::chrono::seconds(2);
// Requests in flight at once: the program takes them in turn, so a point asked of it meanwhile
// waits for at most this many; well below the bus daemon's default bound on the replies one
// connection awaits (128).
constexpr std::size_t calls_in_flight = 64;
constexpr int call_timeout_ms = 5000;

constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";
constexpr const char* component_interface = "org.a11y.atspi.Component";
constexpr dbus_uint32_t screen_coordinates = 0;
constexpr std::string_view null_object_path = "/org/a11y/atspi/null";

std::atomic<std::uint64_t> found_by_boxes { 0 };

// An object on the accessibility bus.
struct Key {
    std::string bus;
    std::string path;
    auto operator<=>(const Key&) const = default;
};

std::optional<Key> key_of(AtspiAccessible* a)
{
    const AtspiObject& object = a->parent;
    if (!object.path || !object.app || !object.app->bus_name)
        return std::nullopt;
    return Key { object.app->bus_name, object.path };
}

struct Layout {
    std::vector<Key> children;
    std::vector<std::optional<Rect>> boxes; // none: the child has no box
    std::uint64_t last_use = 0;
};

bool holds(const Rect& r, float x, float y)
{
    return x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width && y < r.origin.y + r.size.height;
}

// A private connection to the accessibility bus, used by the learner's thread alone.
class BusConnection {
public:
    ~BusConnection() { close(); }

    // The connection, opened when there is none or it dropped; null when it cannot be.
    DBusConnection* get()
    {
        if (m_conn && !dbus_connection_get_is_connected(m_conn))
            close();
        if (m_conn)
            return m_conn;
        auto address = a11y_bus::address();
        if (!address)
            return nullptr;
        DBusError error;
        dbus_error_init(&error);
        m_conn = dbus_connection_open_private(address->c_str(), &error);
        if (m_conn) {
            dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
            if (!dbus_bus_register(m_conn, &error))
                close();
        }
        dbus_error_free(&error);
        return m_conn;
    }

    void close()
    {
        if (m_conn) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
        m_conn = nullptr;
    }

private:
    DBusConnection* m_conn = nullptr;
};

// A method call that waits for its reply; released with the object.
class PendingCall {
public:
    PendingCall(DBusConnection* conn, DBusMessage* message)
    {
        if (message) {
            if (!dbus_connection_send_with_reply(conn, message, &m_pending, call_timeout_ms))
                m_pending = nullptr;
            dbus_message_unref(message);
        }
    }
    ~PendingCall()
    {
        if (m_reply)
            dbus_message_unref(m_reply);
        if (m_pending)
            dbus_pending_call_unref(m_pending);
    }
    PendingCall(PendingCall&& other) noexcept
        : m_pending(std::exchange(other.m_pending, nullptr))
        , m_reply(std::exchange(other.m_reply, nullptr))
    {
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    PendingCall& operator=(PendingCall&&) = delete;

    // Waits for the reply; null for an error or no reply.
    DBusMessage* reply()
    {
        if (!m_reply && m_pending) {
            dbus_pending_call_block(m_pending);
            m_reply = dbus_pending_call_steal_reply(m_pending);
        }
        return m_reply && dbus_message_get_type(m_reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN ? m_reply : nullptr;
    }

    // After reply(): the program answered, if only with an error (it did not hang, the
    // connection held).
    bool answered() const
    {
        return m_reply && !dbus_message_is_error(m_reply, DBUS_ERROR_NO_REPLY)
            && !dbus_message_is_error(m_reply, DBUS_ERROR_DISCONNECTED);
    }

private:
    DBusPendingCall* m_pending = nullptr;
    DBusMessage* m_reply = nullptr;
};

DBusMessage* child_message(const Key& parent, std::size_t index)
{
    DBusMessage* message = dbus_message_new_method_call(
        parent.bus.c_str(), parent.path.c_str(), accessible_interface, "GetChildAtIndex");
    const dbus_int32_t i = dbus_int32_t(index);
    if (message && !dbus_message_append_args(message, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return nullptr;
    }
    return message;
}

// GetChildAtIndex answers (so); none for the null object (no child at that index).
std::optional<Key> child_of(DBusMessage* reply)
{
    DBusMessageIter iter;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&iter, &fields);
    const char* bus = nullptr;
    const char* path = nullptr;
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING)
        return std::nullopt;
    dbus_message_iter_get_basic(&fields, &bus);
    if (!dbus_message_iter_next(&fields) || dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
        return std::nullopt;
    dbus_message_iter_get_basic(&fields, &path);
    if (std::string_view(path) == null_object_path)
        return std::nullopt;
    return Key { bus, path };
}

DBusMessage* extents_message(const Key& object)
{
    DBusMessage* message
        = dbus_message_new_method_call(object.bus.c_str(), object.path.c_str(), component_interface, "GetExtents");
    if (message && !dbus_message_append_args(message, DBUS_TYPE_UINT32, &screen_coordinates, DBUS_TYPE_INVALID)) {
        dbus_message_unref(message);
        return nullptr;
    }
    return message;
}

// GetExtents answers (iiii).
std::optional<Rect> box_of(DBusMessage* reply)
{
    DBusMessageIter iter;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&iter, &fields);
    dbus_int32_t values[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32)
            return std::nullopt;
        dbus_message_iter_get_basic(&fields, &values[i]);
        dbus_message_iter_next(&fields);
    }
    return Rect { { double(values[0]), double(values[1]) }, { double(values[2]), double(values[3]) } };
}

// What the learner knows and is asked to learn. Its state lives for the whole process (the
// thread is never joined).
class Learner {
public:
    static Learner& get()
    {
        static auto* learner = new Learner();
        return *learner;
    }

    struct Candidate {
        int index = 0;
        int count = 0;
        Key child;
        Rect box;
    };

    // The first learnt child whose box holds the point; none when nothing is learnt for the
    // container or no box holds it.
    std::optional<Candidate> candidate(const Key& container, float x, float y)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_layouts.find(container);
        if (it == m_layouts.end())
            return std::nullopt;
        Layout& layout = it->second;
        layout.last_use = ++m_uses;
        for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
            if (layout.boxes[i] && holds(*layout.boxes[i], x, y))
                return Candidate { int(i), int(layout.boxes.size()), layout.children[i], *layout.boxes[i] };
        }
        return std::nullopt;
    }

    void forget(const Key& container)
    {
        std::lock_guard lock(m_mutex);
        m_layouts.erase(container);
    }

    // Whether the container's size is still to be looked at: it was never counted, or it is
    // large and learnt no more, and was last asked for a while ago.
    bool should_count(const Key& container, std::chrono::steady_clock::time_point now)
    {
        std::lock_guard lock(m_mutex);
        if (m_layouts.contains(container) || (m_busy && m_learning == container))
            return false;
        auto it = m_counted.find(container);
        return it == m_counted.end() || (it->second.large && now - it->second.asked >= relearn_pause);
    }

    void counted(const Key& container, bool large, std::chrono::steady_clock::time_point now)
    {
        std::lock_guard lock(m_mutex);
        if (m_counted.size() >= max_counted_containers && !m_counted.contains(container))
            m_counted.clear();
        m_counted[container] = { large, now };
    }

    // Learns the boxes of the container's count children.
    void learn(const Key& container, int count)
    {
        {
            std::lock_guard lock(m_mutex);
            for (const Request& waiting : m_queue) {
                if (waiting.container == container)
                    return;
            }
            if (m_queue.size() >= max_waiting)
                m_queue.pop_front();
            m_queue.push_back({ container, count });
            if (!m_started) {
                try {
                    std::thread([this] { serve(); }).detach();
                    m_started = true;
                } catch (const std::system_error&) {
                    // No thread to learn on: points go on being asked of the program.
                    m_queue.clear();
                    return;
                }
            }
        }
        m_wake.notify_all();
    }

    bool wait_idle(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, timeout, [&] { return m_queue.empty() && !m_busy; });
    }

private:
    struct Counted {
        bool large = false;
        std::chrono::steady_clock::time_point asked;
    };

    struct Request {
        Key container;
        int count = 0;
    };

    void serve()
    {
        ::pthread_setname_np(::pthread_self(), "havrel.ax.boxes");
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return !m_queue.empty(); });
            const Request request = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
            m_learning = request.container;
            lock.unlock();
            std::optional<Layout> layout = read_layout(request);
            lock.lock();
            if (layout)
                keep(request.container, std::move(*layout));
            m_busy = false;
            m_wake.notify_all();
        }
    }

    // The children by their index, then their boxes; none when a child is missing (the
    // container shrank) or a call goes unanswered.
    std::optional<Layout> read_layout(const Request& request)
    {
        DBusConnection* conn = m_bus.get();
        if (!conn)
            return std::nullopt;
        const auto n = std::size_t(request.count);
        Layout layout;
        layout.children.reserve(n);
        layout.boxes.reserve(n);
        const bool read = pipelined(
                              conn, n, [&](std::size_t i) { return child_message(request.container, i); },
                              [&](DBusMessage* reply) {
                                  auto child = child_of(reply);
                                  if (child)
                                      layout.children.push_back(std::move(*child));
                                  return child.has_value();
                              })
            && pipelined(
                conn, n, [&](std::size_t i) { return extents_message(layout.children[i]); },
                [&](DBusMessage* reply) {
                    layout.boxes.push_back(box_of(reply));
                    return true;
                });
        if (!read)
            return std::nullopt;
        return layout;
    }

    // Sends the n calls that make(i) builds, up to calls_in_flight ahead of their replies, and
    // hands each reply (null for an error) to take, in order. False when a call goes unanswered
    // or take refuses its reply.
    template<typename Make, typename Take> bool pipelined(DBusConnection* conn, std::size_t n, Make make, Take take)
    {
        std::deque<PendingCall> in_flight;
        for (std::size_t sent = 0, taken = 0; taken < n;) {
            if (sent < n && in_flight.size() < calls_in_flight) {
                in_flight.emplace_back(conn, make(sent++));
                continue;
            }
            PendingCall& call = in_flight.front();
            DBusMessage* reply = call.reply();
            if (!call.answered() || !take(reply))
                return false;
            in_flight.pop_front();
            ++taken;
        }
        return true;
    }

    // Precondition: m_mutex is held.
    void keep(const Key& container, Layout layout)
    {
        if (!m_layouts.contains(container) && m_layouts.size() >= max_layouts) {
            auto oldest = m_layouts.begin();
            for (auto it = m_layouts.begin(); it != m_layouts.end(); ++it) {
                if (it->second.last_use < oldest->second.last_use)
                    oldest = it;
            }
            m_layouts.erase(oldest);
        }
        layout.last_use = ++m_uses;
        m_layouts[container] = std::move(layout);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;
    std::map<Key, Layout> m_layouts;
    std::map<Key, Counted> m_counted;
    std::uint64_t m_uses = 0;
    bool m_started = false;
    bool m_busy = false;
    Key m_learning; // while m_busy
    BusConnection m_bus; // the learner's thread alone
};

} // namespace

Ref<AtspiAccessible> learnt_child_at(AtspiAccessible* container, float x, float y)
{
    const auto key = key_of(container);
    if (!key)
        return {};
    Learner& learner = Learner::get();
    const auto candidate = learner.candidate(*key, x, y);
    if (!candidate)
        return {};
    ErrorSlot error;
    if (atspi_accessible_get_child_count(container, error.out()) == candidate->count && !error.failed()) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(container, candidate->index, error.out()));
        if (child && !error.failed() && key_of(child.get()) == candidate->child
            && application_extents(child.get()) == candidate->box) {
            found_by_boxes.fetch_add(1, std::memory_order_relaxed);
            return child;
        }
    }
    learner.forget(*key);
    return {};
}

void learn_if_large(AtspiAccessible* container)
{
    const auto key = key_of(container);
    if (!key)
        return;
    Learner& learner = Learner::get();
    const auto now = std::chrono::steady_clock::now();
    if (!learner.should_count(*key, now))
        return;
    ErrorSlot error;
    const gint count = atspi_accessible_get_child_count(container, error.out());
    if (error.failed())
        return;
    const bool large = count >= min_learnt_children && count <= max_learnt_children;
    learner.counted(*key, large, now);
    if (large)
        learner.learn(*key, count);
}

} // namespace havrel::ax::atspi

namespace havrel::ax {

bool wait_for_learnt_boxes(std::chrono::milliseconds timeout)
{
    return atspi::Learner::get().wait_idle(timeout);
}

std::uint64_t children_found_by_learnt_boxes()
{
    return atspi::found_by_boxes.load(std::memory_order_relaxed);
}

} // namespace havrel::ax

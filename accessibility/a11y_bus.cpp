// Reading and setting the accessibility bus's IsEnabled property over libdbus.
#include "accessibility/a11y_bus.h"

#include <cstdlib>

#include <dbus/dbus.h>

namespace havrel::ax::a11y_bus {

namespace {

// Bounds each blocking call below, so a session bus that never answers gives a null reply after
// three seconds instead of stalling the caller.
constexpr int call_timeout_ms = 3000;
constexpr const char* bus_name = "org.a11y.Bus";
constexpr const char* bus_path = "/org/a11y/bus";
constexpr const char* properties = "org.freedesktop.DBus.Properties";
constexpr const char* status_interface = "org.a11y.Status";
constexpr const char* enabled_property = "IsEnabled";

// A private connection to the session bus, closed with the object.
class SessionConnection {
public:
    // Each object opens its own private session connection. Any error is discarded and leaves
    // m_conn null, which call() then reports as a null reply. Exit-on-disconnect is switched off
    // so that losing the bus does not end the process.
    SessionConnection()
    {
        DBusError error;
        dbus_error_init(&error);
        m_conn = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        dbus_error_free(&error);
        if (m_conn)
            dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
    }
    // A private connection has to be closed before its last reference is dropped, so close comes
    // before unref.
    ~SessionConnection()
    {
        if (m_conn) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
    }
    SessionConnection(const SessionConnection&) = delete;
    SessionConnection& operator=(const SessionConnection&) = delete;

    // The reply, or null on any error. Takes over the message.
    DBusMessage* call(DBusMessage* message)
    {
        if (!m_conn || !message) {
            if (message)
                dbus_message_unref(message);
            return nullptr;
        }
        DBusError error;
        dbus_error_init(&error);
        // An error reply comes back as null, with its details in error. Those details are then
        // freed, so callers only ever see null.
        DBusMessage* answer = dbus_connection_send_with_reply_and_block(m_conn, message, call_timeout_ms, &error);
        dbus_message_unref(message);
        dbus_error_free(&error);
        return answer;
    }

private:
    DBusConnection* m_conn = nullptr;
};

} // namespace

// Properties.Get returns a variant. The result is set only when that variant holds a boolean, so
// an answer of any other type also yields none.
std::optional<bool> is_enabled()
{
    SessionConnection conn;
    DBusMessage* message = dbus_message_new_method_call(bus_name, bus_path, properties, "Get");
    // When the message cannot be built, call() receives null and returns null, which becomes none.
    if (message) {
        const char* interface = status_interface;
        const char* property = enabled_property;
        // dbus_message_append_args takes the addresses of the string pointers, hence the local
        // copies of the constants.
        dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    }
    DBusMessage* answer = conn.call(message);
    if (!answer)
        return std::nullopt;
    std::optional<bool> enabled;
    DBusMessageIter iter;
    if (dbus_message_iter_init(answer, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        DBusMessageIter variant;
        dbus_message_iter_recurse(&iter, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t value = FALSE;
            dbus_message_iter_get_basic(&variant, &value);
            enabled = value != FALSE;
        }
    }
    dbus_message_unref(answer);
    return enabled;
}

// Properties.Set takes (ssv). The variant has to be built with iterators, because append_args
// cannot append a variant.
bool set_enabled(bool enabled)
{
    SessionConnection conn;
    DBusMessage* message = dbus_message_new_method_call(bus_name, bus_path, properties, "Set");
    if (message) {
        const char* interface = status_interface;
        const char* property = enabled_property;
        dbus_bool_t value = enabled ? TRUE : FALSE;
        DBusMessageIter iter;
        DBusMessageIter variant;
        dbus_message_iter_init_append(message, &iter);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &property);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
        dbus_message_iter_close_container(&iter, &variant);
    }
    DBusMessage* answer = conn.call(message);
    if (!answer)
        return false;
    // True only for a method return; a null answer has already given false above.
    const bool ok = dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(answer);
    return ok;
}

// A non-empty AT_SPI_BUS_ADDRESS takes precedence without touching the bus; an empty value counts
// as unset.
std::optional<std::string> address()
{
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given)
        return std::string(given);
    SessionConnection conn;
    // GetAddress belongs to the org.a11y.Bus interface itself, not to Properties. A null message
    // is handled by call().
    DBusMessage* answer = conn.call(dbus_message_new_method_call(bus_name, bus_path, bus_name, "GetAddress"));
    if (!answer)
        return std::nullopt;
    std::optional<std::string> found;
    const char* text = nullptr;
    if (dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_METHOD_RETURN
        && dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text && *text)
        found = std::string(text);
    dbus_message_unref(answer);
    return found;
}

void keep_process_on_disconnect()
{
    DBusError error;
    dbus_error_init(&error);
    // dbus_bus_get hands out the process-wide shared connection with one extra reference. Dropping
    // that reference after changing the flag leaves the connection open for its other users.
    DBusConnection* shared = dbus_bus_get(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (shared) {
        dbus_connection_set_exit_on_disconnect(shared, FALSE);
        dbus_connection_unref(shared);
    }
}

} // namespace havrel::ax::a11y_bus

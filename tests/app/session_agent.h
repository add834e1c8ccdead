// The real agent under Xvfb on a private session bus, for the end-to-end tests of the tray,
// the demo scenes and highlight mode: the program enters private namespaces (its own /tmp and
// loopback, so the agent's fixed socket and port are its own) and runs again under
// dbus-run-session; the agent runs with a temporary HOME and its standard error in a file; a
// small D-Bus client reads and clicks the tray's menu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include "app/agent_harness.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "support/bus_service.h"
#include "support/isolation.h"
#include "support/session_bus.h"
#include "support/temp_home.h"

namespace havrel::testing {

using namespace std::chrono_literals;

// Private namespaces count as entered exactly when shared_host_reason gives back empty text, that
// is, when it names no reason.
inline bool in_private_namespaces()
{
    return shared_host_reason().empty();
}

// The test program's main: namespaces first (the run under the session bus inherits them),
// then the run under dbus-run-session.
inline std::optional<int> enter_private_session(int argc, char** argv)
{
    isolate_test_process();
    // The optional comes back unchanged from rerun_under_session_bus, so what an empty or filled
    // result means is decided there.
    return rerun_under_session_bus(argc, argv);
}

// The agent with a temporary HOME on a display, stopped (SIGTERM) with the object, on the
// test's private session bus (AgentRun keeps an agent off every bus otherwise).
inline std::vector<EnvChange> on_session_bus(std::vector<EnvChange> env)
{
    // The two bus variables come first, each with its current value, and the caller's changes are
    // appended after them in their own order. So an agent started with on_session_bus({{"X",
    // "1"}}) gets three entries, with X last.
    std::vector<EnvChange> changes;
    for (const char* name : { "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR" }) {
        const char* value = std::getenv(name);
        // An unset variable still gets an entry, holding no value, so both names are always in the
        // list.
        changes.push_back({ name, value ? std::optional<std::string>(value) : std::nullopt });
    }
    for (EnvChange& change : env)
        changes.push_back(std::move(change));
    return changes;
}

// Differs from AgentRun only in how it is built: the caller's environment is wrapped by
// on_session_bus, and the program defaults to havrel-agent found beside havrel.
class SessionAgent : public AgentRun {
public:
    SessionAgent(const TempHome& home, const std::string& display, std::vector<EnvChange> env = {},
        std::string program = program_beside_havrel("havrel-agent"))
        : AgentRun(home, display, std::move(program), on_session_bus(std::move(env)))
    {
    }
};

// A StatusNotifierWatcher on the session bus that only records registrations.
class FakeWatcher {
public:
    bool owned() const { return m_service.owned(); }
    // Returns a copy taken under the lock, so a caller can keep reading it while register_item
    // appends more names.
    std::vector<std::string> registered() const
    {
        std::lock_guard lock(m_mutex);
        return m_registered;
    }

private:
    // userdata is the watcher itself, handed to BusService as `this`. A name that fails to read is
    // not recorded, yet the call still gets an empty reply. Repeated registrations are all kept,
    // in arrival order.
    static int register_item(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto& self = *static_cast<FakeWatcher*>(userdata);
        const char* service = nullptr;
        if (sd_bus_message_read(m, "s", &service) >= 0) {
            std::lock_guard lock(self.m_mutex);
            self.m_registered.emplace_back(service);
        }
        return sd_bus_reply_method_return(m, "");
    }
    // Hosts are accepted and forgotten; only items are recorded.
    static int register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
    static int host_registered(
        sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int protocol_version(
        sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "i", 0);
    }

    // The table is a function-local static, so the pointer handed to BusService stays valid. Every
    // watcher shares it, and register_item tells them apart by userdata.
    static const sd_bus_vtable* vtable()
    {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", register_item, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", register_host, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", host_registered, 0, 0),
            SD_BUS_PROPERTY("ProtocolVersion", "i", protocol_version, 0, 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    // Mutable so that the const registered() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_registered;
    // Declared last, so it is built after the mutex and the list its callbacks use and destroyed
    // before them. Members are initialised in declaration order.
    BusService m_service { "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        vtable(), this };
};

// One entry of a D-Bus menu layout with its properties as text ("true"/"false" for booleans).
struct MenuLayout {
    std::int32_t id = 0;
    std::map<std::string, std::string> properties;
    std::vector<MenuLayout> children;

    // A missing property reads as empty text, so a missing "type" is not "separator" and a missing
    // "label" reads as "".
    std::string property(const std::string& name) const
    {
        auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second;
    }
    // "---" for a separator, else the label; children of a submenu follow in brackets.
    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        for (const MenuLayout& child : children) {
            // Only the children are listed, never this entry's own label. For children File, a
            // separator and Sub (holding A and B), the result is File, ---, Sub, [, A, B, ].
            out.push_back(child.property("type") == "separator" ? "---" : child.property("label"));
            if (!child.children.empty()) {
                out.emplace_back("[");
                for (std::string& label : child.labels())
                    out.push_back(std::move(label));
                out.emplace_back("]");
            }
        }
        return out;
    }
    // The id of the entry with this label, depth first.
    std::optional<std::int32_t> id_of(const std::string& label) const
    {
        // Each child is tested before its own descendants, and the first match wins; this entry
        // itself is never tested.
        for (const MenuLayout& child : children) {
            if (child.property("label") == label)
                return child.id;
            if (auto found = child.id_of(label))
                return found;
        }
        return std::nullopt;
    }
};

// A menu host's calls on the session bus.
class TrayClient {
public:
    // The connection is opened once and used by every call below.
    TrayClient() { sd_bus_open_user(&m_bus); }
    ~TrayClient()
    {
        // Queued messages are flushed before the connection is closed and released.
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }

    std::optional<std::string> string_property(
        const std::string& service, const char* path, const char* interface, const char* name)
    {
        char* value = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The string is allocated for the caller; it is copied into a std::string and freed. The
        // error is freed on every path.
        const int r = sd_bus_get_property_string(m_bus, service.c_str(), path, interface, name, &error, &value);
        sd_bus_error_free(&error);
        if (r < 0)
            return std::nullopt;
        std::string text(value);
        std::free(value);
        return text;
    }

    // The item's "Menu" object path.
    std::optional<std::string> menu_path(const std::string& service)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The property is read as an object path; on any failure the result stays empty.
        int r = sd_bus_get_property(
            m_bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu", &error, &reply, "o");
        sd_bus_error_free(&error);
        std::optional<std::string> path;
        const char* text = nullptr;
        if (r >= 0 && sd_bus_message_read(reply, "o", &text) >= 0)
            path = text;
        sd_bus_message_unref(reply);
        return path;
    }

    // The icon's first pixmap: width, height and the ARGB bytes.
    std::optional<std::tuple<int, int, std::vector<std::uint8_t>>> icon(const std::string& service)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_get_property(m_bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
            "IconPixmap", &error, &reply, "a(iiay)");
        sd_bus_error_free(&error);
        std::optional<std::tuple<int, int, std::vector<std::uint8_t>>> out;
        // Only the first struct of the array is read; an empty array makes the second enter fail,
        // and no icon is returned.
        if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0
            && sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            int w = 0, h = 0;
            const void* data = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read(reply, "ii", &w, &h) >= 0
                && sd_bus_message_read_array(reply, 'y', &data, &size) >= 0)
                out.emplace(w, h,
                    std::vector<std::uint8_t>(
                        static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size));
        }
        sd_bus_message_unref(reply);
        return out;
    }

    // The tooltip's title.
    std::optional<std::string> tooltip_title(const std::string& service)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // ToolTip is (icon name, pixmaps, title, description): the icon name is read and dropped,
        // the pixmaps are skipped and the title is kept. The description is never read.
        int r = sd_bus_get_property(m_bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
            "ToolTip", &error, &reply, "(sa(iiay)ss)");
        sd_bus_error_free(&error);
        std::optional<std::string> title;
        const char* icon = nullptr;
        const char* text = nullptr;
        if (r >= 0 && sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0
            && sd_bus_message_read(reply, "s", &icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0
            && sd_bus_message_read(reply, "s", &text) >= 0)
            title = text;
        sd_bus_message_unref(reply);
        return title;
    }

    // The widths of the icon's pixmaps, in order.
    std::vector<int> icon_sizes(const std::string& service)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_get_property(m_bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
            "IconPixmap", &error, &reply, "a(iiay)");
        sd_bus_error_free(&error);
        std::vector<int> sizes;
        if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0) {
            // Each struct is entered, its width taken and its bytes skipped before leaving it. A
            // read error stops the loop and keeps the widths gathered so far.
            while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
                int w = 0, h = 0;
                if (sd_bus_message_read(reply, "ii", &w, &h) < 0 || sd_bus_message_skip(reply, "ay") < 0)
                    break;
                sizes.push_back(w);
                sd_bus_message_exit_container(reply);
            }
        }
        sd_bus_message_unref(reply);
        return sizes;
    }

    std::optional<MenuLayout> layout(const std::string& service, const std::string& path)
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // In the dbusmenu protocol, parent 0 with depth -1 and an empty property list asks for the
        // whole tree with every property.
        int r = sd_bus_call_method(m_bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout", &error,
            &reply, "iias", 0, -1, 0);
        sd_bus_error_free(&error);
        std::optional<MenuLayout> out;
        std::uint32_t revision = 0;
        // The revision is read only to get past it; it is not used.
        if (r >= 0 && sd_bus_message_read(reply, "u", &revision) >= 0) {
            MenuLayout root;
            if (read_layout(reply, root))
                out = std::move(root);
        }
        sd_bus_message_unref(reply);
        return out;
    }

    bool click(const std::string& service, const std::string& path, std::int32_t id)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Sends a "clicked" event with an integer 0 as data and timestamp 0. The result only says
        // whether the call itself succeeded.
        int r = sd_bus_call_method(m_bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event", &error,
            nullptr, "isvu", id, "clicked", "i", 0, 0u);
        sd_bus_error_free(&error);
        return r >= 0;
    }

private:
    // Each entry is a struct of id, property dictionary and an array of variants, each variant
    // wrapping another such struct; children are read by recursion. A false result leaves the
    // message part way through.
    static bool read_layout(sd_bus_message* m, MenuLayout& out)
    {
        if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0)
            return false;
        if (sd_bus_message_read(m, "i", &out.id) < 0)
            return false;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
            return false;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* contents = nullptr;
            char type = 0;
            sd_bus_message_read(m, "s", &key);
            sd_bus_message_peek_type(m, &type, &contents);
            sd_bus_message_enter_container(m, 'v', contents);
            std::string value;
            // Only string, boolean and int32 values become text; any other type is skipped and
            // stored as an empty string.
            if (std::string_view(contents) == "s") {
                const char* s = nullptr;
                sd_bus_message_read(m, "s", &s);
                value = s;
            } else if (std::string_view(contents) == "b") {
                int b = 0;
                sd_bus_message_read(m, "b", &b);
                value = b ? "true" : "false";
            } else if (std::string_view(contents) == "i") {
                std::int32_t i = 0;
                sd_bus_message_read(m, "i", &i);
                value = std::to_string(i);
            } else {
                sd_bus_message_skip(m, contents);
            }
            // Leaves the variant first, then the dictionary entry; both exits are needed before
            // the next entry can be entered.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            // A key that appears twice keeps its later value.
            out.properties[key] = value;
        }
        // Leaves the property dictionary so that the children array comes next.
        sd_bus_message_exit_container(m);
        if (sd_bus_message_enter_container(m, 'a', "v") <= 0)
            return false;
        // Each child variant is left only after the recursive call has left the child's struct.
        while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
            MenuLayout child;
            if (!read_layout(m, child))
                return false;
            out.children.push_back(std::move(child));
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        // This last exit leaves the entry's own struct, and its result decides success.
        return sd_bus_message_exit_container(m) >= 0;
    }

    // Stays null when opening the bus fails; the destructor checks for that.
    sd_bus* m_bus = nullptr;
};

} // namespace havrel::testing

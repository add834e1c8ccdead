// The tray on Linux: a StatusNotifierItem at /StatusNotifierItem and its com.canonical.dbusmenu
// menu at /MenuBar, on the session bus through sd-bus, registered with the
// StatusNotifierWatcher: at once when one runs, and again whenever the watcher's name gets a new
// owner (a panel that starts after the agent, or restarts).
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/status_tray.h"

namespace havrel {

namespace {

// The item and its menu live at these two fixed paths; the item's Menu property answers with
// menu_path, which is how the desktop finds the menu object.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// The watcher's well-known name: start() calls RegisterStatusNotifierItem on it, and
// watcher_changed matches NameOwnerChanged on this same name to register again.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
// A watcher that does not answer in this time counts as none; the agent's start waits no longer.
constexpr std::uint64_t register_timeout_usec = 2'000'000;
// Reported as the menu's Version property by menu_property.
constexpr std::uint32_t dbusmenu_version = 3;

// One entry in the flat table m_nodes: an entry's TrayItemId is its index there, and children
// holds ids rather than nodes, so the tree is walked by looking ids up. Node 0 is the root, with
// the default kind Submenu and no label.
struct MenuNode {
    TrayMenuEntry::Kind kind = TrayMenuEntry::Kind::Submenu; // the root is a submenu
    std::string label;
    bool checked = false;
    bool enabled = true;
    std::vector<TrayItemId> children;
};

// Prefers the message the bus error carries; otherwise falls back to the errno text of the
// negative return code, so r = -ENOENT gives the text for ENOENT.
std::string bus_error_text(const sd_bus_error& error, int r)
{
    if (sd_bus_error_is_set(&error) && error.message)
        return error.message;
    return std::strerror(-r);
}

// Reads and frees a string array.
std::vector<std::string> read_strings(sd_bus_message* m, int& r)
{
    std::vector<std::string> out;
    char** strv = nullptr;
    // The strv read allocates the array and every string, which the caller then owns, hence the
    // frees below; r passes the read's result back to the caller, and on failure or a null array
    // the result is empty.
    r = sd_bus_message_read_strv(m, &strv);
    if (r < 0 || !strv)
        return out;
    // Each string is copied before it is freed; an empty list yields an empty vector, which
    // wanted() treats as every property.
    for (char** s = strv; *s; ++s) {
        out.emplace_back(*s);
        std::free(*s);
    }
    std::free(strv);
    return out;
}

// Bus callbacks are static functions that get this object back through the userdata given at
// registration (see self), so the exported object must stay at the address it had when start()
// ran; create_status_tray keeps it behind a unique_ptr.
class SniTray final : public StatusTray {
public:
    SniTray(const TraySpec& spec, TrayMenuHandler handler)
        : m_spec(spec)
        , m_handler(std::move(handler))
    {
        // The table is built depth first: add_node gives each entry the next index before its
        // children. A menu [A, Submenu B [C], D] gives A=1, B=2, C=3, D=4, and the root's children
        // are {1, 2, 4}.
        m_nodes.emplace_back(); // id 0, the root
        std::vector<TrayItemId> top;
        for (const TrayMenuEntry& entry : spec.menu)
            top.push_back(add_node(entry));
        m_nodes[0].children = std::move(top);
    }

    // The slots are released before the bus, so the exported objects and the match go away while
    // the connection still exists; the bus is flushed of queued messages before it closes.
    ~SniTray() override
    {
        for (sd_bus_slot* slot : m_slots)
            sd_bus_slot_unref(slot);
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }

    // Runs once, before any dispatch: opens the user bus, exports both objects, takes a
    // per-process name, watches for a watcher, then registers. A missing watcher does not fail
    // start; only its reason is kept in m_unregistered.
    Result<void> start()
    {
        int r = sd_bus_open_user(&m_bus);
        if (r < 0)
            return make_error(std::string("no session bus: ") + std::strerror(-r));
        // Static because the bus refers to the table for as long as the slot lives. Every property
        // goes to item_property, which switches on the name; all but ToolTip are flagged const,
        // telling clients they never change.
        static const sd_bus_vtable item_vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Category", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Id", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Title", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("WindowId", "i", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconThemePath", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("OverlayIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionMovieName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            // Changes are told by NewToolTip, as the item's other New* signals tell theirs.
            SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, 0),
            SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Menu", "o", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            // The menu is the item: a click shows it, so the activations do nothing.
            SD_BUS_METHOD("ContextMenu", "ii", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Activate", "ii", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Scroll", "is", "", ignore_call, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("NewTitle", "", 0),
            SD_BUS_SIGNAL("NewIcon", "", 0),
            SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
            SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
            SD_BUS_SIGNAL("NewToolTip", "", 0),
            SD_BUS_SIGNAL("NewStatus", "s", 0),
            SD_BUS_VTABLE_END,
        };
        // Every method reads the flat table through the userdata this object registers;
        // ItemsPropertiesUpdated is the one signal the code sends (emit_properties).
        static const sd_bus_vtable menu_vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetProperty", "is", "v", get_property, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", event_group, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
            SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
            SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
            SD_BUS_VTABLE_END,
        };
        // One slot pointer is reused for each registration, and each result goes into m_slots at
        // once, so the destructor releases every slot even when a later step fails.
        sd_bus_slot* slot = nullptr;
        if ((r = sd_bus_add_object_vtable(m_bus, &slot, item_path, item_interface, item_vtable, this)) < 0)
            return make_error(std::string("cannot export the status item: ") + std::strerror(-r));
        m_slots.push_back(slot);
        if ((r = sd_bus_add_object_vtable(m_bus, &slot, menu_path, menu_interface, menu_vtable, this)) < 0)
            return make_error(std::string("cannot export the menu: ") + std::strerror(-r));
        m_slots.push_back(slot);

        // A name unique to this process: pid 4242 gives org.kde.StatusNotifierItem-4242-1. It is
        // the name handed to the watcher.
        m_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        // With flags 0 the request neither queues nor replaces an owner, so a name already taken
        // fails start.
        if ((r = sd_bus_request_name(m_bus, m_name.c_str(), 0)) < 0)
            return make_error("cannot own " + m_name + ": " + std::strerror(-r));
        // Watched before the first attempt, so a watcher that starts in between is not missed:
        // a watcher that starts later (a panel started after the agent, or restarted) is told
        // about the item then. Only the watcher's name is matched, not every name on the bus.
        const std::string match = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/"
                                              "DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                              "arg0='")
            + watcher_name + "'";
        // arg0 limits NameOwnerChanged to the watcher's name; watcher_changed still checks the
        // name itself.
        if ((r = sd_bus_add_match(m_bus, &slot, match.c_str(), watcher_changed, this)) < 0)
            return make_error(std::string("cannot watch for a StatusNotifierWatcher: ") + std::strerror(-r));
        m_slots.push_back(slot);

        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The first registration waits for its reply, bounded by register_timeout_usec (two
        // seconds), so start returns once a watcher answered or the time ran out.
        r = sd_bus_message_new_method_call(
            m_bus, &call, watcher_name, watcher_path, watcher_interface, "RegisterStatusNotifierItem");
        if (r >= 0)
            r = sd_bus_message_append(call, "s", m_name.c_str());
        if (r >= 0)
            r = sd_bus_call(m_bus, call, register_timeout_usec, &error, &reply);
        // The error text is taken before the error is freed; the call and the reply are released
        // on every path, a null reply included.
        std::string text = r < 0 ? bus_error_text(error, r) : std::string();
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        // The item stays exported: it registers later through watcher_changed, which clears this
        // reason when the watcher accepts.
        if (r < 0)
            m_unregistered = "no StatusNotifierWatcher on the session bus: " + text;
        return {};
    }

    std::optional<std::string> unregistered_reason() const override { return m_unregistered; }

    // Every index above 0 is an entry, already in menu order because add_node numbered them depth
    // first; the root is left out. Four entries give {1, 2, 3, 4}.
    std::vector<TrayItemId> entry_ids() const override
    {
        std::vector<TrayItemId> ids;
        for (std::size_t i = 1; i < m_nodes.size(); ++i)
            ids.push_back(TrayItemId(i));
        return ids;
    }

    // Does nothing before start or after the bus broke. Each sd_bus_process call handles at most
    // one message and returns 0 once none is left, so the loop drains what arrived without
    // blocking; the method handlers run inside it, on this thread.
    void dispatch() override
    {
        if (!m_bus || m_broken)
            return;
        for (;;) {
            const int r = sd_bus_process(m_bus, nullptr);
            if (r < 0) {
                // The bus went away: the tray is gone for good.
                m_broken = true;
                return;
            }
            if (r == 0)
                break;
        }
        // Replies and signals the handlers queued are written out before returning.
        sd_bus_flush(m_bus);
    }

    void set_label(TrayItemId id, const std::string& label) override
    {
        // id 0 is the root and has no label; an unknown id or an unchanged label sends nothing.
        if (id == 0 || !node(id) || m_nodes[std::size_t(id)].label == label)
            return;
        m_nodes[std::size_t(id)].label = label;
        // The label is stored even when the bus is gone, so the table stays current for any later
        // GetLayout.
        if (m_bus && !m_broken) {
            emit_properties(id, { "label" });
            sd_bus_flush(m_bus);
        }
    }

    void set_tooltip(const std::string& tooltip) override
    {
        // m_spec.tooltip is what item_property reads for ToolTip, so NewToolTip only tells the
        // desktop to read it again; an unchanged tooltip sends nothing.
        if (m_spec.tooltip == tooltip)
            return;
        m_spec.tooltip = tooltip;
        if (m_bus && !m_broken) {
            sd_bus_emit_signal(m_bus, item_path, item_interface, "NewToolTip", "");
            sd_bus_flush(m_bus);
        }
    }

private:
    // The node is pushed before recursing, which reserves its id ahead of its children's; children
    // are attached by index afterwards because push_back during the recursion can reallocate
    // m_nodes and invalidate any reference to this node.
    TrayItemId add_node(const TrayMenuEntry& entry)
    {
        const auto id = TrayItemId(m_nodes.size());
        MenuNode node;
        node.kind = entry.kind;
        node.label = entry.label;
        node.checked = entry.checked;
        node.enabled = entry.enabled;
        m_nodes.push_back(node);
        std::vector<TrayItemId> children;
        for (const TrayMenuEntry& child : entry.children)
            children.push_back(add_node(child));
        m_nodes[std::size_t(id)].children = std::move(children);
        return id;
    }

    // Checks an id that came from the bus: a negative or too large id gives null, which callers
    // turn into an UnknownId error or skip.
    const MenuNode* node(TrayItemId id) const
    {
        return id >= 0 && std::size_t(id) < m_nodes.size() ? &m_nodes[std::size_t(id)] : nullptr;
    }

    static SniTray& self(void* userdata) { return *static_cast<SniTray*>(userdata); }

    // The icons as an a(iiay): each ARGB32 in network byte order.
    static int append_pixmaps(sd_bus_message* reply, const std::vector<TrayIcon>& icons)
    {
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        for (const TrayIcon& icon : icons) {
            if (r < 0)
                return r;
            // An icon whose byte count disagrees with its size is skipped rather than failing the
            // reply; with no icons the array is empty.
            if (icon.width <= 0 || icon.height <= 0
                || icon.rgba.size() != std::size_t(icon.width) * std::size_t(icon.height) * 4)
                continue;
            std::vector<std::uint8_t> argb(icon.rgba.size());
            // Reorders each pixel's bytes from R,G,B,A to A,R,G,B: bytes 10 20 30 FF become FF 10
            // 20 30.
            for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
                argb[i] = icon.rgba[i + 3];
                argb[i + 1] = icon.rgba[i];
                argb[i + 2] = icon.rgba[i + 1];
                argb[i + 3] = icon.rgba[i + 2];
            }
            if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0)
                return r;
            if ((r = sd_bus_message_append(reply, "ii", icon.width, icon.height)) < 0)
                return r;
            if ((r = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size())) < 0)
                return r;
            r = sd_bus_message_close_container(reply);
        }
        // r carries the first failure out of the loop; the array is closed only when every entry
        // was written.
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }

    // Answers each property of item_vtable from m_spec or a fixed value; any name not matched
    // falls through to an empty string, so each such property has signature s.
    static int item_property(
        sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata, sd_bus_error*)
    {
        const SniTray& tray = self(userdata);
        const std::string_view name = property;
        if (name == "Category")
            return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (name == "Id")
            return sd_bus_message_append(reply, "s", tray.m_spec.id.c_str());
        if (name == "Title")
            return sd_bus_message_append(reply, "s", tray.m_spec.title.c_str());
        if (name == "Status")
            return sd_bus_message_append(reply, "s", "Active");
        if (name == "WindowId")
            return sd_bus_message_append(reply, "i", 0);
        if (name == "IconPixmap")
            return append_pixmaps(reply, tray.m_spec.icons);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return append_pixmaps(reply, {});
        if (name == "ToolTip") {
            // Of the struct's four fields only the third carries m_spec.tooltip: the icon name and
            // the last string are empty, the pixmap array has no icons.
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r >= 0)
                r = sd_bus_message_append(reply, "s", "");
            if (r >= 0)
                r = append_pixmaps(reply, {});
            if (r >= 0)
                r = sd_bus_message_append(reply, "ss", tray.m_spec.tooltip.c_str(), "");
            return r < 0 ? r : sd_bus_message_close_container(reply);
        }
        if (name == "ItemIsMenu")
            return sd_bus_message_append(reply, "b", 1);
        if (name == "Menu")
            return sd_bus_message_append(reply, "o", menu_path);
        // IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName.
        return sd_bus_message_append(reply, "s", "");
    }

    static int menu_property(
        sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*)
    {
        const std::string_view name = property;
        if (name == "Version")
            return sd_bus_message_append(reply, "u", dbusmenu_version);
        if (name == "TextDirection")
            return sd_bus_message_append(reply, "s", "ltr");
        if (name == "Status")
            return sd_bus_message_append(reply, "s", "normal");
        // The only property left is IconThemePath: an empty string array (count 0).
        return sd_bus_message_append(reply, "as", 0);
    }

    // Replies with an empty return, so the caller sees success.
    static int ignore_call(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

    static bool wanted(const std::vector<std::string>& names, std::string_view name)
    {
        // An empty list asks for every property, as dbusmenu callers send it.
        if (names.empty())
            return true;
        for (const std::string& n : names) {
            if (n == name)
                return true;
        }
        return false;
    }

    template<typename... Value>
    static int append_entry(sd_bus_message* m, const char* key, const char* type, Value... value)
    {
        // Writes one {sv} dict entry: the key, then a variant holding value. type serves both as
        // the variant's signature and as the append format, so it must be one complete type such
        // as s, b or i.
        int r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0)
            r = sd_bus_message_append(m, "s", key);
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'v', type);
        if (r >= 0)
            r = sd_bus_message_append(m, type, value...);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }

    // The a{sv} of one entry: only the properties asked for (all with an empty list).
    int append_properties(sd_bus_message* m, TrayItemId id, const std::vector<std::string>& names) const
    {
        // node(id) is used unchecked: every caller passes an id it has already checked or taken
        // from the table.
        const MenuNode& n = *node(id);
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        auto add = [&](const char* key, const char* type, auto... value) {
            if (r >= 0 && wanted(names, key))
                r = append_entry(m, key, type, value...);
        };
        using Kind = TrayMenuEntry::Kind;
        // A separator reports only its type; the root (id 0) gets no label, enabled or visible,
        // only children-display.
        if (n.kind == Kind::Separator) {
            add("type", "s", "separator");
        } else {
            if (id != 0) {
                add("label", "s", n.label.c_str());
                add("enabled", "b", int(n.enabled));
                add("visible", "b", 1);
            }
            if (n.kind == Kind::Submenu)
                add("children-display", "s", "submenu");
            if (n.kind == Kind::CheckItem) {
                add("toggle-type", "s", "checkmark");
                // 1 when the mark is set, 0 when not.
                add("toggle-state", "i", n.checked ? 1 : 0);
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }

    // (ia{sv}av) of an entry and its children down to depth (-1: all).
    int append_layout(sd_bus_message* m, TrayItemId id, int depth, const std::vector<std::string>& names) const
    {
        // depth drops by one per level and -1 stays -1, so depth 1 from the root writes the top
        // entries with empty child arrays. Each child is wrapped in a variant, as the av signature
        // needs.
        int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
        if (r >= 0)
            r = sd_bus_message_append(m, "i", id);
        if (r >= 0)
            r = append_properties(m, id, names);
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'a', "v");
        if (depth != 0) {
            for (TrayItemId child : node(id)->children) {
                if (r >= 0)
                    r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
                if (r >= 0)
                    r = append_layout(m, child, depth < 0 ? -1 : depth - 1, names);
                if (r >= 0)
                    r = sd_bus_message_close_container(m);
            }
        }
        // Closes the child array here, then the struct on the return.
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }

    static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        const SniTray& tray = self(userdata);
        std::int32_t parent = 0;
        std::int32_t depth = -1;
        int r = sd_bus_message_read(m, "ii", &parent, &depth);
        if (r < 0)
            return r;
        const std::vector<std::string> names = read_strings(m, r);
        if (r < 0)
            return r;
        // An unknown parent fails the call; ids from 0 to the table's size are known.
        if (!tray.node(parent))
            return sd_bus_error_setf(error, "com.canonical.dbusmenu.Error.UnknownId", "no entry %d", parent);
        sd_bus_message* reply = nullptr;
        // The reply is built by hand for its recursive layout; it starts with m_revision, and a
        // null bus in sd_bus_send sends it on the bus the message came from.
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0)
            return r;
        r = sd_bus_message_append(reply, "u", tray.m_revision);
        if (r >= 0)
            r = tray.append_layout(reply, parent, depth, names);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        const SniTray& tray = self(userdata);
        const std::int32_t* ids = nullptr;
        std::size_t size = 0;
        int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
        if (r < 0)
            return r;
        // size is in bytes, so 12 bytes give three ids.
        const std::vector<std::int32_t> wanted_ids(ids, ids + size / sizeof(std::int32_t));
        const std::vector<std::string> names = read_strings(m, r);
        if (r < 0)
            return r;
        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0)
            return r;
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        for (std::int32_t id : wanted_ids) {
            // An unknown id is left out of the reply rather than failing it; after a failure the
            // loop runs on without writing anything.
            if (r < 0 || !tray.node(id))
                continue;
            r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
            if (r >= 0)
                r = sd_bus_message_append(reply, "i", id);
            if (r >= 0)
                r = tray.append_properties(reply, id, names);
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        const SniTray& tray = self(userdata);
        std::int32_t id = 0;
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "is", &id, &name);
        if (r < 0)
            return r;
        const MenuNode* n = tray.node(id);
        if (!n)
            return sd_bus_error_setf(error, "com.canonical.dbusmenu.Error.UnknownId", "no entry %d", id);
        // Only label, enabled and, for a check item, toggle-state are answered; any other name is
        // an UnknownProperty error.
        const std::string_view key = name;
        if (key == "label")
            return sd_bus_reply_method_return(m, "v", "s", n->label.c_str());
        if (key == "enabled")
            return sd_bus_reply_method_return(m, "v", "b", int(n->enabled));
        if (key == "toggle-state" && n->kind == TrayMenuEntry::Kind::CheckItem)
            return sd_bus_reply_method_return(m, "v", "i", n->checked ? 1 : 0);
        return sd_bus_error_setf(error, "com.canonical.dbusmenu.Error.UnknownProperty", "no property %s", name);
    }

    // A chosen entry: a check item flips its mark (and says so), then the handler runs.
    bool choose(TrayItemId id)
    {
        // Returns whether the id names an entry, for the UnknownId reply. A disabled entry, a
        // separator or a submenu is known but chooses nothing. The handler is not called here: ids
        // wait in m_chosen for run_chosen.
        if (id == 0 || !node(id))
            return false;
        MenuNode& n = m_nodes[std::size_t(id)];
        if (!n.enabled || (n.kind != TrayMenuEntry::Kind::Item && n.kind != TrayMenuEntry::Kind::CheckItem))
            return true;
        if (n.kind == TrayMenuEntry::Kind::CheckItem) {
            n.checked = !n.checked;
            // The new mark reaches the desktop before the handler runs.
            emit_properties(id, { "toggle-state" });
        }
        m_chosen.push_back(id);
        return true;
    }

    // ItemsPropertiesUpdated with the entry's current values of these properties.
    void emit_properties(TrayItemId id, const std::vector<std::string>& names)
    {
        sd_bus_message* signal = nullptr;
        // Sends the entry's listed properties and an empty list of removed ones (a(ias) with count
        // 0); a failing step drops the signal without a report. With {"label"} only the label goes
        // out.
        int r = sd_bus_message_new_signal(m_bus, &signal, menu_path, menu_interface, "ItemsPropertiesUpdated");
        if (r >= 0)
            r = sd_bus_message_open_container(signal, 'a', "(ia{sv})");
        if (r >= 0)
            r = sd_bus_message_open_container(signal, 'r', "ia{sv}");
        if (r >= 0)
            r = sd_bus_message_append(signal, "i", id);
        if (r >= 0)
            r = append_properties(signal, id, names);
        if (r >= 0)
            r = sd_bus_message_close_container(signal);
        if (r >= 0)
            r = sd_bus_message_close_container(signal);
        if (r >= 0)
            r = sd_bus_message_append(signal, "a(ias)", 0);
        if (r >= 0)
            sd_bus_send(m_bus, signal, nullptr);
        sd_bus_message_unref(signal);
    }

    // The handler runs after the reply has gone out: it may end the process.
    void run_chosen()
    {
        std::vector<TrayItemId> chosen;
        // The queue is emptied before any handler runs; the flush then sends the reply the caller
        // has just queued, so it is out before a handler can end the process.
        chosen.swap(m_chosen);
        if (chosen.empty())
            return;
        sd_bus_flush(m_bus);
        for (TrayItemId id : chosen)
            m_handler(id);
    }

    static int event(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        SniTray& tray = self(userdata);
        std::int32_t id = 0;
        const char* kind = nullptr;
        int r = sd_bus_message_read(m, "is", &id, &kind);
        if (r < 0)
            return r;
        bool known = true;
        // Only clicked chooses; any other kind is acknowledged and does nothing. An unknown id is
        // an error only for clicked.
        if (std::string_view(kind) == "clicked")
            known = tray.choose(id);
        if (!known)
            return sd_bus_error_setf(error, "com.canonical.dbusmenu.Error.UnknownId", "no entry %d", id);
        // The reply is queued first, and run_chosen flushes it before calling the handler.
        r = sd_bus_reply_method_return(m, "");
        tray.run_chosen();
        return r;
    }

    static int event_group(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        SniTray& tray = self(userdata);
        std::vector<std::int32_t> unknown;
        int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
        // Walks the array of (id, kind, data, timestamp) structs, skipping data and timestamp; an
        // enter that returns 0 means the array is exhausted and ends the loop.
        while (r >= 0) {
            r = sd_bus_message_enter_container(m, 'r', "isvu");
            if (r <= 0)
                break;
            std::int32_t id = 0;
            const char* kind = nullptr;
            if ((r = sd_bus_message_read(m, "is", &id, &kind)) < 0)
                return r;
            if ((r = sd_bus_message_skip(m, "vu")) < 0)
                return r;
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
            // A clicked id that names no entry is collected for the reply instead of failing the
            // whole group.
            if (std::string_view(kind) == "clicked" && !tray.choose(id))
                unknown.push_back(id);
        }
        if (r < 0)
            return r;
        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0)
            return r;
        r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        tray.run_chosen();
        return r;
    }

    // Answers false for every id: no entry has to be refreshed before the menu opens. The group
    // form returns both arrays empty.
    static int about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

    static int about_to_show_group(sd_bus_message* m, void*, sd_bus_error*)
    {
        return sd_bus_reply_method_return(m, "aiai", 0, 0);
    }

    static int watcher_changed(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        SniTray& tray = self(userdata);
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // Returns 0 on every path, unreadable messages included, so the match stays installed.
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
            return 0;
        // An empty new owner means the watcher left; only a new owner triggers registration, sent
        // without waiting so dispatch never blocks on it.
        if (std::string_view(name) != watcher_name || !new_owner || !*new_owner)
            return 0;
        sd_bus_call_method_async(tray.m_bus, nullptr, watcher_name, watcher_path, watcher_interface,
            "RegisterStatusNotifierItem", registered, &tray, "s", tray.m_name.c_str());
        return 0;
    }

    static int registered(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        SniTray& tray = self(userdata);
        // A successful reply clears the reason; an error reply leaves m_unregistered as it was.
        if (!sd_bus_message_is_method_error(m, nullptr))
            tray.m_unregistered.reset();
        return 0;
    }

    // A copy: set_tooltip changes its tooltip in place, and item_property reads it on each query.
    TraySpec m_spec;
    TrayMenuHandler m_handler;
    std::vector<MenuNode> m_nodes;
    // Ids chosen during the current Event or EventGroup call; run_chosen empties it.
    std::vector<TrayItemId> m_chosen;
    std::uint32_t m_revision = 1;
    sd_bus* m_bus = nullptr;
    std::vector<sd_bus_slot*> m_slots;
    std::string m_name;
    std::optional<std::string> m_unregistered; // why no watcher holds the item
    // Set once sd_bus_process fails; from then on dispatch and the setters leave the bus alone.
    bool m_broken = false;
};

} // namespace

Result<std::unique_ptr<StatusTray>> create_status_tray(const TraySpec& spec, TrayMenuHandler handler)
{
    auto tray = std::make_unique<SniTray>(spec, std::move(handler));
    // A failed start destroys the tray here, which releases whatever slots and bus start had
    // created.
    if (auto started = tray->start(); !started.ok())
        return make_error(started.error());
    return std::unique_ptr<StatusTray>(std::move(tray));
}

} // namespace havrel

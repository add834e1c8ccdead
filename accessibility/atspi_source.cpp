// AT-SPI2 elements behind the element-source interface.
#include "accessibility/atspi_source.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <atspi/atspi.h>

#include "accessibility/a11y_bus.h"
#include "accessibility/window_scale.h"
#include "accessibility/x11_windows.h"

namespace havrel::ax {

namespace {

// Bounds of the searches that walk other applications' trees.
constexpr int max_point_descent = 256;
constexpr int max_focus_search_nodes = 5000;
constexpr int max_focus_search_depth = 64;
// Events that libatspi queued (its cache updates) are taken in before each query, at most
// this many at a time.
constexpr int max_pending_events = 1000;

std::recursive_mutex& atspi_mutex()
{
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

using AtspiLock = std::lock_guard<std::recursive_mutex>;

// A GError out-parameter that frees what it receives.
class ErrorSlot {
public:
    ~ErrorSlot() { clear(); }
    GError** out()
    {
        clear();
        return &m_error;
    }
    bool failed() const { return m_error != nullptr; }

private:
    void clear()
    {
        if (m_error)
            g_error_free(m_error);
        m_error = nullptr;
    }
    GError* m_error = nullptr;
};

// A GObject reference that is released under the libatspi lock.
template<typename T> class Ref {
public:
    Ref() = default;
    explicit Ref(T* object)
        : m_object(object)
    {
    }
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset()
    {
        if (m_object) {
            AtspiLock lock(atspi_mutex());
            g_object_unref(m_object);
        }
        m_object = nullptr;
    }

private:
    T* m_object = nullptr;
};

std::optional<std::string> take_string(gchar* text)
{
    if (!text)
        return std::nullopt;
    std::string copy(text);
    g_free(text);
    return copy;
}

std::optional<std::string> non_empty(std::optional<std::string> text)
{
    if (text && text->empty())
        return std::nullopt;
    return text;
}

bool atspi_up = false;

// Precondition: the libatspi lock is held.
void take_pending_events()
{
    for (int i = 0; i < max_pending_events && g_main_context_iteration(nullptr, FALSE); ++i) { }
}

// Precondition: the libatspi lock is held. True once libatspi is initialised; a failed
// start is undone so that a later call (a bus started since) can try again.
bool ensure_atspi()
{
    if (!atspi_up) {
        const int status = atspi_init();
        if (status != 0 && status != 1) {
            atspi_exit();
            return false;
        }
        atspi_up = true;
        a11y_bus::keep_process_on_disconnect();
    }
    take_pending_events();
    return true;
}

bool same_object(AtspiAccessible* a, AtspiAccessible* b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    const AtspiObject& x = a->parent;
    const AtspiObject& y = b->parent;
    return x.path && y.path && x.app && y.app && x.app->bus_name && y.app->bus_name && std::strcmp(x.path, y.path) == 0
        && std::strcmp(x.app->bus_name, y.app->bus_name) == 0;
}

struct StateRead {
    Ref<AtspiStateSet> set;
    bool has(AtspiStateType state) const { return set && atspi_state_set_contains(set.get(), state); }
};

StateRead read_states(AtspiAccessible* a)
{
    return { Ref<AtspiStateSet>(atspi_accessible_get_state_set(a)) };
}

// The extents as the application reports them: in its own pixels, which are the screen's
// only for a program drawn at scale 1.
std::optional<Rect> application_extents(AtspiAccessible* a)
{
    Ref<AtspiComponent> component(atspi_accessible_get_component_iface(a));
    if (!component)
        return std::nullopt;
    ErrorSlot error;
    AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
    if (!r || error.failed()) {
        g_free(r);
        return std::nullopt;
    }
    Rect rect { { double(r->x), double(r->y) }, { double(r->width), double(r->height) } };
    g_free(r);
    return rect;
}

// How each application's pixels map to the screen's, learnt when the element under a point
// was looked up in one of its windows; the applications not listed draw at scale 1. Like the
// process cache below, it holds a reference to each application object.
constexpr std::size_t max_cached_mappings = 256;

std::map<AtspiApplication*, ScreenMapping>& mapping_cache()
{
    static auto* cache = new std::map<AtspiApplication*, ScreenMapping>();
    return *cache;
}

// Precondition: the libatspi lock is held.
void remember_mapping(AtspiApplication* app, const ScreenMapping& mapping)
{
    if (!app)
        return;
    auto& cache = mapping_cache();
    auto it = cache.find(app);
    if (it != cache.end()) {
        if (mapping.is_identity()) {
            g_object_unref(it->first);
            cache.erase(it);
        } else {
            it->second = mapping;
        }
        return;
    }
    if (mapping.is_identity())
        return;
    if (cache.size() >= max_cached_mappings) {
        for (auto& [cached, unused] : cache)
            g_object_unref(cached);
        cache.clear();
    }
    g_object_ref(app);
    cache.emplace(app, mapping);
}

// Precondition: the libatspi lock is held.
ScreenMapping mapping_of(AtspiAccessible* a)
{
    const auto& cache = mapping_cache();
    auto it = cache.find(a->parent.app);
    return it == cache.end() ? ScreenMapping {} : it->second;
}

// The extents in the screen's pixels.
std::optional<Rect> screen_extents(AtspiAccessible* a)
{
    auto rect = application_extents(a);
    if (rect)
        rect = mapping_of(a).to_screen(*rect);
    return rect;
}

std::vector<Ref<AtspiAccessible>> children_of(AtspiAccessible* a, bool& ok)
{
    std::vector<Ref<AtspiAccessible>> children;
    ErrorSlot error;
    const gint count = atspi_accessible_get_child_count(a, error.out());
    ok = !error.failed() && count >= 0;
    if (!ok)
        return children;
    children.reserve(std::size_t(count));
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, error.out());
        if (!child || error.failed()) {
            if (child)
                g_object_unref(child);
            ok = false;
            return {};
        }
        children.emplace_back(child);
    }
    return children;
}

std::optional<std::string> object_attribute(AtspiAccessible* a, const char* key)
{
    ErrorSlot error;
    GHashTable* attributes = atspi_accessible_get_attributes(a, error.out());
    if (!attributes)
        return std::nullopt;
    std::optional<std::string> value;
    if (auto* found = static_cast<const char*>(g_hash_table_lookup(attributes, key)))
        value = std::string(found);
    g_hash_table_unref(attributes);
    return value;
}

std::optional<AttributeValue> value_of(AtspiAccessible* a)
{
    if (Ref<AtspiText> text { atspi_accessible_get_text_iface(a) }) {
        ErrorSlot error;
        const gint count = atspi_text_get_character_count(text.get(), error.out());
        if (error.failed())
            return std::nullopt;
        return take_string(atspi_text_get_text(text.get(), 0, count, error.out()));
    }
    if (Ref<AtspiValue> value { atspi_accessible_get_value_iface(a) }) {
        ErrorSlot error;
        const gdouble current = atspi_value_get_current_value(value.get(), error.out());
        if (error.failed())
            return std::nullopt;
        return AttributeValue(Number { current });
    }
    return std::nullopt;
}

// The focused element below `a`, depth first through showing elements.
Ref<AtspiAccessible> find_focused(AtspiAccessible* a, int depth, int& budget)
{
    if (--budget < 0 || depth > max_focus_search_depth)
        return {};
    const StateRead states = read_states(a);
    if (states.has(ATSPI_STATE_FOCUSED))
        return Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(a)));
    if (depth > 0 && !states.has(ATSPI_STATE_SHOWING))
        return {};
    bool ok = false;
    for (auto& child : children_of(a, ok)) {
        if (auto found = find_focused(child.get(), depth + 1, budget))
            return found;
    }
    return {};
}

// An application's window with the ACTIVE state.
Ref<AtspiAccessible> active_window(AtspiAccessible* app)
{
    bool ok = false;
    for (auto& window : children_of(app, ok)) {
        if (read_states(window.get()).has(ATSPI_STATE_ACTIVE))
            return std::move(window);
    }
    return {};
}

Ref<AtspiAccessible> focused_in_application(AtspiAccessible* app)
{
    auto window = active_window(app);
    if (!window)
        return {};
    int budget = max_focus_search_nodes;
    return find_focused(window.get(), 0, budget);
}

// The registered applications, in the registry's order.
std::vector<Ref<AtspiAccessible>> applications()
{
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    bool ok = false;
    if (!desktop)
        return {};
    return children_of(desktop.get(), ok);
}

// Asking for an object's process is a round trip to the bus daemon, once per node of every
// tree built. The answer belongs to the object's application connection, which never changes
// process, so it is kept per application. The cache holds a reference to each application
// object, so no other connection can come to live at the same address.
constexpr std::size_t max_cached_processes = 256;

std::map<AtspiApplication*, int32_t>& process_cache()
{
    static auto* cache = new std::map<AtspiApplication*, int32_t>();
    return *cache;
}

std::optional<int32_t> process_of(AtspiAccessible* a)
{
    AtspiApplication* app = a->parent.app;
    auto& cache = process_cache();
    if (app) {
        if (auto it = cache.find(app); it != cache.end())
            return it->second;
    }
    ErrorSlot error;
    const guint pid = atspi_accessible_get_process_id(a, error.out());
    if (error.failed() || pid == 0 || pid > guint(INT32_MAX))
        return std::nullopt;
    if (app) {
        if (cache.size() >= max_cached_processes) {
            for (auto& [cached, unused] : cache)
                g_object_unref(cached);
            cache.clear();
        }
        g_object_ref(app);
        cache.emplace(app, int32_t(pid));
    }
    return int32_t(pid);
}

Ref<AtspiAccessible> application_of(int32_t pid)
{
    for (auto& app : applications()) {
        if (process_of(app.get()) == pid)
            return std::move(app);
    }
    return {};
}

bool contains(const Rect& r, float x, float y)
{
    return x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width && y < r.origin.y + r.size.height;
}

// The deepest element under the point, from a window down through "accessible at point".
Ref<AtspiAccessible> descend_at_point(Ref<AtspiAccessible> current, float x, float y)
{
    for (int level = 0; level < max_point_descent; ++level) {
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(current.get()));
        if (!component)
            break;
        ErrorSlot error;
        Ref<AtspiAccessible> child(atspi_component_get_accessible_at_point(
            component.get(), gint(std::floor(x)), gint(std::floor(y)), ATSPI_COORD_TYPE_SCREEN, error.out()));
        if (!child || error.failed() || same_object(child.get(), current.get()))
            break;
        current = std::move(child);
    }
    return current;
}

struct ShownWindow {
    Ref<AtspiAccessible> window;
    ScreenMapping mapping;
};

// Among the showing windows of the applications given, the one that the X window shows, with
// the mapping of its application's pixels to the screen's (found from the two sizes, so a
// program drawn at a scale of its own matches too); else the first that holds the point as
// it is.
std::optional<ShownWindow> window_for(
    std::vector<Ref<AtspiAccessible>>& apps, const x11::TopLevel& top, float x, float y)
{
    std::vector<Ref<AtspiAccessible>> windows;
    std::vector<Rect> extents;
    for (auto& app : apps) {
        bool ok = false;
        for (auto& window : children_of(app.get(), ok)) {
            auto frame = application_extents(window.get());
            if (!frame || !read_states(window.get()).has(ATSPI_STATE_SHOWING))
                continue;
            windows.push_back(std::move(window));
            extents.push_back(*frame);
        }
    }
    const Rect shown[] = { top.frame, top.outer };
    if (auto match = match_window(extents, shown, Point { x, y }))
        return ShownWindow { std::move(windows[match->window]), match->mapping };
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (contains(extents[i], x, y))
            return ShownWindow { std::move(windows[i]), ScreenMapping {} };
    }
    return std::nullopt;
}

class AtspiElement;
ElementRef wrap(Ref<AtspiAccessible> accessible);

// One AT-SPI object, or a process without one (every read fails, pid answers).
class AtspiElement final : public Element {
public:
    AtspiElement(Ref<AtspiAccessible> accessible, std::optional<int32_t> pid)
        : m_accessible(std::move(accessible))
        , m_pid(pid)
    {
    }

    std::optional<AttributeValue> attribute(std::string_view name) override
    {
        AtspiLock lock(atspi_mutex());
        Reads reads;
        return read(name, reads);
    }

    std::optional<std::vector<AttributeEntry>> attributes(const std::vector<std::string_view>& names) override
    {
        AtspiLock lock(atspi_mutex());
        if (!m_accessible)
            return std::nullopt;
        Reads reads;
        std::vector<AttributeEntry> entries;
        entries.reserve(names.size());
        for (auto name : names) {
            auto value = read(name, reads);
            entries.emplace_back(value ? std::move(*value) : AttributeValue(OtherValue {}));
        }
        return entries;
    }

    std::vector<std::string> attribute_names() override
    {
        AtspiLock lock(atspi_mutex());
        if (!m_accessible)
            return {};
        std::vector<std::string> names
            = { "AXRole", "AXRoleDescription", "AXTitle", "AXDescription", "AXIdentifier", "AXEnabled", "AXChildren" };
        AtspiAccessible* a = m_accessible.get();
        if (Ref<AtspiText> t { atspi_accessible_get_text_iface(a) })
            names.push_back("AXValue");
        else if (Ref<AtspiValue> v { atspi_accessible_get_value_iface(a) })
            names.push_back("AXValue");
        const StateRead states = read_states(a);
        if (states.has(ATSPI_STATE_FOCUSABLE))
            names.push_back("AXFocused");
        if (states.has(ATSPI_STATE_SELECTABLE))
            names.push_back("AXSelected");
        if (Ref<AtspiComponent> c { atspi_accessible_get_component_iface(a) }) {
            names.push_back("AXPosition");
            names.push_back("AXSize");
        }
        if (is_application())
            names.insert(names.end(), { "AXWindows", "AXFocusedWindow", "AXFocusedUIElement" });
        else
            names.push_back("AXParent");
        return names;
    }

    bool perform_action(std::string_view action) override
    {
        AtspiLock lock(atspi_mutex());
        if (!m_accessible)
            return false;
        ErrorSlot error;
        if (action == "AXRaise") {
            Ref<AtspiComponent> component(atspi_accessible_get_component_iface(m_accessible.get()));
            return component && atspi_component_grab_focus(component.get(), error.out()) && !error.failed();
        }
        Ref<AtspiAction> actions(atspi_accessible_get_action_iface(m_accessible.get()));
        if (!actions)
            return false;
        const gint count = atspi_action_get_n_actions(actions.get(), error.out());
        for (gint i = 0; i < count && !error.failed(); ++i) {
            auto name = take_string(atspi_action_get_action_name(actions.get(), i, error.out()));
            if (name && matches_action(action, *name))
                return atspi_action_do_action(actions.get(), i, error.out()) && !error.failed();
        }
        return false;
    }

    std::optional<int32_t> pid() override
    {
        AtspiLock lock(atspi_mutex());
        if (!m_accessible)
            return m_pid;
        return process_of(m_accessible.get());
    }

    ElementRef element_at_position(float, float) override { return nullptr; }

    std::optional<std::size_t> index_in(Element& parent) override
    {
        auto* other = dynamic_cast<AtspiElement*>(&parent);
        if (!other)
            return std::nullopt;
        {
            AtspiLock lock(atspi_mutex());
            if (!m_accessible || !other->m_accessible)
                return std::nullopt;
            // The index the object reports, checked against the parent's child there; a
            // mismatch falls back to reading the parent's whole list.
            ErrorSlot error;
            const gint index = atspi_accessible_get_index_in_parent(m_accessible.get(), error.out());
            if (!error.failed() && index >= 0) {
                Ref<AtspiAccessible> child(
                    atspi_accessible_get_child_at_index(other->m_accessible.get(), index, error.out()));
                if (child && !error.failed() && same_object(child.get(), m_accessible.get()))
                    return std::size_t(index);
            }
        }
        return Element::index_in(parent);
    }

    bool equals(const Element& other) const override
    {
        auto* that = dynamic_cast<const AtspiElement*>(&other);
        if (!that)
            return false;
        if (!m_accessible || !that->m_accessible)
            return !m_accessible && !that->m_accessible && m_pid == that->m_pid;
        AtspiLock lock(atspi_mutex());
        return same_object(m_accessible.get(), that->m_accessible.get());
    }

private:
    // What one multiple-attribute read fetches once for several attributes.
    struct Reads {
        std::optional<StateRead> states;
        std::optional<std::optional<Rect>> extents;
    };

    static bool matches_action(std::string_view wanted, const std::string& name)
    {
        if (wanted == "AXPress")
            return name == "click" || name == "press" || name == "activate" || name == "push";
        return wanted == name;
    }

    bool is_application() const
    {
        return atspi_accessible_get_role(m_accessible.get(), nullptr) == ATSPI_ROLE_APPLICATION;
    }

    const StateRead& states(Reads& reads)
    {
        if (!reads.states)
            reads.states = read_states(m_accessible.get());
        return *reads.states;
    }

    const std::optional<Rect>& extents(Reads& reads)
    {
        if (!reads.extents)
            reads.extents = screen_extents(m_accessible.get());
        return *reads.extents;
    }

    std::optional<AttributeValue> state_attribute(Reads& reads, AtspiStateType gate, AtspiStateType state)
    {
        const StateRead& s = states(reads);
        if (!s.set || (gate != ATSPI_STATE_INVALID && !s.has(gate)))
            return std::nullopt;
        return AttributeValue(Number { s.has(state) ? 1.0 : 0.0 });
    }

    template<typename T> static std::optional<AttributeValue> text_value(std::optional<T> text)
    {
        if (!text)
            return std::nullopt;
        return AttributeValue(std::move(*text));
    }

    // Precondition: the libatspi lock is held.
    std::optional<AttributeValue> read(std::string_view name, Reads& reads)
    {
        AtspiAccessible* a = m_accessible.get();
        if (!a)
            return std::nullopt;
        ErrorSlot error;
        if (name == "AXRole")
            return text_value(take_string(atspi_accessible_get_role_name(a, error.out())));
        if (name == "AXRoleDescription")
            return text_value(non_empty(take_string(atspi_accessible_get_localized_role_name(a, error.out()))));
        if (name == "AXTitle")
            return text_value(non_empty(take_string(atspi_accessible_get_name(a, error.out()))));
        if (name == "AXDescription")
            return text_value(non_empty(take_string(atspi_accessible_get_description(a, error.out()))));
        if (name == "AXIdentifier") {
            if (auto id = non_empty(take_string(atspi_accessible_get_accessible_id(a, error.out()))))
                return AttributeValue(std::move(*id));
            return text_value(non_empty(object_attribute(a, "id")));
        }
        if (name == "AXValue")
            return value_of(a);
        if (name == "AXEnabled")
            return state_attribute(reads, ATSPI_STATE_INVALID, ATSPI_STATE_ENABLED);
        if (name == "AXFocused")
            return state_attribute(reads, ATSPI_STATE_FOCUSABLE, ATSPI_STATE_FOCUSED);
        if (name == "AXSelected")
            return state_attribute(reads, ATSPI_STATE_SELECTABLE, ATSPI_STATE_SELECTED);
        if (name == "AXPosition") {
            if (const auto& r = extents(reads))
                return AttributeValue(r->origin);
            return std::nullopt;
        }
        if (name == "AXSize") {
            if (const auto& r = extents(reads))
                return AttributeValue(r->size);
            return std::nullopt;
        }
        if (name == "AXFrame") {
            if (const auto& r = extents(reads))
                return AttributeValue(*r);
            return std::nullopt;
        }
        if (name == "AXChildren" || (name == "AXWindows" && is_application())) {
            bool ok = false;
            auto children = children_of(a, ok);
            if (!ok)
                return std::nullopt;
            std::vector<ElementRef> list;
            list.reserve(children.size());
            for (auto& child : children)
                list.push_back(wrap(std::move(child)));
            return AttributeValue(std::move(list));
        }
        if (name == "AXParent") {
            if (is_application())
                return std::nullopt;
            Ref<AtspiAccessible> parent(atspi_accessible_get_parent(a, error.out()));
            if (!parent || error.failed())
                return std::nullopt;
            return AttributeValue(wrap(std::move(parent)));
        }
        if (name == "AXFocusedWindow" && is_application()) {
            if (auto window = active_window(a))
                return AttributeValue(wrap(std::move(window)));
            return std::nullopt;
        }
        if (name == "AXFocusedUIElement" && is_application()) {
            if (auto focused = focused_in_application(a))
                return AttributeValue(wrap(std::move(focused)));
            return std::nullopt;
        }
        return std::nullopt;
    }

    Ref<AtspiAccessible> m_accessible;
    std::optional<int32_t> m_pid;
};

ElementRef wrap(Ref<AtspiAccessible> accessible)
{
    return std::make_shared<AtspiElement>(std::move(accessible), std::nullopt);
}

// The system-wide element: the element under a point and the focused element.
class SystemWideElement final : public Element {
public:
    std::optional<AttributeValue> attribute(std::string_view name) override
    {
        if (name != "AXFocusedUIElement" && name != "AXFocusedApplication")
            return std::nullopt;
        auto pid = x11::active_window_pid();
        if (!pid)
            return std::nullopt;
        AtspiLock lock(atspi_mutex());
        if (!ensure_atspi())
            return std::nullopt;
        auto app = application_of(*pid);
        if (!app)
            return std::nullopt;
        if (name == "AXFocusedApplication")
            return AttributeValue(wrap(std::move(app)));
        if (auto focused = focused_in_application(app.get()))
            return AttributeValue(wrap(std::move(focused)));
        return std::nullopt;
    }

    std::vector<std::string> attribute_names() override { return { "AXFocusedUIElement", "AXFocusedApplication" }; }
    bool perform_action(std::string_view) override { return false; }
    std::optional<int32_t> pid() override { return std::nullopt; }

    ElementRef element_at_position(float x, float y) override
    {
        if (!std::isfinite(x) || !std::isfinite(y))
            return nullptr;
        auto top = x11::window_at(int(std::floor(x)), int(std::floor(y)));
        if (!top)
            return nullptr;
        AtspiLock lock(atspi_mutex());
        if (!ensure_atspi())
            return nullptr;
        std::vector<Ref<AtspiAccessible>> apps;
        if (top->pid) {
            if (auto app = application_of(*top->pid))
                apps.push_back(std::move(app));
        } else {
            // A window that names no process: look for its frame in every application.
            apps = applications();
        }
        auto shown = window_for(apps, *top, x, y);
        if (!shown)
            return nullptr;
        remember_mapping(shown->window.get()->parent.app, shown->mapping);
        const Point at = shown->mapping.to_application({ x, y });
        return wrap(descend_at_point(std::move(shown->window), float(at.x), float(at.y)));
    }

    bool equals(const Element& other) const override { return &other == this; }
};

class AtspiSource final : public ElementSource {
public:
    ElementRef system_wide() override { return m_system_wide; }

    ElementRef application(int32_t pid) override
    {
        AtspiLock lock(atspi_mutex());
        Ref<AtspiAccessible> app;
        if (ensure_atspi())
            app = application_of(pid);
        return std::make_shared<AtspiElement>(std::move(app), pid);
    }

    std::vector<RunningApplication> running_applications() override
    {
        AtspiLock lock(atspi_mutex());
        std::vector<RunningApplication> list;
        if (!ensure_atspi())
            return list;
        for (auto& app : applications()) {
            auto pid = process_of(app.get());
            if (!pid)
                continue;
            ErrorSlot error;
            list.push_back(
                { *pid, non_empty(take_string(atspi_accessible_get_name(app.get(), error.out()))), std::nullopt });
        }
        return list;
    }

    std::optional<RunningApplication> frontmost_application() override
    {
        auto pid = x11::active_window_pid();
        if (!pid)
            return std::nullopt;
        for (auto& app : running_applications()) {
            if (app.pid == *pid)
                return app;
        }
        return std::nullopt;
    }

    // Asks only the session bus, never libatspi: it answers at once even while another
    // thread holds the libatspi lock for a long query.
    bool is_trusted(TrustPrompt prompt) override
    {
        const auto enabled = a11y_bus::is_enabled();
        if (!enabled)
            return false;
        if (*enabled)
            return true;
        if (prompt == TrustPrompt::No)
            return false;
        return a11y_bus::set_enabled(true) && a11y_bus::is_enabled() == true;
    }

    bool concurrent_reads() const override { return false; }

private:
    ElementRef m_system_wide = std::make_shared<SystemWideElement>();
};

class X11ScreenSource final : public ScreenSource {
public:
    std::optional<ScreenImage> capture_region(double x, double y, double width, double height) override
    {
        return x11::capture_root_region(x, y, width, height);
    }
    std::optional<ScreenImage> capture_window(uint32_t window_id) override { return x11::capture_window(window_id); }
    bool capture_permitted(TrustPrompt) override { return x11::display_available(); }
};

} // namespace

std::shared_ptr<ElementSource> make_atspi_source()
{
    return std::make_shared<AtspiSource>();
}

std::shared_ptr<ScreenSource> make_x11_screen_source()
{
    return std::make_shared<X11ScreenSource>();
}

std::shared_ptr<ElementSource> system_element_source()
{
    static const auto source = make_atspi_source();
    return source;
}

std::shared_ptr<ScreenSource> system_screen_source()
{
    static const auto source = make_x11_screen_source();
    return source;
}

} // namespace havrel::ax

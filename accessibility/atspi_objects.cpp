// The libatspi plumbing of the AT-SPI element source.
#include "accessibility/atspi_objects.h"

#include <cstring>
#include <map>

#include "accessibility/a11y_bus.h"

namespace havrel::ax::atspi {

namespace {

constexpr int max_focus_search_nodes = 5000;
constexpr int max_focus_search_depth = 64;
// Events that libatspi queued (its cache updates) are taken in before each query, at most
// this many at a time.
constexpr int max_pending_events = 1000;

bool atspi_up = false;

// Precondition: the libatspi lock is held.
void take_pending_events()
{
    for (int i = 0; i < max_pending_events && g_main_context_iteration(nullptr, FALSE); ++i) { }
}

} // namespace

std::recursive_mutex& atspi_mutex()
{
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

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

namespace {

// How each application's pixels map to the screen's, learnt when the element under a point
// was looked up in one of its windows; the applications not listed draw at scale 1. Like the
// process cache below, it holds a reference to each application object.
constexpr std::size_t max_cached_mappings = 256;

std::map<AtspiApplication*, ScreenMapping>& mapping_cache()
{
    static auto* cache = new std::map<AtspiApplication*, ScreenMapping>();
    return *cache;
}

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace havrel::ax::atspi

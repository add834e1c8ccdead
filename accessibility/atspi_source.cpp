// AT-SPI2 elements behind the element-source interface.
#include "accessibility/atspi_source.h"

#include <cmath>
#include <utility>

#include "accessibility/a11y_bus.h"
#include "accessibility/atspi_objects.h"
#include "accessibility/atspi_point.h"
#include "accessibility/x11_windows.h"

namespace havrel::ax {

namespace {

using namespace atspi;

class AtspiElement;
// wrap is declared ahead of the class because read() turns children, parents, focused windows and
// focused elements into new elements before wrap's definition, and that definition needs the
// complete AtspiElement.
ElementRef wrap(Ref<AtspiAccessible> accessible);

// One AT-SPI object, or a process without one (every read fails, pid answers).
class AtspiElement final : public Element {
public:
    // m_pid answers only while m_accessible is empty: pid() returns it then, and equals() compares
    // it then. wrap passes no pid, while AtspiSource::application passes the pid it was asked for,
    // so a process with no registered application still answers pid.
    AtspiElement(Ref<AtspiAccessible> accessible, std::optional<int32_t> pid)
        : m_accessible(std::move(accessible))
        , m_pid(pid)
    {
    }

    // A fresh Reads for each call means states and extents are fetched at most once within this
    // call and are never reused by a later call. The lock is taken here because read() requires
    // it. Being recursive, the mutex also lets Ref::reset lock again while it is held.
    std::optional<AttributeValue> attribute(std::string_view name) override
    {
        AtspiLock lock(atspi_mutex());
        Reads reads;
        return read(name, reads);
    }

    // An element without an object reads as no list at all, unlike an element whose attributes are
    // all absent. Each absent value becomes OtherValue, so entries stay aligned one to one with
    // names. Asking for AXPosition and AXSize together costs one screen_extents call through the
    // shared Reads.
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
        // Only attributes this object can answer are listed. The else-if adds AXValue once even
        // when both the Text and the Value interface exist.
        std::vector<std::string> names
            = { "AXRole", "AXRoleDescription", "AXTitle", "AXDescription", "AXIdentifier", "AXEnabled", "AXChildren" };
        AtspiAccessible* a = m_accessible.get();
        if (Ref<AtspiText> t { atspi_accessible_get_text_iface(a) })
            names.push_back("AXValue");
        else if (Ref<AtspiValue> v { atspi_accessible_get_value_iface(a) })
            names.push_back("AXValue");
        // The state set is read once and serves both checks below.
        const StateRead states = read_states(a);
        if (states.has(ATSPI_STATE_FOCUSABLE))
            names.push_back("AXFocused");
        if (states.has(ATSPI_STATE_SELECTABLE))
            names.push_back("AXSelected");
        if (Ref<AtspiComponent> c { atspi_accessible_get_component_iface(a) }) {
            names.push_back("AXPosition");
            names.push_back("AXSize");
        }
        // This mirrors read(): an application answers AXWindows, AXFocusedWindow and
        // AXFocusedUIElement, and has no AXParent.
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
        // One ErrorSlot serves every call below, because out() frees any earlier error before
        // handing out the slot again.
        ErrorSlot error;
        // AXRaise goes to the Component interface's grab_focus. Every other action is looked up by
        // name in the Action interface.
        if (action == "AXRaise") {
            Ref<AtspiComponent> component(atspi_accessible_get_component_iface(m_accessible.get()));
            return component && atspi_component_grab_focus(component.get(), error.out()) && !error.failed();
        }
        Ref<AtspiAction> actions(atspi_accessible_get_action_iface(m_accessible.get()));
        if (!actions)
            return false;
        const gint count = atspi_action_get_n_actions(actions.get(), error.out());
        // An error from the count read, or from any name read, ends the scan. The first index
        // whose name matches is the one performed.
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
        // Elements made by wrap carry no pid, so the process is asked of AT-SPI for the object
        // each time.
        return process_of(m_accessible.get());
    }

    // Point lookup is answered only by the system-wide element; an ordinary element always returns
    // null here.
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
            // For example, an object reporting index 3 returns 3 when the parent's child 3 is the
            // same object. An error, a negative index or a different child there drops to the
            // generic search. The block ends, releasing the lock, before that fallback runs.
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
        // Two object-less elements are equal only when their pids match. An object-less element
        // never equals one with an object, and the lock is taken only when both have objects.
        if (!m_accessible || !that->m_accessible)
            return !m_accessible && !that->m_accessible && m_pid == that->m_pid;
        AtspiLock lock(atspi_mutex());
        return same_object(m_accessible.get(), that->m_accessible.get());
    }

private:
    // What one multiple-attribute read fetches once for several attributes.
    struct Reads {
        // Empty means the state set has not been read yet in this call.
        std::optional<StateRead> states;
        // There are two levels: the outer one is empty when extents are not yet read, the inner
        // one when they were read and are absent. A failed extents read is therefore not retried
        // within the same call.
        std::optional<std::optional<Rect>> extents;
    };

    static bool matches_action(std::string_view wanted, const std::string& name)
    {
        // AXPress accepts any of four common action names; any other wanted action must equal the
        // name exactly.
        if (wanted == "AXPress")
            return name == "click" || name == "press" || name == "activate" || name == "push";
        return wanted == name;
    }

    bool is_application() const
    {
        // The null error pointer discards a failed role read. The caller must hold the lock.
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
        // ATSPI_STATE_INVALID as gate means no gate. For example, AXFocused on an element that is
        // FOCUSABLE but not FOCUSED gives 0. On an element that is not FOCUSABLE it gives absent,
        // as it does when the set can't be read.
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
        // AXRole keeps an empty role name, whereas the title, description, role description and
        // identifier read as absent when empty.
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
            // The accessible id wins when it is non-empty. Otherwise the "id" object attribute is
            // tried, which needs no error slot.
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
        // AXWindows is the same child list, but only on an application; elsewhere it falls through
        // to absent. A failed child read gives absent rather than an empty list.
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

// A wrapped element has no pid of its own; pid() asks AT-SPI.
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
        // The X active window's process is found before the libatspi lock is taken. Without a pid
        // nothing touches libatspi.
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
        // Non-finite coordinates are rejected before floor and the int conversions, which they
        // would make undefined.
        if (!std::isfinite(x) || !std::isfinite(y))
            return nullptr;
        auto top = x11::window_at(int(std::floor(x)), int(std::floor(y)));
        if (!top)
            return nullptr;
        AtspiLock lock(atspi_mutex());
        if (!ensure_atspi())
            return nullptr;
        std::vector<Ref<AtspiAccessible>> apps;
        // When the X window names a process, only that application is searched. Otherwise every
        // registered application's showing windows are compared with its frame.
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
        // The mapping is stored under the window's application, so that later extents reads on
        // that application's elements (mapping_of) convert to screen pixels.
        remember_mapping(shown->window.get()->parent.app, shown->mapping);
        // The descent runs in the application's own pixels. For a program drawn at scale 2, which
        // reports half its size, the screen point is mapped into those smaller pixels first.
        const Point at = shown->mapping.to_application({ x, y });
        return wrap(descend_at_point(std::move(shown->window), float(at.x), float(at.y)));
    }

    bool equals(const Element& other) const override { return &other == this; }
};

class AtspiSource final : public ElementSource {
public:
    ElementRef system_wide() override { return m_system_wide; }

    // This always returns an element. When libatspi can't start, or no registered application has
    // that pid, the element has no object and answers only pid.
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
        // Applications whose process can't be read are left out. An empty name becomes absent, and
        // the third field is always absent.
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
        // running_applications takes the lock itself. A frontmost pid with no registered
        // application gives none.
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
        // An empty answer (bus unreachable) means not trusted. When the bus answers off and
        // prompting is allowed, accessibility is switched on and then read back to confirm it took
        // effect.
        const auto enabled = a11y_bus::is_enabled();
        if (!enabled)
            return false;
        if (*enabled)
            return true;
        if (prompt == TrustPrompt::No)
            return false;
        return a11y_bus::set_enabled(true) && a11y_bus::is_enabled() == true;
    }

    // Reporting no concurrent reads makes callers build trees one at a time, matching the single
    // libatspi lock.
    bool concurrent_reads() const override { return false; }

private:
    // One instance is shared, so its identity-based equals holds across repeated system_wide()
    // calls.
    ElementRef m_system_wide = std::make_shared<SystemWideElement>();
};

class X11ScreenSource final : public ScreenSource {
public:
    std::optional<ScreenImage> capture_region(double x, double y, double width, double height) override
    {
        return x11::capture_root_region(x, y, width, height);
    }
    std::optional<ScreenImage> capture_window(uint32_t window_id) override { return x11::capture_window(window_id); }
    // The prompt is ignored: capture is permitted exactly when the X display is available.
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
    // The function-local static is built once, on the first call, with initialisation the language
    // makes thread-safe; every later call shares that source.
    static const auto source = make_atspi_source();
    return source;
}

std::shared_ptr<ScreenSource> system_screen_source()
{
    static const auto source = make_x11_screen_source();
    return source;
}

} // namespace havrel::ax

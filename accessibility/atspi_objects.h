// The libatspi plumbing of the AT-SPI element source: the one process-wide lock every call
// into libatspi runs under, references and errors that free themselves, and the reads of one
// object that the source's elements and its point lookup share (states, extents in the
// application's and the screen's pixels, children, values, the focused element, the
// registered applications and their processes).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atspi/atspi.h>

#include "accessibility/element_source.h"
#include "accessibility/window_scale.h"

namespace havrel::ax::atspi {

std::recursive_mutex& atspi_mutex();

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

std::optional<std::string> take_string(gchar* text);
std::optional<std::string> non_empty(std::optional<std::string> text);

// Precondition: the libatspi lock is held. True once libatspi is initialised; a failed
// start is undone so that a later call (a bus started since) can try again.
bool ensure_atspi();

bool same_object(AtspiAccessible* a, AtspiAccessible* b);

struct StateRead {
    Ref<AtspiStateSet> set;
    bool has(AtspiStateType state) const { return set && atspi_state_set_contains(set.get(), state); }
};

StateRead read_states(AtspiAccessible* a);

// The extents as the application reports them: in its own pixels, which are the screen's
// only for a program drawn at scale 1.
std::optional<Rect> application_extents(AtspiAccessible* a);

// How each application's pixels map to the screen's, learnt when the element under a point
// was looked up in one of its windows; the applications not listed draw at scale 1.
// Precondition (both): the libatspi lock is held.
void remember_mapping(AtspiApplication* app, const ScreenMapping& mapping);
ScreenMapping mapping_of(AtspiAccessible* a);

// The extents in the screen's pixels.
std::optional<Rect> screen_extents(AtspiAccessible* a);

std::vector<Ref<AtspiAccessible>> children_of(AtspiAccessible* a, bool& ok);
std::optional<std::string> object_attribute(AtspiAccessible* a, const char* key);
std::optional<AttributeValue> value_of(AtspiAccessible* a);

// An application's window with the ACTIVE state.
Ref<AtspiAccessible> active_window(AtspiAccessible* app);
Ref<AtspiAccessible> focused_in_application(AtspiAccessible* app);

// The registered applications, in the registry's order.
std::vector<Ref<AtspiAccessible>> applications();

std::optional<int32_t> process_of(AtspiAccessible* a);
Ref<AtspiAccessible> application_of(int32_t pid);

} // namespace havrel::ax::atspi

// Whether a compositing manager runs on the default screen, watched on a connection of its own:
// its selection's owner, and the changes of it the connection reads. Internal to the platform's
// X11 files.
#pragma once

#include <X11/Xlib.h>

#include "platform/x_connection.h"

namespace havrel {

// Watches the compositing-manager selection of the default screen on a connection of its own
// (GLFW's connection drops the events it does not know).
class CompositorWatch {
public:
    CompositorWatch();
    ~CompositorWatch();
    CompositorWatch(const CompositorWatch&) = delete;
    CompositorWatch& operator=(const CompositorWatch&) = delete;

    bool composited() const { return m_composited; }
    // The connection's socket, for the loop's wait; -1 without one.
    int fd() const { return m_display && m_fixes ? m_gate.fd() : -1; }
    // Events may wait in Xlib's or xcb's queues without the socket showing them.
    bool queued() const { return m_display && m_fixes && m_gate.queued(); }

    // Takes the selection's events; true when the compositing state changed.
    bool poll();

private:
    Display* m_display;
    XInputGate m_gate;
    Atom m_selection = 0;
    bool m_fixes = false;
    int m_event_base = 0;
    bool m_composited = false;
};

} // namespace havrel

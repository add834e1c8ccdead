// The compositing-manager selection of the default screen, watched through XFixes.
#include "platform/compositor_watch.h"

#include <string>

#include <X11/extensions/Xfixes.h>

namespace havrel {

// Opens a display connection of its own. When that fails, every other member keeps its default:
// composited() is false, fd() is -1 and poll() returns false.
CompositorWatch::CompositorWatch()
    : m_display(XOpenDisplay(nullptr))
    , m_gate(m_display)
{
    if (!m_display)
        return;
    // The selection is per screen; for example, screen 0 gives "_NET_WM_CM_S0".
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(m_display));
    m_selection = XInternAtom(m_display, name.c_str(), False);
    int error_base = 0;
    m_fixes = XFixesQueryExtension(m_display, &m_event_base, &error_base);
    // Without XFixes, no owner changes are ever selected and poll() always returns false, but
    // m_composited still records the owner found at the start.
    if (m_fixes)
        XFixesSelectSelectionInput(m_display, DefaultRootWindow(m_display), m_selection,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                | XFixesSelectionClientCloseNotifyMask);
    // An owner of None (0) means no compositing manager holds the selection.
    m_composited = XGetSelectionOwner(m_display, m_selection) != 0;
    send_x_requests(m_display);
}

CompositorWatch::~CompositorWatch()
{
    if (m_display)
        XCloseDisplay(m_display);
}

bool CompositorWatch::poll()
{
    if (!m_display || !m_fixes)
        return false;
    bool changed_owner = false;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == m_event_base + XFixesSelectionNotify)
            changed_owner = true;
    }
    m_gate.drained();
    if (!changed_owner)
        return false;
    // A notify alone is not a change: a manager replaced by another keeps an owner. For example,
    // on a restart the owner goes from A to B, composited stays true and poll() returns false.
    const bool composited = XGetSelectionOwner(m_display, m_selection) != 0;
    if (composited == m_composited)
        return false;
    m_composited = composited;
    return true;
}

} // namespace havrel

#include "platform/x_connection.h"

#include <X11/Xlibint.h>
#include <poll.h>

namespace havrel {

void send_x_requests(Display* display)
{
    // XFlush would also read what the server sent; _XSend only writes, and returns at once when
    // nothing is queued.
    LockDisplay(display);
    _XSend(display, nullptr, 0);
    UnlockDisplay(display);
}

XInputGate::XInputGate(Display* display)
    : m_display(display)
{
}

bool XInputGate::queued() const
{
    if (!m_display)
        return false;
    return m_foreign_reads || XEventsQueued(m_display, QueuedAlready) > 0
        || LastKnownRequestProcessed(m_display) != m_read_mark;
}

bool XInputGate::has_input() const
{
    if (!m_display)
        return false;
    if (queued())
        return true;
    pollfd socket { ConnectionNumber(m_display), POLLIN, 0 };
    return poll(&socket, 1, 0) > 0;
}

void XInputGate::drained()
{
    if (!m_display)
        return;
    m_read_mark = LastKnownRequestProcessed(m_display);
    m_foreign_reads = false;
}

int XInputGate::fd() const
{
    return m_display ? ConnectionNumber(m_display) : -1;
}

} // namespace havrel

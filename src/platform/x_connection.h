// Reading and writing an Xlib connection without needless system calls. XPending and XFlush
// each try to read the socket (two reads that find nothing, on a quiet connection); a loop that
// wakes 30 times a second for a small frame pays for those on every connection it asks.
// Internal to the platform's X11 files.
#pragma once

#include <X11/Xlib.h>

namespace havrel {

// Sends the requests Xlib has queued, without reading; no system call when none are queued.
void send_x_requests(Display* display);

// When a connection may hold events its owner has not taken: the socket has bytes, or Xlib
// or xcb may have read some while waiting for a reply.
class XInputGate {
public:
    explicit XInputGate(Display* display);

    // Events may be queued already (no need to look at the socket): Xlib's queue is not empty,
    // or a reply was read since the last drain (events read with it may wait in xcb's queue).
    bool queued() const;
    // Whether the connection may have events to take: queued ones, or bytes on the socket (one
    // poll() that does not wait).
    bool has_input() const;
    // The owner has taken every event (XPending returned 0).
    void drained();
    // Any reply read from now on counts as possibly bringing events.
    void note_foreign_reads() { m_foreign_reads = true; }
    int fd() const;

private:
    Display* m_display;
    unsigned long m_read_mark = 0;
    bool m_foreign_reads = true;
};

} // namespace havrel

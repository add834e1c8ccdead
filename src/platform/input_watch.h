// Sockets of connections that other parts of the agent read on the loop's thread (the hot keys',
// the screen's): the loop's one wait watches them too, so their owners need not look at them on
// every pass.
#pragma once

#include <chrono>
#include <span>

#include <poll.h>
#include <signal.h>

namespace havrel {

// One watched socket, shared by the loop and the socket's owner. Input the wait finds on it is
// noted for the owner and does not end the wait (nor the owner's events arrive any sooner);
// the socket then stays out of the waits until the owner has looked.
class InputWatch {
public:
    explicit InputWatch(int fd)
        : m_fd(fd)
    {
    }

    int fd() const { return m_fd; }

    // What the waits since the owner's last look found on the socket.
    enum class Seen : unsigned char {
        Unknown, // no wait looked at it: the owner looks itself
        Quiet, // nothing when the last wait ended
        Input, // bytes arrived
    };
    // The owner's look: what the waits found, and the next waits watch the socket again.
    Seen take()
    {
        const Seen seen = !m_polled ? Seen::Unknown : m_input ? Seen::Input : Seen::Quiet;
        m_polled = false;
        m_input = false;
        return seen;
    }

    // The loop's side: whether the next wait puts the socket in, and what a wait that did found.
    bool wanted() const { return m_fd >= 0 && !m_input; }
    void note_polled(bool input)
    {
        m_polled = true;
        m_input = m_input || input;
    }

private:
    int m_fd;
    bool m_polled = false;
    bool m_input = false;
};

// Waits up to `timeout` for input on `sockets` (their revents filled in), the watched sockets
// wanted taking part: input on those is noted and the wait goes on without them. Returns
// ppoll's count for `sockets` alone (0 when the time ran out), or -1 when a signal in `mask`'s
// complement ended the wait.
int wait_for_sockets(std::span<pollfd> sockets, std::span<InputWatch* const> watches, std::chrono::nanoseconds timeout,
    const sigset_t* mask);

} // namespace havrel

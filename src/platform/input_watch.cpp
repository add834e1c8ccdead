/*
 * Waits, with ppoll and the given signal mask, on the caller's sockets together with the socket of
 * each InputWatch that wants watching. The caller's sockets get their revents back and are the
 * only ones counted in the result. Each watch taking part learns through note_polled whether its
 * socket was ready. A wakeup caused by watched sockets alone polls again until the deadline.
 */
#include "platform/input_watch.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace havrel {

int wait_for_sockets(std::span<pollfd> sockets, std::span<InputWatch* const> watches, std::chrono::nanoseconds timeout,
    const sigset_t* mask)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so the polls repeated after watch-only wakeups share the one
    // timeout instead of restarting it.
    const Clock::time_point deadline = Clock::now() + timeout;
    // Sized once: the sockets, then the watches taking part in this round.
    thread_local std::vector<pollfd> polled;
    thread_local std::vector<InputWatch*> watching;
    for (;;) {
        polled.assign(sockets.begin(), sockets.end());
        watching.clear();
        for (InputWatch* watch : watches) {
            if (watch && watch->wanted()) {
                polled.push_back({ watch->fd(), POLLIN, 0 });
                watching.push_back(watch);
            }
        }
        // A deadline already passed polls with zero. The rest is split for timespec: 1'500'000'000
        // ns gives 1 s and 500'000'000 ns.
        const std::chrono::nanoseconds left = std::max(std::chrono::nanoseconds(0), deadline - Clock::now());
        const std::timespec span { std::time_t(left.count() / 1'000'000'000), long(left.count() % 1'000'000'000) };
        const int ready = ppoll(polled.data(), polled.size(), &span, mask);
        // A failed ppoll returns -1 at once, without copying any revents or telling the watches.
        if (ready < 0)
            return -1;
        int found = 0;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            sockets[i].revents = polled[i].revents;
            found += polled[i].revents != 0 ? 1 : 0;
        }
        // The watches' entries follow the caller's sockets in polled, hence the offset of
        // sockets.size().
        for (std::size_t i = 0; i < watching.size(); ++i)
            watching[i]->note_polled(polled[sockets.size() + i].revents != 0);
        // Only watched sockets had input: the wait goes on without them.
        if (found > 0 || ready == 0 || watching.empty() || Clock::now() >= deadline)
            return found;
    }
}

} // namespace havrel

// Waits on what other processes make true, for the end-to-end and display tests. A test waits
// for the state it needs (a line in a log, a frame drawn, a window mapped, a file saved), never
// for a fixed time: on a machine busy with other work every step may take many times as long.
#pragma once

#include <chrono>
#include <thread>

namespace havrel::testing {

// How long a wait on another process may take before the test fails. Far beyond what any step
// takes on a machine loaded with several times its cores of other work, so that only a fault
// reaches it; no assertion depends on how soon the state came.
inline constexpr std::chrono::milliseconds event_wait_bound { std::chrono::seconds(120) };

// Polls a condition until it holds; false when it still does not hold after `bound`.
template<typename Condition> bool wait_until(Condition condition, std::chrono::milliseconds bound = event_wait_bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace havrel::testing

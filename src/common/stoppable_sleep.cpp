// A pause that a stop request cuts short.
#include "common/stoppable_sleep.h"

#include <condition_variable>
#include <mutex>

namespace havrel {

bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the full time or a stop request ends the wait.
    wake.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

} // namespace havrel

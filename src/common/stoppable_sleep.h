// A worker thread's pause between passes that a stop request cuts short.
#pragma once

#include <chrono>
#include <stop_token>

namespace havrel {

// Sleeps for d, waking early only when stop is requested. False when it was.
bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop);

} // namespace havrel

// A broken X connection ends the agent through the caller's own ending, not Xlib's exit(1).
#include "platform/display_lost.h"

#include <atomic>
#include <utility>

#include <X11/Xlib.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/x_errors.h"

namespace havrel {

namespace {

// Set once, before any connection can break on another thread, and never changed again.
std::function<void(const std::string&)> g_lost;
std::function<void()> g_tell_main;
pthread_t g_main_thread {};
std::atomic<bool> g_told { false };

[[noreturn]] void wait_for_the_end()
{
    for (;;)
        ::pause();
}

int connection_lost(Display* display)
{
    if (!pthread_equal(pthread_self(), g_main_thread)) {
        if (!g_told.exchange(true))
            g_tell_main();
        wait_for_the_end();
    }
    const char* name = display ? DisplayString(display) : nullptr;
    g_lost(name ? name : "");
    return 0; // Xlib ends the process
}

} // namespace

void on_display_connection_lost(std::function<void(const std::string& display)> lost, std::function<void()> tell_main)
{
    g_lost = std::move(lost);
    g_tell_main = std::move(tell_main);
    g_main_thread = pthread_self();
    // The windows' connection has a course of its own: its windows are made again.
    on_other_connection_lost(connection_lost);
}

} // namespace havrel

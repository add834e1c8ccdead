// Sizing Mesa's llvmpipe for the island.
#include "platform/software_rasteriser.h"

#include <cstdlib>

namespace havrel {

namespace {

constexpr const char* threads_variable = "LP_NUM_THREADS";
bool set_by_agent = false;

} // namespace

bool limit_rasteriser_threads()
{
    if (std::getenv(threads_variable))
        return false;
    set_by_agent = ::setenv(threads_variable, "0", 0) == 0;
    return set_by_agent;
}

void release_rasteriser_threads_setting()
{
    // A variable setenv added is the environment's last entry: removing it moves no other
    // entry under a getenv of another thread.
    if (set_by_agent)
        ::unsetenv(threads_variable);
    set_by_agent = false;
}

} // namespace havrel

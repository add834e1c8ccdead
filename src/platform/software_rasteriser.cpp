// Sizing Mesa's llvmpipe for the island.
#include "platform/software_rasteriser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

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

std::uint64_t resident_bytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    const long page = ::sysconf(_SC_PAGESIZE);
    return read == 2 && page > 0 ? resident * std::uint64_t(page) : 0;
}

void trim_compiler_memory()
{
    // The executable mappings of the LLVM library: its code, never written to.
    if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long start = 0;
            unsigned long end = 0;
            char perms[5] = {};
            if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3)
                continue;
            if (std::strcmp(perms, "r-xp") != 0 || !std::strstr(line, "/libLLVM"))
                continue;
            (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
        std::fclose(maps);
    }
    ::malloc_trim(0);
}

} // namespace havrel

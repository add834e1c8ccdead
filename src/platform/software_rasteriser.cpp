// Sizing Mesa's llvmpipe for the island.
#include "platform/software_rasteriser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

namespace {

// The shader compilers' libraries: Mesa's drivers (the GLSL and NIR compilers, gallivm) and
// LLVM with the libraries only it loads.
bool compiler_library(std::string_view header)
{
    static constexpr std::string_view names[] = { "/dri/", "/libLLVM", "/libz3.", "/libxml2.", "/libicuuc." };
    return std::any_of(std::begin(names), std::end(names),
        [&](std::string_view name) { return header.find(name) != std::string_view::npos; });
}

} // namespace

std::vector<MappedRange> clean_compiler_mappings(std::string_view smaps)
{
    std::vector<MappedRange> ranges;
    MappedRange range;
    bool candidate = false;
    const auto close = [&] {
        if (candidate)
            ranges.push_back(range);
        candidate = false;
    };
    while (!smaps.empty()) {
        const std::size_t newline = smaps.find('\n');
        const std::string_view line = smaps.substr(0, newline);
        smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);
        // A mapping's header: "start-end perms offset device inode path"; its fields follow.
        const std::string text(line.substr(0, 64));
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[5] = {};
        int consumed = 0;
        if (std::sscanf(text.c_str(), "%lx-%lx %4s%n", &start, &end, perms, &consumed) == 3 && consumed > 0) {
            close();
            range = { start, end };
            candidate = perms[1] == '-' && perms[3] == 'p' && compiler_library(line);
            continue;
        }
        // Written pages (relocated data, copies on write) are not in the file: such a mapping stays.
        unsigned long kilobytes = 0;
        if (candidate
            && (std::sscanf(text.c_str(), "Anonymous: %lu", &kilobytes) == 1
                || std::sscanf(text.c_str(), "Private_Dirty: %lu", &kilobytes) == 1)
            && kilobytes != 0)
            candidate = false;
    }
    close();
    return ranges;
}

void trim_compiler_memory()
{
    if (std::FILE* file = std::fopen("/proc/self/smaps", "r")) {
        std::string smaps;
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            smaps.append(buffer, n);
        std::fclose(file);
        for (const MappedRange& range : clean_compiler_mappings(smaps))
            (void)::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED);
    }
    ::malloc_trim(0);
}

} // namespace havrel

// Mesa's software rasteriser (llvmpipe), which draws the island when there is no GPU: sized
// for a window of a few hundred pixels.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace havrel {

// llvmpipe starts one rasteriser thread per core (and as many compute threads) for the first
// GL context, and reads LP_NUM_THREADS to choose another number. The island's frames are
// mostly small redraws that cost more to hand to other threads than to draw, so the agent
// asks for none: the drawing thread rasterises. Only when the user has not set the variable,
// and only while the process has one thread (the environment is not safe to change beside
// others). True when it set it. Other drivers do not read it.
bool limit_rasteriser_threads();

// Takes the variable out of the environment again once the windows' contexts exist (llvmpipe
// has read it), so the programs the agent starts do not inherit it. Nothing unless
// limit_rasteriser_threads set it.
void release_rasteriser_threads_setting();

// The process's resident set, in bytes; 0 when it cannot be read.
std::uint64_t resident_bytes();

// Gives back what compiling shaders left resident: llvmpipe compiles each shader variant
// with LLVM on first use, which leaves tens of megabytes of LLVM's and Mesa's compiler code
// resident and the heap full of freed memory. The code and read-only data of the compilers'
// libraries are clean copies of their files (read again from the page cache should another
// variant need compiling); the heap's free pages go back to the system. Other memory stays as
// it is.
void trim_compiler_memory();

// An address range of a mapping, [start, end).
struct MappedRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool operator==(const MappedRange&) const = default;
};

// The mappings of /proc/self/smaps text that trim_compiler_memory lets go: private, not
// writable, of a compiler library, and holding no page that differs from the file.
std::vector<MappedRange> clean_compiler_mappings(std::string_view smaps);

} // namespace havrel

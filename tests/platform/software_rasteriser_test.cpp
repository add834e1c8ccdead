// Which mappings the compiler trim lets go of.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/software_rasteriser.h"

namespace havrel {
namespace {

// One mapping of /proc/self/smaps: its header and the fields the choice reads.
std::string mapping(const std::string& header, int anonymous_kb, int private_dirty_kb)
{
    // Only Private_Dirty and Anonymous vary; the other fields are fixed text, so a case's outcome
    // rests on its header and those two numbers.
    return header + "\n"
        + "Size:                 64 kB\n"
          "KernelPageSize:        4 kB\n"
          "Rss:                  32 kB\n"
          "Private_Clean:        24 kB\n"
          "Private_Dirty:        "
        + std::to_string(private_dirty_kb) + " kB\n" + "Referenced:           32 kB\n"
        + "Anonymous:            " + std::to_string(anonymous_kb) + " kB\n"
        + "AnonHugePages:         0 kB\n"
          "VmFlags: rd mr mw me sd\n";
}

// Only private, unwritable mappings of swrast_dri, libLLVM or libz3, with no dirty or anonymous
// pages, are expected to come back; writable, shared, unnamed or other-library mappings are not.
TEST(CleanCompilerMappings, ChoosesUnwrittenReadOnlyMappingsOfTheCompilerLibraries)
{
    struct Case {
        const char* name;
        std::string header;
        int anonymous_kb;
        int private_dirty_kb;
        // Whether the mapping is expected among the ranges returned.
        bool released;
    };
    // Every header spans 0x10000 bytes, so a released case's single range must be exactly that
    // wide.
    const std::vector<Case> cases {
        { "driver code", "7f0000010000-7f0000020000 r-xp 00090000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
            0, 0, true },
        { "driver read-only data",
            "7f0000020000-7f0000030000 r--p 010da000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", 0, 0,
            true },
        { "LLVM code", "7f0000030000-7f0000040000 r-xp 00000000 fe:00 33 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", 0,
            0, true },
        { "relocated read-only data",
            "7f0000040000-7f0000050000 r--p 0677c000 fe:00 33 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", 496, 496,
            false },
        { "dirty without anonymous pages",
            "7f0000050000-7f0000060000 r--p 01807000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", 0, 8,
            false },
        { "writable data",
            "7f0000060000-7f0000070000 rw-p 01889000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", 0, 0,
            false },
        { "shared mapping",
            "7f0000070000-7f0000080000 r--s 00000000 fe:00 40 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", 0, 0, false },
        { "another library", "7f0000080000-7f0000090000 r-xp 00026000 fe:00 41 /usr/lib/x86_64-linux-gnu/libc.so.6", 0,
            0, false },
        { "anonymous memory", "7f0000090000-7f00000a0000 r-xp 00000000 00:00 0 ", 0, 0, false },
        { "LLVM's dependency", "7f00000a0000-7f00000b0000 r-xp 00000000 fe:00 42 /usr/lib/x86_64-linux-gnu/libz3.so.4",
            0, 0, true },
    };
    for (const Case& c : cases) {
        // Names the failing case in the test output, since all cases share one loop.
        SCOPED_TRACE(c.name);
        const auto ranges = clean_compiler_mappings(mapping(c.header, c.anonymous_kb, c.private_dirty_kb));
        // A kept mapping must yield no range at all, not an empty one.
        if (!c.released) {
            EXPECT_TRUE(ranges.empty());
            continue;
        }
        ASSERT_EQ(ranges.size(), 1u);
        // The width comes from the header's addresses, e.g. 7f0000020000 - 7f0000010000 = 0x10000.
        EXPECT_EQ(ranges[0].end - ranges[0].start, 0x10000u);
    }
}

// Several mappings in one text: each field must be read against the header above it.
TEST(CleanCompilerMappings, ReadsEveryMappingOfTheText)
{
    // The dirty field of the second mapping belongs to it alone; the last mapping has no newline
    // at the end.
    std::string smaps
        = mapping("7f0000010000-7f0000020000 r-xp 00090000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", 0, 0)
        + mapping("7f0000020000-7f0000030000 r--p 01807000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", 4, 4)
        + mapping("7f0000030000-7f0000038000 r--p 010da000 fe:00 16 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", 0, 0);
    // Drops the final newline so the last mapping ends at the end of the text.
    smaps.pop_back();
    // The second mapping is left out for its 4 kB dirty page; the third is 0x8000 wide, so its
    // range follows its header rather than its Size line.
    const std::vector<MappedRange> expected { { 0x7f0000010000, 0x7f0000020000 }, { 0x7f0000030000, 0x7f0000038000 } };
    EXPECT_EQ(clean_compiler_mappings(smaps), expected);
    // An empty text gives no ranges.
    EXPECT_TRUE(clean_compiler_mappings("").empty());
}

} // namespace
} // namespace havrel

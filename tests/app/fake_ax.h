// A fake accessibility bridge for highlight mode: the element it reports under any point, and
// the point it was last asked about.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accessibility/tree_client.h"

namespace havrel::testing {

// What the fake accessibility bridge answers.
struct FakeAx {
    static inline std::string element; // empty: nothing under the point
    static inline float x = 0;
    static inline float y = 0;
    static char* applications() { return strdup("[]"); }
    static char* position(float px, float py, int32_t)
    {
        x = px;
        y = py;
        return element.empty() ? nullptr : strdup(element.c_str());
    }
    static char* tree(int32_t, int32_t) { return nullptr; }
    static void release(char* text) { std::free(text); }
    static constexpr axtree::AXBridgeFunctions functions = { applications, position, tree, release };
};

inline std::string element_json(int x, int y, int w, int h, int pid)
{
    return R"({"element":{"role":"push button","title":"Alpha","x":)" + std::to_string(x) + R"(,"y":)"
        + std::to_string(y) + R"(,"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(,"pid":)"
        + std::to_string(pid) + R"(},"path":"root/0/0/1"})";
}

} // namespace havrel::testing

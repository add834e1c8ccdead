// A fake accessibility bridge for highlight mode: the element it reports under any point, the
// point and depth it was last asked about, and how often the whole-tree reads were called.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "accessibility/tree_client.h"

namespace havrel::testing {

// What the fake accessibility bridge answers.
struct FakeAx {
    static inline std::string element; // empty: nothing under the point
    static inline float x = 0;
    static inline float y = 0;
    static inline int32_t depth = -1;
    static inline int lists = 0; // calls of the running applications' list
    static inline int trees = 0; // calls of the tree from an application's root
    // Runs before the position query answers (a test may hold the query there).
    static inline std::function<void(int32_t depth)> before_answer;
    static char* applications()
    {
        ++lists;
        return strdup("[]");
    }
    static char* position(float px, float py, int32_t max_depth)
    {
        x = px;
        y = py;
        depth = max_depth;
        if (before_answer)
            before_answer(max_depth);
        return element.empty() ? nullptr : strdup(element.c_str());
    }
    // The same element without its path.
    static char* node(float px, float py, int32_t max_depth)
    {
        char* with_path = position(px, py, max_depth);
        if (!with_path)
            return nullptr;
        auto json = parse_json(with_path);
        std::free(with_path);
        return json.ok() ? strdup(json.value()["element"].dump().c_str()) : nullptr;
    }
    static char* tree(int32_t, int32_t)
    {
        ++trees;
        return nullptr;
    }
    static void release(char* text) { std::free(text); }
    static constexpr axtree::AXBridgeFunctions functions = { applications, position, tree, release, node };
};

inline std::string element_json(int x, int y, int w, int h, int pid)
{
    return R"({"element":{"role":"push button","title":"Alpha","x":)" + std::to_string(x) + R"(,"y":)"
        + std::to_string(y) + R"(,"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(,"pid":)"
        + std::to_string(pid) + R"(},"path":"root/0/0/1"})";
}

} // namespace havrel::testing

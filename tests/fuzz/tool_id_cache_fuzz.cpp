// The tool-use-id cache file: whatever it holds, pruning and writing give a file
// that reads back as the same cache.
#include <algorithm>

#include "fuzz_support.h"
#include "intake/tool_id_cache.h"

using namespace havrel;

namespace {

bool same_caches(const ToolIdCache& a, const ToolIdCache& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first
            && std::equal(x.second.begin(), x.second.end(), y.second.begin(), y.second.end(),
                [](const ToolIdEntry& e, const ToolIdEntry& f) { return e.id == f.id && e.seconds == f.seconds; });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    ToolIdCache cache = parse_tool_id_cache(fuzz::as_text(data, size));
    prune_tool_id_cache(cache, 1.7e9);
    (void)take_tool_id(cache, "s:Bash:0");
    push_tool_id(cache, "s:Bash:0", "toolu_x", 1.7e9);
    std::string text = tool_id_cache_text(cache);
    fuzz::check(same_caches(parse_tool_id_cache(text), cache), "the written cache reads back the same");
    return 0;
}

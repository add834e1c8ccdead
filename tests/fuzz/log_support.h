// Comparing what two log readers made of the same lines.
#pragma once

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "integration/usage/usage_records.h"

namespace havrel::fuzz {

inline bool same_names(std::span<const NameId> a, std::span<const NameId> b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Entries equal field by field, with names compared by id (both batches intern
// into one table).
inline bool same_batches(const RecordBatch& a, const RecordBatch& b)
{
    if (a.entries.size() != b.entries.size())
        return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const UsageEntry& x = a.entries[i];
        const UsageEntry& y = b.entries[i];
        if (x.time_ns != y.time_ns || x.input_tokens != y.input_tokens || x.output_tokens != y.output_tokens
            || x.cache_creation_tokens != y.cache_creation_tokens || x.cache_read_tokens != y.cache_read_tokens
            || x.has_cost != y.has_cost || (x.has_cost && x.cost_usd != y.cost_usd) || x.has_key != y.has_key
            || (x.has_key && x.dedupe_key != y.dedupe_key) || x.session != y.session || x.project != y.project
            || x.model != y.model || x.provider != y.provider || !same_names(a.tools_of(x), b.tools_of(y))
            || !same_names(a.shells_of(x), b.shells_of(y)))
            return false;
    }
    return true;
}

// The log as the readers find it on disk: every line complete.
inline std::string complete_log(std::string_view bytes)
{
    std::string text(bytes);
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

} // namespace havrel::fuzz

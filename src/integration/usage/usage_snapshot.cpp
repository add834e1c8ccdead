// The usage panel's model: the Claude block and Codex rate-limit meters and the 30-day summary.
#include "integration/usage/usage_snapshot.h"

#include <utility>

#include "integration/usage/usage_records.h"

namespace havrel {

int64_t UsageTotals::token_sum() const
{
    return wrapping_add(
        wrapping_add(input_tokens, output_tokens), wrapping_add(cache_read_tokens, cache_creation_tokens));
}

void UsageSlot::store(std::optional<UsageSnapshot> snapshot)
{
    std::optional<UsageSnapshot> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_snapshot, std::move(snapshot));
    }
    // The old snapshot is freed outside the lock.
}

std::optional<UsageSnapshot> UsageSlot::copy() const
{
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

bool UsageSlot::has_both_meters() const
{
    std::lock_guard lock(m_mutex);
    return m_snapshot && m_snapshot->claude_block && m_snapshot->codex_limit;
}

} // namespace havrel

// The pane cache: replaced whole by the HTTP thread, read by the terminal control.
#include "intake/terminal_pane_cache.h"

#include <mutex>
#include <utility>

namespace havrel {

void TerminalPaneCache::replace(HtSnapshot snapshot)
{
    std::optional<HtSnapshot> previous;
    {
        std::unique_lock lock(m_lock);
        previous = std::exchange(m_snapshot, std::move(snapshot));
    }
    // The previous snapshot is freed here, after the lock is released.
}

std::optional<HtSnapshot> TerminalPaneCache::snapshot() const
{
    std::shared_lock lock(m_lock);
    return m_snapshot;
}

std::optional<TerminalPanes> TerminalPaneCache::terminal_panes() const
{
    std::shared_lock lock(m_lock);
    if (!m_snapshot)
        return std::nullopt;
    TerminalPanes panes;
    panes.focused_pane_id = m_snapshot->focused_pane_id;
    panes.pane_ids.reserve(m_snapshot->panes.size());
    for (const auto& pane : m_snapshot->panes)
        panes.pane_ids.push_back(pane.pane_id);
    return panes;
}

} // namespace havrel

// The last pane snapshot the terminal program posted, shared by the HTTP thread and the terminal control.
#pragma once

#include <optional>
#include <shared_mutex>

#include "intake/http_bodies.h"
#include "session/terminal_panes.h"

namespace havrel {

// The last snapshot POST "/terminal/state" accepted, replaced whole whatever its seq;
// empty until the first one and never emptied again. One per agent: the run function
// creates it and lends it to the HTTP thread and the terminal control. Readers copy
// under the read lock; the writer swaps under the write lock.
class TerminalPaneCache final : public TerminalPaneReader {
public:
    void replace(HtSnapshot snapshot);
    std::optional<HtSnapshot> snapshot() const;
    std::optional<TerminalPanes> terminal_panes() const override;

private:
    mutable std::shared_mutex m_lock;
    std::optional<HtSnapshot> m_snapshot;
};

} // namespace havrel

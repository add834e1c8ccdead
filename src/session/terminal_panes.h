// The terminal program's pane state as the terminal control reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace havrel {

// What the terminal control reads of the terminal program's pane state.
struct TerminalPanes {
    std::optional<int64_t> focused_pane_id;
    std::vector<int64_t> pane_ids; // in the snapshot's order

    bool operator==(const TerminalPanes&) const = default;
};

// The read side of the pane cache, so the terminal control can be tested with a fake.
class TerminalPaneReader {
public:
    virtual ~TerminalPaneReader() = default;
    // None until the terminal program has sent its first accepted snapshot.
    virtual std::optional<TerminalPanes> terminal_panes() const = 0;
};

} // namespace havrel

// The island's view mode and the open panel's tab.
#pragma once

#include <cstdint>
#include <string>

namespace havrel {

enum class PanelTab : std::uint8_t { Sessions = 0, Plan = 1, Usage = 2 };

// The island's view mode: a thin bar (Closed), the attention card (MiniExpanded), the full
// panel (Expanded) or the full panel showing a short message (Flash, which carries the text).
struct IslandView {
    enum class Kind : std::uint8_t { Closed, MiniExpanded, Expanded, Flash };

    Kind kind = Kind::Closed;
    std::string flash_text; // only for Flash

    static IslandView closed() { return {}; }
    static IslandView mini_expanded() { return { Kind::MiniExpanded, {} }; }
    static IslandView expanded() { return { Kind::Expanded, {} }; }
    static IslandView flash(std::string text) { return { Kind::Flash, std::move(text) }; }

    bool is_closed() const { return kind == Kind::Closed; }
    bool is_mini() const { return kind == Kind::MiniExpanded; }
    // Expanded or Flash: the full panel is showing.
    bool is_open() const { return kind == Kind::Expanded || kind == Kind::Flash; }

    friend bool operator==(const IslandView&, const IslandView&) = default;
};

// "Sessions", "Plan", "Usage".
const char* debug_name(PanelTab tab);
// The variant name, and for Flash its text in parentheses: "Flash(Copied)".
std::string debug_form(const IslandView& view);

} // namespace havrel

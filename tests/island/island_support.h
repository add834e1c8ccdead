// Shared pieces of the island's tests: a text source that measures by character count (so
// trees and dumps do not depend on fonts), sessions, fixed clocks and view states, the window
// geometry of each view on a screen without a notch, and the scene dump.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "island/content_inputs.h"
#include "island/island_scene.h"
#include "ui/text_source.h"

namespace havrel::testing {

// Every character is 0.6 x size wide (plus the kerning) and a line is ceil(1.25 x size) high;
// each distinct line gets its own entry, whose u names it for the dump.
class StubTextSource final : public TextSource {
public:
    struct Line {
        std::string text;
        FontWeight weight = FontWeight::Regular;
        float size = 0;
    };

    static float width_of(std::string_view text, float size, float kerning)
    {
        return float(count_scalars(text)) * (0.6f * size + kerning);
    }

    GlyphEntry rasterize_text_line(std::string_view text, FontWeight weight, float size, float kerning, float) override
    {
        if (text.empty())
            return {};
        const std::string key = std::string(text) + "\x1f" + std::to_string(int(weight)) + "\x1f" + std::to_string(size)
            + "\x1f" + std::to_string(kerning);
        auto it = m_ids.find(key);
        std::size_t id = 0;
        if (it == m_ids.end()) {
            id = m_lines.size() + 1;
            m_ids.emplace(key, id);
            m_lines.push_back({ std::string(text), weight, size });
        } else {
            id = it->second;
        }
        GlyphEntry entry;
        entry.u = float(id);
        entry.dv = 1;
        entry.width = width_of(text, size, kerning);
        entry.height = std::ceil(size * 1.25f);
        entry.ascent = size;
        return entry;
    }
    GlyphEntry rasterize_path_icon(const PathIcon& icon, float) override
    {
        return rasterize_text_line("svg:" + icon.name, FontWeight::Regular, 11, 0, 1);
    }
    float measure_text_width(std::string_view text, FontWeight, float size, float kerning) override
    {
        return width_of(text, size, kerning);
    }
    std::uint64_t generation() const override { return 0; }

    // The line an entry's u names; null for none.
    const Line* line(float u) const
    {
        const std::size_t id = std::size_t(u);
        return id >= 1 && id <= m_lines.size() ? &m_lines[id - 1] : nullptr;
    }

private:
    std::map<std::string, std::size_t> m_ids;
    std::vector<Line> m_lines;
};

// 2025-06-01T12:00:02.500Z and one hour past the steady clock's epoch; animation time 0.
inline FrameClock fixed_clock()
{
    return { 0.0f, utc_from_unix(1'748'779'202, 500'000'000), MonoTime { std::chrono::hours(1) } };
}

// A session created `age` seconds before the fixed clock (newer sessions come first in
// snapshot order), last updated at the same time.
inline SessionState session(std::string id, SessionPhase phase, int age = 0, std::string subtitle = "")
{
    SessionState s;
    s.id = std::move(id);
    s.cwd = "/home/ann/src/" + s.id;
    s.phase = std::move(phase);
    s.created_at = fixed_clock().now - std::chrono::seconds(age);
    s.last_update = s.created_at;
    s.subtitle = std::move(subtitle);
    return s;
}

inline SessionPhase approval(std::string tool, bool resolvable = true, std::string summary = "")
{
    PermissionContext context;
    context.tool_use_id = "toolu_" + tool;
    context.tool_name = std::move(tool);
    if (!summary.empty())
        context.summary = std::move(summary);
    context.resolvable = resolvable;
    return SessionPhase::waiting_for_approval(std::move(context));
}

// The sessions in snapshot order (newest createdAt first, then id).
inline IslandSessions snapshot(std::vector<SessionState> sessions, TokenHistories histories = {})
{
    std::stable_sort(sessions.begin(), sessions.end(), snapshot_order_less);
    IslandSessions result;
    result.all = std::make_shared<const SessionList>(std::move(sessions));
    result.histories = std::move(histories);
    return result;
}

// `count` working sessions named s01, s02, ..., each a second older than the one before.
inline std::vector<SessionState> working_sessions(int count)
{
    std::vector<SessionState> list;
    for (int i = 0; i < count; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%02d", i + 1);
        list.push_back(session(id, SessionPhase::processing(), i));
    }
    return list;
}

// The island's window on a 1512 x 982 screen without a notch (the notch rectangle stands at
// 646, 0, 220 x 32): the island rectangle grown by the frame margin m on both sides, then by
// the window margins (20 at the sides, 16 above, 24 below).
struct ViewWindow {
    float width = 0;
    float height = 0;
};
inline ViewWindow closed_window()
{
    return { 220 + 104 + 16 + 40, 33 + 40 };
}
inline ViewWindow mini_window()
{
    return { 444 + 28 + 40, 32 + 103 + 40 };
}
inline ViewWindow open_window(float island_height)
{
    return { 564 + 28 + 40, island_height + 40 };
}

inline SceneScreen no_notch_screen()
{
    return { true, false, 32, 982 };
}

// Scene inputs for a view hanging at the top of the screen.
inline IslandSceneInputs hanging_inputs(const IslandViewState& state, const IslandSessions& sessions, ViewWindow window,
    const UsageSnapshot* usage = nullptr)
{
    IslandSceneInputs in(state, sessions);
    in.usage = usage;
    in.window_width = window.width;
    in.window_height = window.height;
    in.edges = hanging_edges();
    in.screen = no_notch_screen();
    in.clock = fixed_clock();
    in.home = "/home/ann";
    return in;
}

} // namespace havrel::testing

namespace havrel::testing {

// A content tree built with the stub text source and laid out in its content size.
struct BuiltContent {
    StubTextSource text;
    Scene scene { text, 2 };
    NodeId root;
    ContentOutputs out;

    const SceneTree& tree() const { return scene.tree(); }

    // The first node, in pre-order, that draws `value` (a text leaf of the stub source).
    std::optional<NodeId> find_text(std::string_view value) const { return find(root, value); }
    // Every node with the action id, in pre-order.
    std::vector<NodeId> with_action(std::uint32_t action) const
    {
        std::vector<NodeId> found;
        collect(root, action, found);
        return found;
    }
    QuadRect box(NodeId node) const { return *node_absolute_position(tree(), root, node); }
    const NodePaint& paint(NodeId node) const { return tree().context(node)->paint; }
    // The text drawn by a text leaf.
    std::string text_of(NodeId node) const
    {
        const auto* glyph = std::get_if<NodePaint::Glyph>(&paint(node).value);
        const StubTextSource::Line* line = glyph ? text.line(glyph->entry.u) : nullptr;
        return line ? line->text : "";
    }
    Rgba text_colour(NodeId node) const { return std::get<NodePaint::Glyph>(paint(node).value).colour; }

private:
    std::optional<NodeId> find(NodeId node, std::string_view value) const
    {
        if (text_of_if_any(node) == value)
            return node;
        for (NodeId child : tree().children(node)) {
            if (auto found = find(child, value))
                return found;
        }
        return std::nullopt;
    }
    std::string text_of_if_any(NodeId node) const { return tree().context(node) ? text_of(node) : ""; }
    void collect(NodeId node, std::uint32_t action, std::vector<NodeId>& found) const
    {
        const NodeContext* context = tree().context(node);
        if (context && context->hit == action)
            found.push_back(node);
        for (NodeId child : tree().children(node))
            collect(child, action, found);
    }
};

template<typename Build>
std::unique_ptr<BuiltContent> build_content(const IslandViewState& state, const IslandSessions& sessions, float width,
    float height, Build build, const HoverState& hover = {}, float reveal = 1)
{
    auto built = std::make_unique<BuiltContent>();
    ContentInputs in(state, sessions);
    in.width = width;
    in.height = height;
    in.hover = hover;
    in.reveal = reveal;
    in.clock = fixed_clock();
    in.home = "/home/ann";
    built->root = build(built->scene, in, built->out);
    built->scene.tree().compute_layout(built->root, { width, height });
    return built;
}

inline IslandViewState view_state(IslandView view, PanelTab tab = PanelTab::Sessions)
{
    IslandViewState state;
    state.view = std::move(view);
    state.tab = tab;
    state.reveal = !state.view.is_closed();
    state.reveal_progress = state.reveal ? 1.0f : 0.0f;
    return state;
}

inline HoverState hovering(std::uint32_t id, float progress = 1)
{
    HoverState hover;
    hover.hovered = id;
    hover.present = true;
    hover.progress = progress;
    return hover;
}

} // namespace havrel::testing

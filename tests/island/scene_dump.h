// The island scene as text, for the scene-dump goldens: the frame's rectangles, instance counts
// by kind, the laid-out content tree (boxes in window points, action ids, paints, texts) and
// the hit regions in order.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "island_support.h"

namespace havrel::testing {

inline std::string fmt(float v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", double(v));
    std::string s = buffer;
    // Because %.2f always writes a decimal point for finite values, the loop stops there and never
    // strips integer zeros: "10.00" becomes "10." here and "10" below.
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    // Small negatives round to "-0.00" and trim to "-0". Mapping that to "0" keeps the sign of
    // zero out of the goldens.
    return s == "-0" ? "0" : s;
}

// Prints as "[x,y wxh]". For example {1.5, 2, 30, 40} prints "[1.5,2 30x40]".
inline std::string fmt(QuadRect r)
{
    return "[" + fmt(r.x) + "," + fmt(r.y) + " " + fmt(r.w) + "x" + fmt(r.h) + "]";
}

inline std::string fmt(Rgba c)
{
    return "rgba(" + fmt(c.r) + "," + fmt(c.g) + "," + fmt(c.b) + "," + fmt(c.a) + ")";
}

// Collapses to a single value when all four corners match. Otherwise it lists them clockwise from
// the top-left corner.
inline std::string fmt(const CornerRadii& r)
{
    if (r.top_left == r.top_right && r.top_left == r.bottom_right && r.top_left == r.bottom_left)
        return "r=" + fmt(r.top_left);
    return "r=" + fmt(r.top_left) + "/" + fmt(r.top_right) + "/" + fmt(r.bottom_right) + "/" + fmt(r.bottom_left);
}

// Always eight zero-padded hex digits, so ids line up in the dump. The 16-byte buffer holds "0x",
// eight digits and the terminator.
inline std::string hex(std::uint32_t id)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", id);
    return buffer;
}

// Any weight other than SemiBold or Medium prints as Regular.
inline const char* weight_name(FontWeight w)
{
    return w == FontWeight::SemiBold ? "SemiBold" : w == FontWeight::Medium ? "Medium" : "Regular";
}

// Gives the empty string for an unpainted node. Otherwise it gives a fragment that starts with a
// space, so it can be appended straight after the node's box.
inline std::string paint_text(const NodePaint& paint, const StubTextSource& text)
{
    struct Visitor {
        const StubTextSource& text;
        std::string operator()(const NodePaint::None&) const { return ""; }
        std::string operator()(const NodePaint::Fill& p) const
        {
            // A fill with zero alpha prints exactly like an unpainted node. The fill-and-border
            // form below is printed whatever its alphas.
            return p.colour.a == 0 ? "" : " fill " + fmt(p.radii) + " " + fmt(p.colour);
        }
        std::string operator()(const NodePaint::FillBorder& p) const
        {
            return " fill " + fmt(p.radii) + " " + fmt(p.fill) + " border " + fmt(p.border_width) + " " + fmt(p.border);
        }
        std::string operator()(const NodePaint::FillTrail&) const { return " trail"; }
        std::string operator()(const NodePaint::Dot& p) const
        {
            return " dot glow=" + fmt(p.glow_scale) + "/" + fmt(p.glow_alpha) + " size=" + fmt(p.size_fraction) + " "
                + fmt(p.colour);
        }
        std::string operator()(const NodePaint::Ear&) const { return " ear"; }
        std::string operator()(const NodePaint::Glyph& p) const
        {
            // A glyph whose entry the stub text source does not know prints " glyph ?" instead of
            // failing the dump.
            const StubTextSource::Line* line = text.line(p.entry.u);
            if (!line)
                return " glyph ?";
            return " text \"" + line->text + "\" " + weight_name(line->weight) + " " + fmt(line->size) + " "
                + fmt(p.colour);
        }
    };
    return std::visit(Visitor { text }, paint.value);
}

// Walks the tree in pre-order, indenting two spaces per depth. Layout positions are relative to
// the parent, so px and py carry the parent's absolute origin down to each child.
inline void dump_node(std::ostringstream& out, const SceneTree& tree, NodeId node, float px, float py, int depth,
    const StubTextSource& text)
{
    const Layout& layout = tree.layout(node);
    const float x = px + layout.x;
    const float y = py + layout.y;
    out << std::string(std::size_t(depth) * 2, ' ') << fmt(QuadRect { x, y, layout.width, layout.height });
    // Nodes without a context print only their box.
    if (const NodeContext* context = tree.context(node)) {
        if (context->hit)
            out << " hit=" << hex(*context->hit);
        out << paint_text(context->paint, text);
    }
    out << "\n";
    for (NodeId child : tree.children(node))
        dump_node(out, tree, child, x, y, depth + 1, text);
}

// Prints the total, then only the kinds that occur, in kind order. The kind index must be below 8
// to fit the counts array.
inline std::string kind_counts(const std::vector<Instance>& list)
{
    int counts[8] = {};
    for (const Instance& instance : list)
        ++counts[int(kind_from_float(instance.kind))];
    std::string out = std::to_string(list.size());
    // These names are indexed by the kind value, so their order must follow the kinds' numbering.
    const char* names[] = { "rect", "ear", "glyph", "arc", "line", "stroke", "blur", "gradient" };
    for (int k = 0; k < 8; ++k) {
        if (counts[k])
            out += std::string(" ") + names[k] + "=" + std::to_string(counts[k]);
    }
    return out;
}

// The sections always come in the same order: content, clip with its radii, scroll, both instance
// lists, the tree at depth 1, and the regions in the order the frame holds them.
inline std::string dump_scene(const Scene& scene, const SceneFrame& frame, const StubTextSource& text)
{
    std::ostringstream out;
    out << "content " << fmt(frame.content) << "\n";
    out << "clip " << fmt(QuadRect { frame.clip.x, frame.clip.y, frame.clip.width, frame.clip.height })
        << " top=" << fmt(frame.clip.top_radius) << " bottom=" << fmt(frame.clip.bottom_radius) << "\n";
    out << "scroll " << fmt(frame.scroll) << " of " << fmt(frame.max_scroll) << "\n";
    out << "outer " << kind_counts(frame.outer) << "\n";
    out << "clipped " << kind_counts(frame.clipped) << "\n";
    out << "tree\n";
    // The root starts at the content rectangle's origin, so every tree box is printed offset by
    // it.
    dump_node(out, scene.tree(), frame.content_root, frame.content.x, frame.content.y, 1, text);
    out << "regions\n";
    for (const HitRegion& r : frame.regions)
        out << "  " << hex(r.action) << " " << fmt(QuadRect { r.x, r.y, r.w, r.h }) << "\n";
    return out.str();
}

// Checks `actual` against tests/data/<name>.txt; HAVREL_UPDATE_GOLDEN=1 rewrites the file.
inline ::testing::AssertionResult matches_text_golden(const std::string& actual, const std::string& name)
{
    // The name may hold a subfolder, such as "island/<view>".
    const std::filesystem::path path = std::filesystem::path(HAVREL_TEST_DATA_DIR) / (name + ".txt");
    // Only the exact value "1" selects update mode. Update mode writes the file and passes without
    // comparing anything.
    if (const char* update = std::getenv("HAVREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // Subfolders in the name are created first so that writing into them can succeed.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << actual;
        return ::testing::AssertionSuccess();
    }
    std::ifstream in(path);
    // A missing golden is a failure, and the message says how to create it.
    if (!in)
        return ::testing::AssertionFailure() << "no golden " << path << " (HAVREL_UPDATE_GOLDEN=1 writes it)";
    std::stringstream expected;
    expected << in.rdbuf();
    // The whole file must match the dump byte for byte.
    if (expected.str() == actual)
        return ::testing::AssertionSuccess();
    // The full actual text is printed so it can be compared against the golden or copied into it.
    return ::testing::AssertionFailure() << name << " differs from " << path << "; actual:\n" << actual;
}

} // namespace havrel::testing

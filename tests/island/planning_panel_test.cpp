// The Plan tab: empty states, chip labels and windows, headings, phase titles, item cuts and
// the messages of a page without phases.
#include <gtest/gtest.h>

#include "island/planning_panel.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::StubTextSource;

PlanningPage page(std::string name, std::optional<std::string> title = std::nullopt)
{
    // Only the name and the optional title are set; every other page field keeps its default.
    PlanningPage p;
    p.name = std::move(name);
    p.title = std::move(title);
    return p;
}

PlanningState model_of(std::vector<PlanningPage> pages)
{
    PlanningState model;
    // A root is set so the tab gets past its "not set" state.
    model.root = "/plans";
    // A project entry is copied from each page before the pages are moved into the model.
    // Reversing the two steps would read moved-from pages.
    for (const PlanningPage& p : pages)
        model.projects.push_back({ p.name, p.path, p.todo_path, 0, false });
    model.pages = std::move(pages);
    return model;
}

// text is declared before scene so that the scene is built after its text source exists.
struct Built {
    StubTextSource text;
    Scene scene { text, 1 };
    NodeId root;

    // Collects the glyph lines in pre-order, each parent before its children, which is the order
    // the expected lists follow.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        collect(root, out);
        return out;
    }
    std::vector<std::uint32_t> hits() const
    {
        std::vector<std::uint32_t> out;
        collect_hits(root, out);
        return out;
    }

private:
    void collect(NodeId node, std::vector<std::string>& out) const
    {
        const NodeContext* context = scene.tree().context(node);
        // Only nodes painted as glyphs carry text. Their entry is looked up in the stub to recover
        // the string laid out.
        const auto* glyph = context ? std::get_if<NodePaint::Glyph>(&context->paint.value) : nullptr;
        if (const StubTextSource::Line* line = glyph ? text.line(glyph->entry.u) : nullptr)
            out.push_back(line->text);
        for (NodeId child : scene.tree().children(node))
            collect(child, out);
    }
    void collect_hits(NodeId node, std::vector<std::uint32_t>& out) const
    {
        const NodeContext* context = scene.tree().context(node);
        if (context && context->hit)
            out.push_back(*context->hit);
        for (NodeId child : scene.tree().children(node))
            collect_hits(child, out);
    }
};

// The Built is returned by pointer so that the object, whose scene was built from its own text
// member, is never moved. Layout gets the given width and no height limit.
std::unique_ptr<Built> tab(const PlanningState& model, std::size_t index, float width = 500)
{
    auto built = std::make_unique<Built>();
    built->root = build_planning_tab(built->scene, model, index, width, true);
    built->scene.tree().compute_layout(built->root, { width, std::nullopt });
    return built;
}

TEST(PlanningPanel, EmptyStates)
{
    // No root at all gives the "not set" message.
    EXPECT_EQ(tab(PlanningState {}, 0)->texts(),
        (std::vector<std::string> {
            "Planning project not set", "Open Settings → Planning to point at your planning folder." }));
    // A root with no project entries gives "No projects".
    PlanningState no_entries;
    no_entries.root = "/plans";
    EXPECT_EQ(tab(no_entries, 0)->texts(),
        (std::vector<std::string> {
            "No projects", "Add [[projects]] entries to projects.toml under the planning root." }));
    // Entries without pages (never made by the loader) show the same, and index nothing.
    no_entries.projects = { { "a", "", "", 0, false } };
    // Entries without pages still give "No projects", even for index 3, which points at no page.
    EXPECT_EQ(tab(no_entries, 3)->texts().at(0), "No projects");
}

TEST(PlanningPanel, PageIndexBeyondTheLastShowsTheLast)
{
    const PlanningState model = model_of({ page("first"), page("second") });
    // Any index past the end, including the largest size_t, shows the last page, index 1.
    for (std::size_t index : { std::size_t(1), std::size_t(2), std::size_t(-1) }) {
        const auto texts = tab(model, index)->texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "second"), texts.end());
        EXPECT_EQ(shown_planning_page(model, index), 1u);
    }
    // An empty model has no page to show, so the optional is empty.
    EXPECT_FALSE(shown_planning_page(PlanningState {}, 0));
}

TEST(PlanningPanel, LabelsHeadingsAndPhaseTitles)
{
    struct Case {
        PlanningPage page;
        std::string chip;
        std::string heading;
    };
    // The chip uses the name if it is non-empty, else the title if one is present (even an empty
    // one), else "(unnamed)". The heading uses a non-empty title, else a non-empty name, else
    // "(unnamed project)". Chips are cut to 17 characters plus "…", and headings to 39 plus "…".
    const Case cases[] = {
        { page("havrel", "Havrel island"), "havrel", "Havrel island" },
        { page("", "Plan title"), "Plan title", "Plan title" },
        { page("", ""), "", "(unnamed project)" },
        { page("", std::nullopt), "(unnamed)", "(unnamed project)" },
        { page("named", ""), "named", "named" },
        { page("a-project-name-over-eighteen"), "a-project-name-ov…", "a-project-name-over-eighteen" },
        { page("x", std::string(45, 't')), "x", std::string(39, 't') + "…" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(planning_chip_label(c.page), c.chip);
        EXPECT_EQ(planning_heading(c.page), c.heading);
    }
    // Underscores become spaces and the text is upper-cased, non-ASCII letters included. An empty
    // key reads "PHASE".
    EXPECT_EQ(planning_phase_title("near_term"), "NEAR TERM");
    EXPECT_EQ(planning_phase_title(""), "PHASE");
    EXPECT_EQ(planning_phase_title("später"), "SPÄTER");
}

TEST(PlanningPanel, ItemsOf52CharactersStayWhole)
{
    const std::string exact(52, 'a');
    const std::string longer(53, 'b');
    EXPECT_EQ(planning_item_text(exact), exact);
    // A 53-character item becomes 51 characters plus "…", still 52 characters in all.
    EXPECT_EQ(planning_item_text(longer), std::string(51, 'b') + "…");
    PlanningPage p = page("p");
    p.phases = { { "near_term", { { exact, {} }, { longer, {} } } }, { "", { { "x", {} } } } };
    const auto texts = tab(model_of({ p }), 0)->texts();
    // The texts are the chip, the heading, the task total over all phases, and then each phase's
    // title, item count and items in order.
    const std::vector<std::string> expected { "p", "p", "3 tasks", "NEAR TERM", "2", exact, std::string(51, 'b') + "…",
        "PHASE", "1", "x" };
    EXPECT_EQ(texts, expected);
}

TEST(PlanningPanel, OneMessageWithoutPhases)
{
    struct Case {
        bool loaded;
        std::string todo;
        std::string message;
    };
    const Case cases[] = {
        { true, "/plans/TODO.toml", "No tasks yet — add [[phase.item]] entries to TODO.toml." },
        { true, "", "No tasks yet — add [[phase.item]] entries to TODO.toml." },
        { false, "/plans/TODO.toml", "TODO.toml not found for this project." },
        { false, "", "No todo_path configured for this project." },
    };
    for (const Case& c : cases) {
        PlanningPage p = page("p");
        p.loaded = c.loaded;
        p.todo_path = c.todo;
        const auto texts = tab(model_of({ p }), 0)->texts();
        // The chip, heading and "0 tasks" still come first.
        EXPECT_EQ(texts, (std::vector<std::string> { "p", "p", "0 tasks", c.message }));
    }
}

TEST(PlanningPanel, ChipWindowAroundTheSelectedChip)
{
    // Chips of 50 points, gap 6, markers 20: with 200 points of room, three chips fit with no
    // marker, two with one marker each side.
    struct Case {
        std::size_t count;
        std::size_t selected;
        float available;
        ChipWindow window;
    };
    // A window is a half-open range of chip indices, first to one past the last. No chips give the
    // empty window {0, 0}. A lone selected chip shows even in 10 pt of room.
    const Case cases[] = {
        { 1, 0, 10, { 0, 1 } }, // the selected chip always shows
        { 3, 0, 200, { 0, 3 } },
        { 3, 2, 200, { 0, 3 } },
        { 8, 0, 200, { 0, 3 } }, // 3 chips + trailing marker = 182
        { 8, 7, 200, { 5, 8 } }, // leading marker + 3 chips
        { 8, 4, 200, { 4, 6 } }, // right first: 4, 5 with both markers = 146; a third does not fit
        { 8, 4, 1000, { 0, 8 } },
        { 0, 0, 200, { 0, 0 } },
    };
    for (const Case& c : cases) {
        // Every chip is 50 pt wide, so only the count, the selection and the room vary.
        const std::vector<float> widths(c.count, 50);
        EXPECT_EQ(planning_chip_window(widths, c.selected, c.available), c.window)
            << c.count << " " << c.selected << " " << c.available;
    }
}

TEST(PlanningPanel, ChipRowMarkersAndIds)
{
    std::vector<PlanningPage> pages;
    for (int i = 0; i < 12; ++i)
        pages.push_back(page("project-" + std::to_string(i)));
    const PlanningState model = model_of(pages);
    // At 400 pt not all twelve chips fit. The tests cover the selection at the start, the middle
    // and the end.
    for (std::size_t selected : { std::size_t(0), std::size_t(6), std::size_t(11) }) {
        const auto built = tab(model, selected, 400);
        const auto texts = built->texts();
        const auto hits = built->hits();
        ASSERT_FALSE(hits.empty());
        // A leading "…" marker is the first text exactly when chip 0's hit is not the first hit.
        EXPECT_EQ(texts.front() == "…", hits.front() != planning_page_action(0)) << selected;
        // The selected chip's hit is always present.
        EXPECT_NE(std::find(hits.begin(), hits.end(), planning_page_action(std::uint32_t(selected))), hits.end());
        const bool trailing = std::find(hits.begin(), hits.end(), planning_page_action(11)) == hits.end();
        // The search starts after the first text so that a leading marker is not taken for the
        // trailing one. There is a trailing marker exactly when chip 11 is cut off.
        const auto marker = std::find(texts.begin() + 1, texts.end(), "…");
        EXPECT_EQ(marker != texts.end(), trailing) << selected;
    }
}

} // namespace
} // namespace havrel

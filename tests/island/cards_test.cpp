// The MiniExpanded content: "No Notifications", the notification card with its badge, the
// approval card with Allow and Deny or Open, and the chevron's reveal.
#include <gtest/gtest.h>

#include "island/cards.h"
#include "island/island_content.h"
#include "island/palette.h"
#include "island_support.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

using testing::build_content;
using testing::session;
using testing::view_state;

constexpr float mini_width = 408;
constexpr float mini_height = 80;

std::unique_ptr<testing::BuiltContent> mini(
    const IslandSessions& sessions, const HoverState& hover = {}, const AnswerKeys& keys = {})
{
    auto build = [&keys](Scene& scene, const ContentInputs& in, ContentOutputs& out) {
        ContentInputs with_keys = in;
        with_keys.answer_keys = keys;
        return build_island_content(scene, with_keys, out);
    };
    return build_content(view_state(IslandView::mini_expanded()), sessions, mini_width, mini_height, build, hover);
}

// The keys shown under a button's label.
std::string keys_of(const testing::BuiltContent& built, std::uint32_t action)
{
    return built.text_of(built.tree().children(built.with_action(action).at(0))[1]);
}

float waveform_width(const testing::BuiltContent& built)
{
    // The waveform is the last child of the text column, the second child of the card.
    const NodeId card = built.with_action(session_row_action(0)).at(0);
    const NodeId column = built.tree().children(card)[1];
    return built.box(built.tree().children(column).back()).w;
}

TEST(MiniCard, NothingToAnnounceShowsNoNotificationsAndTheChevron)
{
    const auto built = mini(testing::snapshot({ session("busy", SessionPhase::processing()) }));
    const auto label = built->find_text("No Notifications");
    ASSERT_TRUE(label);
    EXPECT_EQ(built->text_colour(*label).r, 1) << "light text on the black island";
    ASSERT_TRUE(built->out.anchors.chevron);
    EXPECT_EQ(built->box(*built->out.anchors.chevron).w, 32);
}

TEST(MiniCard, ThreeNotificationsGiveABadgeAndATextFortyPointsNarrower)
{
    SessionState one = session("one", SessionPhase::waiting_for_input(), 0, "api · main");
    const auto single = mini(testing::snapshot({ one }));
    EXPECT_FALSE(single->find_text("+2"));
    EXPECT_EQ(waveform_width(*single), mini_width - 46 - 2);

    SessionState two = session("two", SessionPhase::waiting_for_input(), 1);
    SessionState three = session("three", SessionPhase::idle(), 2);
    three.is_unread = true;
    const auto triple = mini(testing::snapshot({ one, two, three }));
    EXPECT_TRUE(triple->find_text("+2"));
    EXPECT_EQ(waveform_width(*triple), mini_width - 46 - 40 - 2);
    EXPECT_TRUE(triple->find_text("api · main")) << "the newest notification's title";
    EXPECT_TRUE(triple->find_text("~/src/one")) << "no status text or excerpt: the cwd under ~";
}

// The small card says why a click brought no terminal forward in the note's amber; another
// status text keeps the card's grey.
TEST(MiniCard, ATerminalNoteIsDrawnInAmber)
{
    SessionState one = session("one", SessionPhase::waiting_for_input());
    one.status_text = std::string(terminal_not_found_text);
    const auto noted = mini(testing::snapshot({ one }));
    const auto note = noted->find_text("Terminal not found");
    ASSERT_TRUE(note);
    const Rgba colour = noted->text_colour(*note);
    EXPECT_EQ(colour.r, terminal_note_colour.r);
    EXPECT_EQ(colour.g, terminal_note_colour.g) << "the note's amber";
    EXPECT_EQ(colour.b, terminal_note_colour.b);

    one.status_text = "Turn complete";
    const auto plain = mini(testing::snapshot({ one }));
    const auto text = plain->find_text("Turn complete");
    ASSERT_TRUE(text);
    EXPECT_EQ(plain->text_colour(*text).g, 1) << "the card's own grey";
}

TEST(MiniCard, AWaitingRequestShowsTheApprovalCardWithAllowAndDeny)
{
    const auto built = mini(testing::snapshot({ session("ask", testing::approval("Bash", true, "rm -rf build")) }));
    EXPECT_TRUE(built->find_text("Approve Bash?"));
    EXPECT_TRUE(built->find_text("rm -rf build"));
    ASSERT_EQ(built->with_action(action_approval_allow).size(), 1u);
    ASSERT_EQ(built->with_action(action_approval_deny).size(), 1u);
    EXPECT_TRUE(built->text_of(built->tree().children(built->with_action(action_approval_allow)[0])[0]) == "Allow");
    const QuadRect deny = built->box(built->with_action(action_approval_deny)[0]);
    const QuadRect allow = built->box(built->with_action(action_approval_allow)[0]);
    EXPECT_LT(deny.x, allow.x) << "Deny, then Allow";
    EXPECT_EQ(keys_of(*built, action_approval_allow), "Shift+Super+J") << "the default keys as the desktop names them";
    EXPECT_EQ(keys_of(*built, action_approval_deny), "Shift+Super+K");
    // The stub measures 5.1 pt per character at 8.5 pt: 13 characters and 6 pt on each side.
    EXPECT_EQ(allow.w, 79);
    EXPECT_EQ(deny.w, 79);
    EXPECT_EQ(allow.h, 30);
    ASSERT_TRUE(built->out.anchors.chevron);
    EXPECT_GT(built->box(*built->out.anchors.chevron).y, allow.y + allow.h) << "the chevron stays below";
}

TEST(MiniCard, ARequestThatCannotBeAnsweredOffersOpenAndAFiftyPointWiderText)
{
    // Keys short enough for buttons of 48 pt, the narrowest.
    const AnswerKeys short_keys { "J", "K" };
    const std::string tool = "mcp__playwright__browser_navigate_and_wait_for_selector";
    const auto answerable = mini(testing::snapshot({ session("ask", testing::approval(tool, true)) }), {}, short_keys);
    const auto open = mini(testing::snapshot({ session("ask", testing::approval(tool, false)) }), {}, short_keys);
    EXPECT_FALSE(open->find_text("Allow"));
    EXPECT_FALSE(open->find_text("Deny"));
    ASSERT_EQ(open->with_action(action_approval_allow).size(), 1u);
    EXPECT_TRUE(open->find_text("Open"));
    EXPECT_TRUE(open->with_action(action_approval_deny).empty());

    // The stub measures 8.4 pt per character at 14 pt: 50 pt more room is six more characters.
    const auto title = [](const testing::BuiltContent& built) {
        const NodeId card = built.tree().children(built.root)[0];
        const NodeId column = built.tree().children(card)[1];
        return built.text_of(built.tree().children(column)[0]);
    };
    const std::size_t short_title = count_scalars(title(*answerable));
    const std::size_t long_title = count_scalars(title(*open));
    EXPECT_EQ(short_title, 29u) << title(*answerable);
    EXPECT_EQ(long_title, short_title + 6) << title(*open);
    EXPECT_EQ(open->box(open->with_action(action_approval_allow)[0]).w, 48);
}

TEST(MiniCard, TheButtonsShowTheBoundKeysAndGrowToFitThem)
{
    const auto ask = testing::snapshot({ session("ask", testing::approval("Bash", true, "make")) });
    // Slot 0 rebound to Ctrl+Alt+P: Allow says so.
    const auto rebound = mini(ask, {}, AnswerKeys { "Ctrl+Alt+P", "Shift+Super+K" });
    EXPECT_EQ(keys_of(*rebound, action_approval_allow), "Ctrl+Alt+P");
    const float rebound_width = rebound->box(rebound->with_action(action_approval_allow)[0]).w;
    EXPECT_GE(rebound_width, 63) << "10 characters of 5.1 pt and 6 pt a side";
    EXPECT_LT(rebound_width, 79) << "narrower than Shift+Super+J's";
    EXPECT_EQ(rebound->box(rebound->with_action(action_approval_deny)[0]).w, 79);

    // Keys too long for the widest button are cut; the text column keeps at least 120 pt.
    const auto longest = mini(ask, {}, AnswerKeys { "Shift+Ctrl+Alt+Super+Page Down", "Shift+Ctrl+Alt+Super+Page Up" });
    const QuadRect allow = longest->box(longest->with_action(action_approval_allow)[0]);
    EXPECT_EQ(allow.w, 96);
    const std::string keys = keys_of(*longest, action_approval_allow);
    EXPECT_TRUE(keys.starts_with("Shift+Ctrl+Alt+")) << keys;
    EXPECT_TRUE(keys.ends_with("…")) << keys;
    const NodeId mark = longest->tree().children(longest->with_action(action_approval_allow)[0])[1];
    EXPECT_LE(longest->box(mark).w, allow.w - 12) << "the keys stay inside their button";

    // An Open button shows slot 0's keys too.
    const auto open = mini(testing::snapshot({ session("ask", testing::approval("Edit", false)) }), {},
        AnswerKeys { "Ctrl+Alt+P", "Shift+Super+K" });
    EXPECT_EQ(keys_of(*open, action_approval_allow), "Ctrl+Alt+P");
}

TEST(Chevron, TakesClicksOnlyOnceItsRevealPassesOneHalf)
{
    struct Case {
        float progress;
        bool clickable;
    };
    for (const Case c : { Case { 0, false }, Case { 0.49f, false }, Case { 0.51f, true }, Case { 1, true } }) {
        testing::StubTextSource text;
        Scene scene(text, 1);
        const NodeId chevron = collapse_button(scene, true, false, c.progress);
        const NodeContext* context = scene.tree().context(chevron);
        EXPECT_EQ(context->hit.has_value(), c.clickable) << c.progress;
        const auto& fill = std::get<NodePaint::Fill>(context->paint.value);
        EXPECT_FLOAT_EQ(fill.colour.a, smoothstep01(c.progress) * 0.1f);
    }
    // Hovering the area around the chevron (id 8) drives its reveal in the MiniExpanded card.
    const auto hidden = mini(testing::snapshot({}));
    EXPECT_TRUE(hidden->with_action(action_collapse).empty());
    const auto shown = mini(testing::snapshot({}), testing::hovering(action_chevron_hover_area, 1));
    EXPECT_EQ(shown->with_action(action_collapse).size(), 1u);
}

} // namespace
} // namespace havrel

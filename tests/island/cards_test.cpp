// The MiniExpanded content: "No Notifications", the notification card with its badge, the
// approval card with Allow and Deny or Open, and the chevron's reveal.
#include <string>
#include <string_view>
#include <vector>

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

// Tests the MiniExpanded island content that build_island_content lays out. It is built through
// build_content with a stub text measure whose fixed per-character widths make exact widths and
// line counts predictable. mini injects answer keys and live answers into the inputs. Small
// helpers then walk the built tree by child position to reach buttons' key labels, the waveform,
// the card's text lines and all text leaves. The tests cover the empty card and its notices, the
// badge, the terminal note, the approval card's buttons and labels, dimmed buttons and the
// chevron's reveal.
constexpr float mini_width = 408;
constexpr float mini_height = 80;

std::unique_ptr<testing::BuiltContent> mini(const IslandSessions& sessions, const HoverState& hover = {},
    const AnswerKeys& keys = {}, const LiveAnswers& live = {})
{
    // Copies the inputs build_content supplies and overrides only answer_keys and live_answers, so
    // the defaults give an empty AnswerKeys and a default LiveAnswers.
    auto build = [&keys, &live](Scene& scene, const ContentInputs& in, ContentOutputs& out) {
        ContentInputs with_keys = in;
        with_keys.answer_keys = keys;
        with_keys.live_answers = live;
        return build_island_content(scene, with_keys, out);
    };
    return build_content(view_state(IslandView::mini_expanded()), sessions, mini_width, mini_height, build, hover);
}

// The keys shown under a button's label.
std::string keys_of(const testing::BuiltContent& built, std::uint32_t action)
{
    // A button's children are its label (index 0) and its keys (index 1). at(0) throws if no node
    // carries the action.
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
    // A session that is only processing gives nothing to announce.
    const auto built = mini(testing::snapshot({ session("busy", SessionPhase::processing()) }));
    const auto label = built->find_text("No Notifications");
    ASSERT_TRUE(label);
    EXPECT_EQ(built->text_colour(*label).r, 1) << "light text on the black island";
    ASSERT_TRUE(built->out.anchors.chevron);
    // The chevron is anchored in the output and is 32 pt wide.
    EXPECT_EQ(built->box(*built->out.anchors.chevron).w, 32);
}

// Without its hook socket no notification can come: the small island says so where it would say
// "No Notifications", in the colour of a request waiting for an answer.
TEST(MiniCard, WithoutHookIntakeTheEmptyCardSaysWhy)
{
    auto build = [](Scene& scene, const ContentInputs& in, ContentOutputs& out) {
        // Static storage keeps the notice text alive past the lambda's return.
        static constexpr std::string_view notices[] = { "Hook events are off: no folder" };
        ContentInputs with_notice = in;
        with_notice.notices = notices;
        return build_island_content(scene, with_notice, out);
    };
    const auto built = build_content(view_state(IslandView::mini_expanded()),
        testing::snapshot({ session("busy", SessionPhase::processing()) }), mini_width, mini_height, build);
    EXPECT_FALSE(built->find_text("No Notifications"));
    const auto notice = built->find_text("Hook events are off: no folder");
    ASSERT_TRUE(notice);
    EXPECT_EQ(built->text_colour(*notice).g, 0.27f);
}

// The texts of the text leaves below `node`, in drawing order.
std::vector<std::string> texts_below(const testing::BuiltContent& built, NodeId node)
{
    // Pre-order walk: a node's own text comes first if it has a context and non-empty text, then
    // its children's texts in order. Nodes without a context add nothing themselves.
    std::vector<std::string> texts;
    if (built.tree().context(node)) {
        if (std::string text = built.text_of(node); !text.empty())
            texts.push_back(std::move(text));
    }
    for (NodeId child : built.tree().children(node)) {
        for (std::string& text : texts_below(built, child))
            texts.push_back(std::move(text));
    }
    return texts;
}

// The reason of a notice was cut with "…" where it mattered most (the folder's name). Each
// notice is now wrapped whole, and begins a line of its own; past four lines the card gives way.
TEST(MiniCard, NoticesAreWrappedWholeEachFromANewLine)
{
    const std::string_view hook
        = "Hook events are off: /home/annabel-lee/.havrel/run belongs to another user and is writable by others";
    const std::string_view save = "Sessions are not saved: No space left on device";
    const std::vector<std::string_view> notices { hook, save };
    auto build = [&notices](Scene& scene, const ContentInputs& in, ContentOutputs& out) {
        ContentInputs with_notices = in;
        with_notices.notices = notices;
        return build_island_content(scene, with_notices, out);
    };
    const auto built
        = build_content(view_state(IslandView::mini_expanded()), testing::snapshot({}), mini_width, mini_height, build);
    std::vector<std::string> lines = texts_below(*built, built->root);
    // The chevron's glyph closes the list.
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    // The hook notice is too long for one line of at most 384 pt, so it wraps once; the save
    // notice fits.
    ASSERT_EQ(lines.size(), 3u) << "two lines of the first notice, one of the second";
    // Joining with one space gives the notice back exactly, so wrapping breaks at a space, drops
    // only that space and cuts nothing.
    EXPECT_EQ(lines[0] + " " + lines[1], hook);
    EXPECT_EQ(lines[2], save);
    for (const std::string& line : lines) {
        // 408 - 24 = 384 pt is the widest line allowed, measured by the stub at 12 pt.
        EXPECT_LE(testing::StubTextSource::width_of(line, 12, 0), mini_width - 24) << line;
        EXPECT_EQ(line.find("…"), std::string::npos);
    }

    // Hook, hook and save need 2 + 2 + 1 = 5 lines. The card shows only four, and the fourth ends
    // with an ellipsis.
    const std::vector<std::string_view> many { hook, hook, save };
    auto build_many = [&many](Scene& scene, const ContentInputs& in, ContentOutputs& out) {
        ContentInputs with_notices = in;
        with_notices.notices = many;
        return build_island_content(scene, with_notices, out);
    };
    const auto crowded = build_content(
        view_state(IslandView::mini_expanded()), testing::snapshot({}), mini_width, mini_height, build_many);
    lines = texts_below(*crowded, crowded->root);
    lines.pop_back();
    ASSERT_EQ(lines.size(), 4u) << "as many lines as the card holds";
    EXPECT_TRUE(lines.back().ends_with("…")) << lines.back();
}

TEST(MiniCard, ThreeNotificationsGiveABadgeAndATextFortyPointsNarrower)
{
    SessionState one = session("one", SessionPhase::waiting_for_input(), 0, "api · main");
    const auto single = mini(testing::snapshot({ one }));
    EXPECT_FALSE(single->find_text("+2"));
    // One waiting notification has no badge, so the waveform keeps 408 - 46 - 2 = 360 pt.
    EXPECT_EQ(waveform_width(*single), mini_width - 46 - 2);

    SessionState two = session("two", SessionPhase::waiting_for_input(), 1);
    SessionState three = session("three", SessionPhase::idle(), 2);
    // The idle but unread session counts as a notification, so the badge reads "+2" for the two
    // besides the shown one.
    three.is_unread = true;
    const auto triple = mini(testing::snapshot({ one, two, three }));
    EXPECT_TRUE(triple->find_text("+2"));
    // The badge takes 40 pt: 408 - 46 - 40 - 2 = 320 pt.
    EXPECT_EQ(waveform_width(*triple), mini_width - 46 - 40 - 2);
    EXPECT_TRUE(triple->find_text("api · main")) << "the newest notification's title";
    EXPECT_TRUE(triple->find_text("~/src/one")) << "no status text or excerpt: the cwd under ~";
}

// The small card says why a click brought no terminal forward in the note's amber; another
// status text keeps the card's grey.
TEST(MiniCard, ATerminalNoteIsDrawnInAmber)
{
    SessionState one = session("one", SessionPhase::waiting_for_input());
    // The status text is set to the shared terminal_not_found_text, so its colour comes from
    // matching that text.
    one.status_text = std::string(terminal_not_found_text);
    const auto noted = mini(testing::snapshot({ one }));
    const auto note = noted->find_text("Terminal not found");
    ASSERT_TRUE(note);
    const Rgba colour = noted->text_colour(*note);
    // Each channel is compared on its own, which ties the note's colour to terminal_note_colour
    // exactly.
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
    // The second argument of approval marks the request as answerable; with false the card offers
    // Open instead (see the next test).
    const auto built = mini(testing::snapshot({ session("ask", testing::approval("Bash", true, "rm -rf build")) }));
    EXPECT_TRUE(built->find_text("Approve Bash?"));
    EXPECT_TRUE(built->find_text("rm -rf build"));
    ASSERT_EQ(built->with_action(action_approval_allow).size(), 1u);
    ASSERT_EQ(built->with_action(action_approval_deny).size(), 1u);
    // The button's first child is its label.
    EXPECT_TRUE(built->text_of(built->tree().children(built->with_action(action_approval_allow)[0])[0]) == "Allow");
    const QuadRect deny = built->box(built->with_action(action_approval_deny)[0]);
    const QuadRect allow = built->box(built->with_action(action_approval_allow)[0]);
    EXPECT_LT(deny.x, allow.x) << "Deny, then Allow";
    EXPECT_EQ(keys_of(*built, action_approval_allow), "Shift+Super+J") << "the default keys as the desktop names them";
    EXPECT_EQ(keys_of(*built, action_approval_deny), "Shift+Super+K");
    // The stub measures 5.1 pt per character at 8.5 pt: 13 characters and 6 pt on each side.
    EXPECT_EQ(allow.w, 79);
    EXPECT_EQ(deny.w, 79);
    // Both buttons share a height of 30 pt.
    EXPECT_EQ(allow.h, 30);
    ASSERT_TRUE(built->out.anchors.chevron);
    EXPECT_GT(built->box(*built->out.anchors.chevron).y, allow.y + allow.h) << "the chevron stays below";
}

TEST(MiniCard, ARequestThatCannotBeAnsweredOffersOpenAndAFiftyPointWiderText)
{
    // Keys short enough for buttons of 48 pt, the narrowest.
    const AnswerKeys short_keys { "J", "K" };
    // A long tool name, so the title is cut and the room the buttons leave shows in its length.
    const std::string tool = "mcp__playwright__browser_navigate_and_wait_for_selector";
    const auto answerable = mini(testing::snapshot({ session("ask", testing::approval(tool, true)) }), {}, short_keys);
    const auto open = mini(testing::snapshot({ session("ask", testing::approval(tool, false)) }), {}, short_keys);
    EXPECT_FALSE(open->find_text("Allow"));
    EXPECT_FALSE(open->find_text("Deny"));
    // Open reuses the Allow action id, and no Deny button is built.
    ASSERT_EQ(open->with_action(action_approval_allow).size(), 1u);
    EXPECT_TRUE(open->find_text("Open"));
    EXPECT_TRUE(open->with_action(action_approval_deny).empty());

    // The stub measures 8.4 pt per character at 14 pt: 50 pt more room is six more characters.
    const auto title = [](const testing::BuiltContent& built) {
        const NodeId card = built.tree().children(built.root)[0];
        const NodeId column = built.tree().children(card)[1];
        return built.text_of(built.tree().children(column)[0]);
    };
    // count_scalars counts Unicode scalars, so the ellipsis that cuts a title counts as one.
    const std::size_t short_title = count_scalars(title(*answerable));
    const std::size_t long_title = count_scalars(title(*open));
    EXPECT_EQ(short_title, 29u) << title(*answerable);
    EXPECT_EQ(long_title, short_title + 6) << title(*open);
    // With one-character keys the Open button is 48 pt, the narrowest width a button takes.
    EXPECT_EQ(open->box(open->with_action(action_approval_allow)[0]).w, 48);
}

TEST(MiniCard, TheButtonsShowTheBoundKeysAndGrowToFitThem)
{
    const auto ask = testing::snapshot({ session("ask", testing::approval("Bash", true, "make")) });
    // Slot 0 rebound to Ctrl+Alt+P: Allow says so.
    const auto rebound = mini(ask, {}, AnswerKeys { "Ctrl+Alt+P", "Shift+Super+K" });
    EXPECT_EQ(keys_of(*rebound, action_approval_allow), "Ctrl+Alt+P");
    const float rebound_width = rebound->box(rebound->with_action(action_approval_allow)[0]).w;
    // 10 × 5.1 = 51 pt of keys plus 6 pt on each side gives 63.
    EXPECT_GE(rebound_width, 63) << "10 characters of 5.1 pt and 6 pt a side";
    EXPECT_LT(rebound_width, 79) << "narrower than Shift+Super+J's";
    // Deny keeps its own keys and so its 79 pt: each button is sized from its own keys.
    EXPECT_EQ(rebound->box(rebound->with_action(action_approval_deny)[0]).w, 79);

    // Keys too long for the widest button are cut; the text column keeps at least 120 pt.
    const auto longest = mini(ask, {}, AnswerKeys { "Shift+Ctrl+Alt+Super+Page Down", "Shift+Ctrl+Alt+Super+Page Up" });
    const QuadRect allow = longest->box(longest->with_action(action_approval_allow)[0]);
    EXPECT_EQ(allow.w, 96);
    const std::string keys = keys_of(*longest, action_approval_allow);
    EXPECT_TRUE(keys.starts_with("Shift+Ctrl+Alt+")) << keys;
    EXPECT_TRUE(keys.ends_with("…")) << keys;
    const NodeId mark = longest->tree().children(longest->with_action(action_approval_allow)[0])[1];
    // 96 - 12 = 84 pt is the most the keys' text can take inside the button.
    EXPECT_LE(longest->box(mark).w, allow.w - 12) << "the keys stay inside their button";

    // An Open button shows slot 0's keys too.
    const auto open = mini(testing::snapshot({ session("ask", testing::approval("Edit", false)) }), {},
        AnswerKeys { "Ctrl+Alt+P", "Shift+Super+K" });
    EXPECT_EQ(keys_of(*open, action_approval_allow), "Ctrl+Alt+P");
}

// The card's text column, top to bottom.
std::vector<NodeId> card_lines(const testing::BuiltContent& built)
{
    // The card is the root's first child, and its second child is the text column. The column's
    // children are copied into a vector.
    const NodeId card = built.tree().children(built.root)[0];
    const auto lines = built.tree().children(built.tree().children(card)[1]);
    return { lines.begin(), lines.end() };
}

TEST(MiniCard, WithSeveralWaitingTheCardNamesItsSessionByWhatTellsItApart)
{
    // The stub's 14 pt SemiBold takes 8.4 pt a character, 12 pt 7.2: the text column is 184 pt.
    const auto siblings = testing::snapshot(
        { session("alpha", testing::approval("Bash", true, "echo hello > /tmp/rc.s6Xk2Q/outside/escalated.txt"), 4,
              "~/src/github.com/acme/shop-alpha"),
            session("beta", testing::approval("Edit", true, "src/login.ts"), 9, "~/src/github.com/acme/shop-beta") });
    const auto built = mini(siblings);
    const std::vector<NodeId> lines = card_lines(*built);
    ASSERT_EQ(lines.size(), 3u) << "no room beside the question: the label has a line of its own";
    EXPECT_EQ(built->text_of(lines[0]), "Approve Bash?") << "the tool's name whole";
    // The label keeps the trailing folders behind a leading ellipsis, dropping the shared front.
    EXPECT_EQ(built->text_of(lines[1]), "…/acme/shop-alpha") << "the folders that tell the sessions apart";
    // The command is cut in the middle, keeping its start and its last path segment.
    EXPECT_EQ(built->text_of(lines[2]), "echo hello…/escalated.txt") << "the command's end in view";
    const NodeId card = built->tree().children(built->root)[0];
    const QuadRect card_box = built->box(card);
    // With three lines the card stays 72 pt tall, and the text keeps 10 pt from its top and bottom
    // edges.
    EXPECT_EQ(card_box.h, 72) << "the card keeps its height";
    EXPECT_LE(built->box(lines[2]).y + built->box(lines[2]).h, card_box.y + card_box.h - 10) << "inside its padding";
    EXPECT_GE(built->box(lines[0]).y, card_box.y + 10);

    // Short labels stay beside the question; a single waiting session is not named.
    const auto short_labels
        = mini(testing::snapshot({ session("a", testing::approval("Bash", true, "make"), 4, "alpha"),
            session("b", testing::approval("Bash", true, "make"), 9, "beta") }));
    ASSERT_EQ(card_lines(*short_labels).size(), 2u);
    EXPECT_TRUE(short_labels->find_text("alpha"));
    EXPECT_TRUE(short_labels->find_text("Approve Bash?"));
    const auto alone = mini(testing::snapshot({ session("a", testing::approval("Bash", true, "make"), 4, "alpha") }));
    // A single waiting session gets no label, even with a folder given.
    EXPECT_FALSE(alone->find_text("alpha"));
}

TEST(MiniCard, ButtonsThatAreNotLiveYetAreDimmedAndUnlitInTheSamePlace)
{
    const auto ask = testing::snapshot({ session("ask", testing::approval("Bash", true, "make")) });
    HoverState on_allow;
    // The pointer is on Allow in all three builds, so any difference in fill comes from liveness
    // alone.
    on_allow.present = true;
    on_allow.hovered = action_approval_allow;
    const auto live = mini(ask, on_allow);
    // only(std::nullopt) leaves no request live, while the next build makes live just the request
    // the card is drawn for.
    const auto not_live = mini(ask, on_allow, {}, LiveAnswers::only(std::nullopt));
    const auto live_for_it = mini(ask, on_allow, {}, LiveAnswers::only(ActionTarget { "ask", "toolu_Bash" }));
    auto fill = [](const testing::BuiltContent& built, std::uint32_t action) {
        // std::get throws std::bad_variant_access if the button's paint is not a fill.
        return std::get<NodePaint::Fill>(built.paint(built.with_action(action).at(0)).value).colour;
    };
    for (std::uint32_t action : { action_approval_allow, action_approval_deny }) {
        const NodeId button = not_live->with_action(action).at(0);
        const QuadRect was = live->box(live->with_action(action).at(0));
        const QuadRect is = not_live->box(button);
        EXPECT_TRUE(is.x == was.x && is.y == was.y && is.w == was.w && is.h == was.h) << "no layout move";
        // A not-live fill has less than half the alpha of the live one.
        EXPECT_LT(fill(*not_live, action).a, 0.5f * fill(*live, action).a) << "dimmed";
        const NodeId label = not_live->tree().children(button)[0];
        EXPECT_LT(not_live->text_colour(label).a, 0.5f) << "its label too";
        EXPECT_EQ(fill(*live_for_it, action).a, fill(*live, action).a) << "live for the request it was drawn for";
    }
    EXPECT_EQ(fill(*live, action_approval_allow).a, 1.0f) << "live Allow lights under the pointer";
    // The not-live Allow under the pointer keeps an alpha of 0.9 × 0.35 = 0.315, far from the live
    // hovered 1.0.
    EXPECT_FLOAT_EQ(fill(*not_live, action_approval_allow).a, 0.9f * 0.35f) << "not live, it stays unlit";
}

TEST(Chevron, TakesClicksOnlyOnceItsRevealPassesOneHalf)
{
    struct Case {
        float progress;
        bool clickable;
    };
    // The threshold sits between 0.49 and 0.51; 0 and 1 check the two ends.
    for (const Case c : { Case { 0, false }, Case { 0.49f, false }, Case { 0.51f, true }, Case { 1, true } }) {
        testing::StubTextSource text;
        Scene scene(text, 1);
        const NodeId chevron = collapse_button(scene, true, false, c.progress);
        const NodeContext* context = scene.tree().context(chevron);
        EXPECT_EQ(context->hit.has_value(), c.clickable) << c.progress;
        const auto& fill = std::get<NodePaint::Fill>(context->paint.value);
        // The fill alpha follows smoothstep01 of the progress, scaled to at most 0.1, so it is 0
        // at progress 0.
        EXPECT_FLOAT_EQ(fill.colour.a, smoothstep01(c.progress) * 0.1f);
    }
    // Hovering the area around the chevron (id 8) drives its reveal in the MiniExpanded card.
    const auto hidden = mini(testing::snapshot({}));
    // Without hover no collapse button is built at all.
    EXPECT_TRUE(hidden->with_action(action_collapse).empty());
    // Hovering the chevron's hover area brings back exactly one collapse button.
    const auto shown = mini(testing::snapshot({}), testing::hovering(action_chevron_hover_area, 1));
    EXPECT_EQ(shown->with_action(action_collapse).size(), 1u);
}

} // namespace
} // namespace havrel

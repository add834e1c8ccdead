// Demo mode: choosing a scene, the demo sets, the synthetic token histories, the scenes' first
// views, fixed frames and clocks, and re-installing the demo data.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/demo_data.h"
#include "app/demo_scenes.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

// Each test makes its own DemoApp, so its store, demo flag, usage slot and browser tabs are new
// and no state carries from one case to the next.
struct DemoApp {
    ManualClock clock;
    // The clock is declared before the app, and members are built in declaration order, so the
    // clock exists when the app reads its monotonic time.
    App app { clock, clock.mono_now() };

    DemoApp()
    {
        app.store = std::make_shared<SessionStore>(clock);
        app.demo = std::make_shared<DemoFlag>(true);
        app.usage_slot = std::make_shared<UsageSlot>();
        app.browser_tabs = std::make_shared<BrowserTabStore>();
    }
    // Installs the demo with the clock's current UTC and monotonic times. With no geometry, no
    // notch size is passed, and the fixed-frame checks need one.
    void start(std::optional<DemoScene> scene, std::optional<NotchGeometry> geometry = std::nullopt)
    {
        install_demo_at_start(app, scene, geometry, clock.utc_now(), clock.mono_now());
    }
    // Moves only the scene clocks, to a point measured from demo_scene_start. The manual clock
    // itself does not move, so deadlines set from clock.mono_now() stay where they were.
    void at(std::chrono::milliseconds since_start)
    {
        advance_demo_scene_clocks(app, app.demo_scene_start + since_start);
    }
};

// The notch is centred on the screen. On a 1512-wide screen, 756 − 110 gives x = 646, the notch
// that the fixed-frame cases are centred on.
NotchGeometry plain_screen(float w, float h)
{
    // A screen without a camera housing: the notch is the 220 x 32 pt area at the top centre.
    return NotchGeometry { w / 2 - 110, 0, 220, 32, w, h, 1 };
}

// Covers aliases ("stream", "approve", "compact", "multisession"), case and surrounding
// whitespace. It also covers values that choose no scene: empty, whitespace that trims to empty,
// an absent variable (nullptr) and bytes that are not UTF-8.
TEST(DemoSceneChoice, NamesTrimmedAndLowerCasedSelectTheirScene)
{
    // An empty scene means that no scene is chosen and the app keeps its plain demo data.
    struct Case {
        const char* value;
        std::optional<DemoScene> scene;
    };
    const Case cases[] = {
        { " Usage ", DemoScene::Usage }, { "STREAMING", DemoScene::Streaming }, { "stream", DemoScene::Streaming },
        { "multi-session", DemoScene::Multi }, { "multisession", DemoScene::Multi },
        { "\tApprove\n", DemoScene::Approval }, { "compacting", DemoScene::Compaction },
        { "compact", DemoScene::Compaction }, { "hero", DemoScene::Hero }, { "idle", DemoScene::Idle },
        { "default", DemoScene::Default }, { "", std::nullopt }, { "   ", std::nullopt }, { nullptr, std::nullopt },
        { "\xff\xfe", std::nullopt }, // not UTF-8
    };
    // The trace prints "(absent)" for a null value, because streaming a null char pointer is
    // undefined.
    for (const Case& c : cases) {
        const DemoSceneChoice choice = choose_demo_scene(c.value);
        EXPECT_EQ(choice.scene, c.scene) << (c.value ? c.value : "(absent)");
        EXPECT_FALSE(choice.message) << "a scene, an empty value or non-UTF-8 says nothing";
    }
}

// An unknown name gives no scene and one line for stderr-style output. It quotes the value after
// trimming and lower-casing ("  Demo " becomes "demo") and lists the accepted names.
TEST(DemoSceneChoice, AnUnknownNamePrintsTheLineWithTheTrimmedLowerCasedValue)
{
    const DemoSceneChoice choice = choose_demo_scene("  Demo ");
    EXPECT_FALSE(choice.scene);
    ASSERT_TRUE(choice.message);
    EXPECT_EQ(*choice.message,
        "Havrel: unknown HAVREL_DEMO_SCENE=\"demo\"; ignoring (expected one of: hero, idle, streaming, approval, "
        "compaction, usage, multi, default)\n");
    // Only ASCII letters are lower-cased.
    EXPECT_NE(choose_demo_scene("ÜSAGE").message->find("=\"Üsage\""), std::string::npos);
}

// In the terminal set, the first four sessions are active and unread. The last four are idle and
// read, last updated 3, 7, 12 and 22 minutes ago, each created 30 minutes before that update.
TEST(DemoSets, TheTerminalSetHasItsIdsPhasesAndTimes)
{
    const ManualClock clock;
    const UtcTime now = clock.utc_now();
    const SessionList list = demo_iterm_sessions(now);
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].id, "DEMO-ITERM-0001-0001-0001-000000000001");
    EXPECT_EQ(list[7].id, "DEMO-ITERM-0008-0008-0008-000000000008");
    const PhaseKind phases[] = { PhaseKind::WaitingForApproval, PhaseKind::Processing, PhaseKind::WaitingForInput,
        PhaseKind::Compacting, PhaseKind::Idle, PhaseKind::Idle, PhaseKind::Idle, PhaseKind::Idle };
    const char* statuses[] = { "Needs approval", "Streaming · 2,140 tok", "Waiting for direction", "Compacting · 71%",
        "Turn complete", "Turn complete", "Turn complete", "Turn complete" };
    const int idle_minutes[] = { 3, 7, 12, 22 };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SessionState& s = list[i];
        // 38 characters: "DEMO-ITERM-" is 11, three "0001-" groups are 15, and the 12-digit tail
        // is 12.
        EXPECT_EQ(s.id.size(), 38u);
        EXPECT_EQ(s.phase.kind(), phases[i]) << i;
        EXPECT_EQ(s.status_text, statuses[i]) << i;
        // rfind(prefix, 0) can only match at position 0, so a result of 0 means the path starts
        // with the workspace prefix.
        EXPECT_EQ(s.cwd.rfind("/Users/demo/workspace/", 0), 0u) << s.cwd;
        EXPECT_NE(s.subtitle.find(" · "), std::string::npos) << s.subtitle;
        EXPECT_TRUE(s.claude_session_id || s.codex_session_id);
        // For the active sessions the test bounds the times instead of matching exact values:
        // updated within the last minute, created 18 to 46 minutes ago.
        if (i < 4) {
            EXPECT_TRUE(s.is_unread);
            EXPECT_LE(now - s.last_update, 1min);
            EXPECT_GE(now - s.created_at, 18min);
            EXPECT_LE(now - s.created_at, 46min);
        } else {
            EXPECT_FALSE(s.is_unread);
            EXPECT_EQ(now - s.last_update, std::chrono::minutes(idle_minutes[i - 4]));
            EXPECT_EQ(s.last_update - s.created_at, 30min);
        }
    }
    // approval() returns a pointer that is null unless the phase carries a permission context. It
    // is asserted before the tool fields are read.
    const PermissionContext* approval = list[0].phase.approval();
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->tool_use_id, "toolu_demo_patch_settings");
    EXPECT_EQ(approval->tool_name, "Edit");
    EXPECT_EQ(list[0].claude_session_id->rfind("demo-claude-", 0), 0u);
    EXPECT_EQ(list[1].codex_session_id->rfind("demo-codex-", 0), 0u);
    // A session's Codex id is "demo-codex-" followed by its own session id.
    EXPECT_EQ(list[6].codex_session_id, "demo-codex-DEMO-ITERM-0007-0007-0007-000000000007");
}

// All seven background sessions are idle and read. Their ids are 35 characters ("DEMO-BG-" is 8,
// plus 15 and 12), and they were last updated 2 to 29 minutes ago.
TEST(DemoSets, TheBackgroundSetIsSevenIdleReadSessions)
{
    const ManualClock clock;
    const UtcTime now = clock.utc_now();
    const SessionList list = demo_background_sessions(now);
    ASSERT_EQ(list.size(), 7u);
    const int minutes_ago[] = { 2, 5, 8, 12, 17, 22, 29 };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SessionState& s = list[i];
        EXPECT_EQ(s.id.size(), 35u) << s.id;
        EXPECT_TRUE(s.phase.is(PhaseKind::Idle));
        EXPECT_FALSE(s.is_unread);
        EXPECT_EQ(s.status_text, "Turn complete");
        EXPECT_EQ(now - s.last_update, std::chrono::minutes(minutes_ago[i]));
        EXPECT_EQ(s.last_update - s.created_at, 30min);
        // Only the third and seventh sessions are Codex sessions. Each session carries exactly one
        // provider id, made of that provider's prefix and its own id.
        const bool codex = i == 2 || i == 6;
        EXPECT_EQ(bool(s.codex_session_id), codex) << i;
        EXPECT_EQ(codex ? *s.codex_session_id : *s.claude_session_id, (codex ? "demo-codex-" : "demo-claude-") + s.id);
    }
    EXPECT_EQ(list[0].id, "DEMO-BG-0001-0001-0001-000000000001");
    EXPECT_EQ(list[6].id, "DEMO-BG-0007-0007-0007-000000000007");
}

// Tabs are grouped by browser name. Chrome has two tabs in window 10, and only tab 101 is active.
// Safari has a single tab, 201, in window 20.
TEST(DemoSets, TheBrowserTabsAndThePlanningModel)
{
    const auto tabs = demo_browser_tabs();
    ASSERT_EQ(tabs.size(), 2u);
    const auto& chrome = tabs.at("chrome");
    ASSERT_EQ(chrome.size(), 2u);
    EXPECT_EQ(chrome[0].id, 101);
    EXPECT_EQ(chrome[0].window_id, 10);
    EXPECT_TRUE(chrome[0].active);
    EXPECT_EQ(chrome[1].id, 102);
    EXPECT_FALSE(chrome[1].active);
    ASSERT_EQ(tabs.at("safari").size(), 1u);
    EXPECT_EQ(tabs.at("safari")[0].id, 201);
    EXPECT_EQ(tabs.at("safari")[0].window_id, 20);

    const PlanningState plan = demo_planning_state();
    EXPECT_EQ(plan.root, "/Users/demo/workspace/planning");
    ASSERT_EQ(plan.pages.size(), 3u);
    EXPECT_EQ(plan.projects[1].name, "Browser Capture");
    EXPECT_EQ(plan.projects[2].name, "Usage Analytics");
    EXPECT_EQ(plan.pages[0].title, "Demo-ready settings and agent state");
    EXPECT_EQ(plan.pages[0].current_direction, "Keep the notch full of realistic, non-user data.");
    ASSERT_EQ(plan.pages[0].phases.size(), 2u);
    EXPECT_EQ(plan.pages[0].phases[0].name, "near_term");
    EXPECT_EQ(plan.pages[0].phases[1].name, "next");
    EXPECT_EQ(plan.pages[0].phases[1].items[0].title, "Record screenshots for the product tour");
    for (const PlanningPage& page : plan.pages) {
        EXPECT_TRUE(page.loaded);
        EXPECT_EQ(page.todo_path, page.path + "/TODO.toml");
        for (const PlanPhase& phase : page.phases)
            for (const PlanItem& item : phase.items)
                EXPECT_EQ(item.details, std::vector<std::string> { "Demo data" }) << item.title;
    }
}

// TZ is set to UTC so that day dates come out the same on any host. Nineteen days, 2024-12-14
// through 2025-01-01, count 18 December days plus New Year's Day.
TEST(DemoUsage, NineteenDaysWhoseTallestIsNineDaysAgoAndTodayIsScale38)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const ManualClock clock; // 2025-01-01T00:00:00Z
    const UsageSnapshot snapshot = demo_usage_snapshot(clock.utc_now());
    ASSERT_TRUE(snapshot.summary);
    ASSERT_TRUE(snapshot.claude_block);
    ASSERT_TRUE(snapshot.codex_limit);
    const UsageSummary& s = *snapshot.summary;
    EXPECT_EQ(s.label, "Last 30 days");
    ASSERT_EQ(s.days.size(), 19u);
    EXPECT_EQ(s.days.front().date, "2024-12-14");
    EXPECT_EQ(s.days.back().date, "2025-01-01");
    const auto tallest = std::max_element(
        s.days.begin(), s.days.end(), [](const DayUsage& a, const DayUsage& b) { return a.cost_usd < b.cost_usd; });
    // The tallest day's distance from the last day: with 19 days, index 18 − 9 = 9. max_element
    // returns the first of equal maxima.
    EXPECT_EQ(s.days.end() - 1 - tallest, 9) << "the tallest bar is nine days ago";
    const DayUsage& today = s.days.back();
    // Today's figures are 38 times a unit. The cost is 38 × 0.7 = 26.6, and the tokens are 38 ×
    // 350,000, 38 × 30,000, 38 × 550,000 and 38 × 70,000. The single model takes 85% of the cost,
    // 22.61.
    EXPECT_DOUBLE_EQ(today.cost_usd, 38 * 0.7);
    EXPECT_EQ(today.input_tokens, 13'300'000);
    EXPECT_EQ(today.output_tokens, 1'140'000);
    EXPECT_EQ(today.cache_read_tokens, 20'900'000);
    EXPECT_EQ(today.cache_creation_tokens, 2'660'000);
    ASSERT_EQ(today.models.size(), 1u);
    EXPECT_EQ(today.models[0].name, "claude-opus-4-7");
    EXPECT_DOUBLE_EQ(today.models[0].cost_usd, 38 * 0.7 * 0.85);
    ASSERT_EQ(s.providers.size(), 2u);
    ASSERT_EQ(s.projects.size(), 5u);
    EXPECT_DOUBLE_EQ(s.projects[0].cost_usd, 712.4);
    EXPECT_DOUBLE_EQ(s.projects[4].cost_usd, 91.4);
    ASSERT_EQ(s.models.size(), 4u);
    EXPECT_EQ(s.models[1].name, "gpt-5.2-codex");
    EXPECT_DOUBLE_EQ(s.models[1].cost_usd, 201.82);
    EXPECT_EQ(s.tools.front().count, 4218u);
    EXPECT_EQ(s.tool_locations.size(), 5u);
    EXPECT_EQ(s.shell_locations.size(), 4u);
    ASSERT_EQ(s.mcp_locations.size(), 1u);
    EXPECT_EQ(s.mcp_locations[0].name, "filesystem");
    // Clears TZ and re-reads the zone, so later tests see the host's own time zone again.
    unsetenv("TZ");
    tzset();
}

// FNV-1a 64 of an empty string is just its offset basis, so the empty id's hash is that basis's
// low 32 bits.
TEST(DemoTokenHistory, TheHashOfTheEmptyIdAndItsPattern)
{
    EXPECT_EQ(demo_hash(""), 0x84222325u);
    EXPECT_EQ(demo_hash("a"), 0x8601ec8cu) << "the low half of FNV-1a 64 of \"a\", 0xaf63dc4c8601ec8c";
    // Pattern 3 for the empty id: nothing before d = 4, 1100 + 1900 + (f mod 512) at d = 4 on an
    // even bucket.
    SessionState s;
    const std::int64_t r = 1'000'000;
    // The jitter mixes the id hash with the low 32 bits of the bucket number. The product wraps in
    // 32 bits, and shifting by 17 keeps the top 15 bits, so f % 512 adds 0 to 511.
    const std::uint32_t f = ((0x84222325u ^ std::uint32_t(r)) * 435u) >> 17;
    EXPECT_EQ(demo_token_value(s, r, 3), 0);
    EXPECT_EQ(demo_token_value(s, r, 4), 3000 + std::int64_t(f % 512));
    EXPECT_EQ(demo_token_value(s, r, 23), 0);
}

TEST(DemoTokenHistory, AnApprovalSessionHasFiveBucketsTheLargestTwoBeforeTheNewest)
{
    const ManualClock clock;
    // Two seconds past the manual clock's start still falls in the same 5-second bucket. The
    // newest bucket therefore starts at the same instant as for now.
    const UtcTime now = clock.utc_now() + 2s; // inside the current bucket
    const SessionState approval = demo_approval_session(now);
    const auto histories = demo_token_histories({ approval }, now);
    ASSERT_EQ(histories.count(approval.id), 1u);
    const TokenHistory& h = histories.at(approval.id);
    ASSERT_EQ(h.size(), 10u) << "from the oldest sample (nine buckets back) to the current bucket";
    std::vector<std::int64_t> non_empty;
    for (const TokenBucket& b : h)
        if (b.tokens > 0)
            non_empty.push_back(b.tokens);
    // Oldest first. The 11,500 peak is the last non-empty value, so the two newest buckets hold
    // nothing.
    EXPECT_EQ(non_empty, (std::vector<std::int64_t> { 2100, 2100, 4200, 8800, 11500 }));
    EXPECT_EQ(h[h.size() - 3].tokens, 11500) << "two buckets before the newest";
    EXPECT_EQ(h.back().start, token_bucket_start(now));
    EXPECT_TRUE(h[h.size() - 3].phase.is(PhaseKind::WaitingForApproval));
}

// Each phase fills its own span of buckets, counted back from now: compacting from 0 to 10, ended
// from 18 to 22, and waiting for input from 4 to 7.
TEST(DemoTokenHistory, EachPhaseRecordsWhereItsRuleSays)
{
    const ManualClock clock;
    const UtcTime now = clock.utc_now();
    SessionState s;
    s.id = "DEMO-RULES";
    struct Case {
        SessionPhase phase;
        std::int64_t first_d; // first d with a value
        std::int64_t last_d; // last d with a value, -1 for every bucket to the oldest
    };
    const Case cases[] = {
        { SessionPhase::compacting(), 0, 10 },
        { SessionPhase::ended(), 18, 22 },
        { SessionPhase::waiting_for_input(), 4, 7 },
    };
    // The index of the 5-second bucket holding now. Bucket number r = b_now − d lies d buckets
    // back.
    const std::int64_t b_now = unix_seconds_floor(now) / 5;
    for (const Case& c : cases) {
        s.phase = c.phase;
        // Scans 60 buckets, five minutes back. Each phase must be non-zero exactly inside its
        // span.
        for (std::int64_t d = 0; d < 60; ++d) {
            const std::int64_t v = demo_token_value(s, b_now - d, d);
            EXPECT_EQ(v > 0, d >= c.first_d && d <= c.last_d) << phase_kind_name(c.phase.kind()) << " d=" << d;
        }
    }
    s.phase = SessionPhase::ended();
    // An ended session's bucket 20 back holds a flat 900, so no per-bucket jitter is added there.
    EXPECT_EQ(demo_token_value(s, b_now - 20, 20), 900);
    s.phase = SessionPhase::processing();
    for (std::int64_t d = 0; d < 7; ++d)
        EXPECT_GE(demo_token_value(s, b_now - d, d), 4000) << "the newest seven buckets climb from 4000";
    // Past the newest seven buckets, processing only records on bucket numbers divisible by 3, and
    // only up to 14 back. Which values of d qualify depends on now, because the test is on r and
    // not on d.
    for (std::int64_t d = 7; d < 60; ++d) {
        const std::int64_t r = b_now - d;
        EXPECT_EQ(demo_token_value(s, r, d) > 0, r % 3 == 0 && d < 15) << d;
    }
}

// The Idle scene alone uses the seven background sessions. The approval, streaming and compaction
// scenes lead with their own session. Hero, Usage and Multi open the panel, Approval opens the
// mini card, and only Usage starts on the usage tab.
TEST(DemoScenes, EachSceneStartsWithItsSessionsAndView)
{
    struct Case {
        DemoScene scene;
        std::size_t sessions;
        std::string_view first;
        IslandView::Kind view;
        PanelTab tab;
    };
    const Case cases[] = {
        { DemoScene::Hero, 8, "DEMO-ITERM-0001-0001-0001-000000000001", IslandView::Kind::Expanded,
            PanelTab::Sessions },
        { DemoScene::Idle, 7, "DEMO-BG-0001-0001-0001-000000000001", IslandView::Kind::Closed, PanelTab::Sessions },
        { DemoScene::Streaming, 8, "DEMO-SCENE-STREAM-0001-0001-000000000001", IslandView::Kind::Closed,
            PanelTab::Sessions },
        { DemoScene::Approval, 8, "DEMO-SCENE-APPROVE-0001-0001-000000000001", IslandView::Kind::MiniExpanded,
            PanelTab::Sessions },
        { DemoScene::Compaction, 8, "DEMO-SCENE-COMPACT-0001-0001-000000000001", IslandView::Kind::Closed,
            PanelTab::Sessions },
        { DemoScene::Usage, 8, "DEMO-ITERM-0001-0001-0001-000000000001", IslandView::Kind::Expanded, PanelTab::Usage },
        { DemoScene::Multi, 8, "DEMO-ITERM-0001-0001-0001-000000000001", IslandView::Kind::Expanded,
            PanelTab::Sessions },
        { DemoScene::Default, 8, "DEMO-ITERM-0001-0001-0001-000000000001", IslandView::Kind::Closed,
            PanelTab::Sessions },
    };
    for (const Case& c : cases) {
        DemoApp demo;
        const ManualClock& clock = demo.clock;
        // The list is built directly with the same UTC time that start() uses, before anything is
        // installed into the store.
        const SessionList list = demo_scene_sessions(c.scene, clock.utc_now());
        ASSERT_EQ(list.size(), c.sessions) << demo_scene_name(c.scene);
        EXPECT_EQ(list.front().id, c.first) << demo_scene_name(c.scene);
        demo.start(c.scene);
        EXPECT_EQ(demo.app.island.view.kind, c.view) << demo_scene_name(c.scene);
        EXPECT_EQ(demo.app.island.tab, c.tab) << demo_scene_name(c.scene);
        EXPECT_EQ(demo.app.demo_scene, c.scene);
    }
}

// The approval scene leads with a Bash push awaiting approval. The mini card's deadline is 60 s
// after the unmoved manual clock's monotonic time.
TEST(DemoScenes, TheApprovalSceneWaitsOnThePushForSixtySeconds)
{
    DemoApp demo;
    demo.start(DemoScene::Approval);
    const auto sessions = demo.app.store->all_sessions();
    const SessionState& first = sessions->front();
    EXPECT_EQ(first.id, "DEMO-SCENE-APPROVE-0001-0001-000000000001");
    ASSERT_TRUE(first.phase.approval());
    EXPECT_EQ(first.phase.approval()->tool_use_id, "toolu_demo_scene_push");
    EXPECT_EQ(first.phase.approval()->tool_name, "Bash");
    EXPECT_EQ(first.status_text, "Needs approval");
    EXPECT_EQ(first.claude_session_id, "demo-claude-approve");
    EXPECT_TRUE(first.is_unread);
    EXPECT_EQ(demo.app.island.mini_deadline, demo.clock.mono_now() + 60s);
}

// Unlike the terminal set, whose first session needs approval, the hero scene has its first
// session streaming an Edit with no approval pending. The third session was updated exactly one
// second before now.
TEST(DemoScenes, TheHeroSceneStreamsItsFirstSessionAndFreshensTheThird)
{
    const ManualClock clock;
    const UtcTime now = clock.utc_now();
    const SessionList hero = demo_scene_sessions(DemoScene::Hero, now);
    EXPECT_TRUE(hero[0].phase.is(PhaseKind::Processing));
    EXPECT_FALSE(hero[0].phase.approval());
    EXPECT_EQ(hero[0].last_tool, "Edit");
    EXPECT_EQ(hero[0].status_text, "Streaming · 1,920 tok");
    EXPECT_LE(now - hero[0].last_update, 10s);
    EXPECT_EQ(now - hero[2].last_update, 1s);
}

// The probe measures how far one replace_sessions call moves a fresh store's generation. Starting
// the demo must cost exactly one such replace plus one more step on the user's store.
TEST(DemoScenes, StartingMovesTheGenerationOnceMoreThanTheReplacement)
{
    DemoApp demo;
    SessionState own;
    own.id = "users-own-session";
    demo.app.store->replace_sessions({ own });
    const std::uint64_t before = demo.app.store->generation();
    SessionStore probe(demo.clock);
    probe.replace_sessions({ own });
    const std::uint64_t per_replace = probe.generation();
    // Starting with no scene is the plain demo path: the user's session is dropped and the eight
    // terminal sessions take its place.
    demo.start(std::nullopt);
    EXPECT_EQ(demo.app.store->generation(), before + per_replace + 1);
    const auto sessions = demo.app.store->all_sessions();
    EXPECT_EQ(sessions->size(), 8u);
    EXPECT_TRUE(std::none_of(sessions->begin(), sessions->end(), [](const SessionState& s) {
        return s.id == "users-own-session";
    })) << "only demo sessions";
    EXPECT_EQ(demo.app.island.view.kind, IslandView::Kind::Closed) << "demo mode from the file keeps the view";
    EXPECT_FALSE(demo.app.demo_scene);
    EXPECT_FALSE(demo.app.island.demo_fixed_frame);
    EXPECT_TRUE(demo.app.usage_slot->copy());
    EXPECT_EQ(demo.app.browser_tabs->tabs.size(), 2u);
    ASSERT_TRUE(demo.app.planning_model);
    EXPECT_EQ(demo.app.island.planning_page_count, 3u);
    // The first demo session has a token history once the demo is installed.
    EXPECT_FALSE(demo.app.store->token_history_for_session(sessions->front()) == std::nullopt);
}

TEST(DemoScenes, FixedFramesOnAPlainScreen)
{
    // Every frame below is centred on the notch's centre, x = 756: 594 + 324/2, 534 + 444/2 and
    // 474 + 564/2.
    const NotchGeometry g = plain_screen(1512, 982); // notch (646, 0, 220, 32)
    struct Case {
        DemoScene scene;
        RectF frame;
    };
    const Case cases[] = {
        { DemoScene::Idle, { 594, 0, 324, 33 } },
        { DemoScene::Streaming, { 594, 0, 324, 33 } },
        { DemoScene::Compaction, { 594, 0, 324, 33 } },
        { DemoScene::Approval, { 534, 0, 444, 135 } },
        { DemoScene::Usage, { 474, 0, 564, 491 } },
        { DemoScene::Multi, { 474, 0, 564, 491 } },
        { DemoScene::Default, { 474, 0, 564, 491 } },
        { DemoScene::Hero, { 474, 0, 564, 491 } },
    };
    // Widths are fixed per scene: 324 for the closed scenes, 444 for the approval card and 564 for
    // the panel. Heights are 33, 135 and 491.
    for (const Case& c : cases)
        EXPECT_EQ(demo_fixed_frame(c.scene, g), c.frame) << demo_scene_name(c.scene);
    // A narrow, short screen: the card and panel start at 0 and the panel is 100 pt taller
    // than the notch.
    const NotchGeometry narrow = plain_screen(400, 200);
    // On a 400-wide screen the centred x would be negative (200 − 222), so the frame starts at 0
    // at full width. The usage panel is 132 high and the hero frame 135.
    EXPECT_EQ(demo_fixed_frame(DemoScene::Approval, narrow), (RectF { 0, 0, 444, 135 }));
    EXPECT_EQ(demo_fixed_frame(DemoScene::Usage, narrow), (RectF { 0, 0, 564, 132 }));
    EXPECT_EQ(demo_fixed_frame(DemoScene::Hero, narrow), (RectF { 0, 0, 564, 135 }));

    // Starting with a geometry stores the scene's fixed frame on the island, the same rectangle
    // that demo_fixed_frame gives.
    DemoApp demo;
    demo.start(DemoScene::Approval, g);
    EXPECT_EQ(demo.app.island.demo_fixed_frame, (RectF { 534, 0, 444, 135 }));
}

// The hero view repeats every 9 s. It is closed until some point between 2.6 and 2.8 s, shows the
// mini card until 5 s, shows the panel until some point between 7.6 and 7.7 s, then closes. The
// last two cases check the next cycle.
TEST(DemoClocks, TheHeroSceneCyclesItsViews)
{
    DemoApp demo;
    demo.start(DemoScene::Hero);
    struct Case {
        int ms;
        IslandView::Kind view;
    };
    const Case cases[] = {
        { 0, IslandView::Kind::Closed },
        { 2600, IslandView::Kind::Closed },
        { 2800, IslandView::Kind::MiniExpanded },
        { 4400, IslandView::Kind::MiniExpanded },
        { 5000, IslandView::Kind::Expanded },
        { 7600, IslandView::Kind::Expanded },
        { 7700, IslandView::Kind::Closed },
        { 9000 + 4400, IslandView::Kind::MiniExpanded },
        { 9000 + 5000, IslandView::Kind::Expanded },
    };
    for (const Case& c : cases) {
        // The redraw flag is cleared before each step. Afterwards it shows only whether that step
        // changed the view kind, compared with the view left by the previous case.
        demo.app.island_needs_redraw = false;
        const IslandView::Kind before = demo.app.island.view.kind;
        demo.at(std::chrono::milliseconds(c.ms));
        EXPECT_EQ(demo.app.island.view.kind, c.view) << c.ms << " ms";
        EXPECT_EQ(demo.app.island_needs_redraw, before != c.view) << "only a change redraws, at " << c.ms;
    }
    // At 7 s a Flash view is replaced by the panel that the clock calls for.
    demo.app.island.view = IslandView::flash("Copied");
    demo.at(7000ms);
    EXPECT_EQ(demo.app.island.view, IslandView::expanded()) << "a Flash always differs";
    // The deadline lies ahead of the unmoved clock. Moving to 8 s, which falls in the closed
    // stretch, still closes the view and clears the deadline.
    demo.app.island.auto_close_deadline = demo.clock.mono_now() + 1s;
    demo.at(8000ms);
    EXPECT_TRUE(demo.app.island.view.is_closed());
    EXPECT_FALSE(demo.app.island.auto_close_deadline);
}

// The approval card is held open for the first 1.5 s of every 3 s. The usage values fit 2 s per
// section over an 8 s cycle. The multi scene moves its selected row every 1.8 s and wraps after
// the eighth row.
TEST(DemoClocks, TheApprovalUsageAndMultiScenes)
{
    DemoApp approval;
    approval.start(DemoScene::Approval);
    const std::pair<int, bool> holds[]
        = { { 0, true }, { 1400, true }, { 1500, false }, { 2900, false }, { 3000, true } };
    for (auto [ms, hold] : holds) {
        approval.at(std::chrono::milliseconds(ms));
        EXPECT_EQ(approval.app.island.hold_open, hold) << ms;
    }

    DemoApp usage;
    usage.start(DemoScene::Usage);
    const std::pair<int, int> sections[]
        = { { 0, 0 }, { 2000, 1 }, { 5999, 2 }, { 6000, 3 }, { 7000, 3 }, { 7999, 3 }, { 8000, 0 } };
    for (auto [ms, section] : sections) {
        // The measurement key is given a value before each step. A step that changes the section
        // must clear it so that the panel is measured again, while an unchanged section keeps it.
        usage.app.island.measurement.key = MeasurementKey {};
        const int before = usage.app.island.usage_section;
        usage.at(std::chrono::milliseconds(ms));
        EXPECT_EQ(usage.app.island.usage_section, section) << ms;
        EXPECT_EQ(usage.app.island.measurement.key.has_value(), before == section)
            << "a new section is measured again, at " << ms;
    }

    DemoApp multi;
    multi.start(DemoScene::Multi); // eight sessions
    // At 7 × 1800 ms the last of the eight rows is selected, and at 8 × 1800 ms the selection
    // wraps to row 0.
    const std::pair<int, std::size_t> rows[] = { { 0, 0 }, { 1799, 0 }, { 1800, 1 }, { 7 * 1800, 7 }, { 8 * 1800, 0 } };
    for (auto [ms, row] : rows) {
        multi.at(std::chrono::milliseconds(ms));
        EXPECT_EQ(multi.app.island.selected_row, row) << ms;
    }
}

// Applying the demo data again after the store was cleared puts back the eight sessions, usage,
// browser tabs and the planning model. It clears the measurement key that was set and marks the
// island for redraw.
TEST(DemoData, ApplyingItAgainRestoresTheDefaultSets)
{
    DemoApp demo;
    demo.app.store->clear_sessions();
    demo.app.island.measurement.key = MeasurementKey {};
    apply_demo_data(demo.app);
    EXPECT_EQ(demo.app.store->all_sessions()->size(), 8u);
    EXPECT_TRUE(demo.app.usage_slot->copy());
    EXPECT_EQ(demo.app.browser_tabs->tabs.count("chrome"), 1u);
    EXPECT_EQ(demo.app.planning_model, demo_planning_state());
    EXPECT_FALSE(demo.app.island.measurement.key);
    EXPECT_TRUE(demo.app.island_needs_redraw);
}

} // namespace
} // namespace havrel

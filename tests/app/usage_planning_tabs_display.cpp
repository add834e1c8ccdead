// The Usage and Planning tabs of the real agent under Xvfb: a temporary HOME holds the captured
// transcripts and rollouts and a planning root; with the pointer on the island its panel opens,
// and synthetic clicks on the drawn tab buttons show the usage figures of that HOME (computed
// again here from the same folders) and the projects of its projects.toml. The agent writes each
// changed frame's tab, texts and hit regions to its standard error (HAVREL_SCENE_DEBUG).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "integration/logs/data_roots.h"
#include "integration/planning/planning_loader.h"
#include "integration/usage_scan/usage_scan.h"
#include "island/planning_panel.h"
#include "island/presentation.h"
#include "island/usage_panel.h"
#include "ui/action_ids.h"

// Last: Xlib's macros clash with the project's headers.
#include "app/agent_harness.h"
#include "app/x_typist.h"

namespace havrel {
namespace {

using namespace havrel::testing;
namespace fs = std::filesystem;

const fs::path fixtures = fs::path(HAVREL_TEST_DATA_DIR) / "fixtures";

// ---- The temporary HOME ----

std::optional<std::chrono::sys_days> parse_day(std::string_view text)
{
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    if (text.size() < 10 || std::sscanf(std::string(text.substr(0, 10)).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3)
        return std::nullopt;
    const std::chrono::year_month_day day { std::chrono::year(y), std::chrono::month(m), std::chrono::day(d) };
    return day.ok() ? std::optional(std::chrono::sys_days(day)) : std::nullopt;
}

std::string day_text(std::chrono::sys_days day)
{
    const std::chrono::year_month_day ymd(day);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return buffer;
}

constexpr std::string_view timestamp_key = "\"timestamp\":\"";

// Calls `f` with the offset of every record timestamp's date in `text`.
template<typename F> void for_each_timestamp(const std::string& text, F f)
{
    for (std::size_t at = text.find(timestamp_key); at != std::string::npos;
         at = text.find(timestamp_key, at + timestamp_key.size()))
        f(at + timestamp_key.size());
}

// The captured logs, each with its timestamps moved by whole days so that the last capture day is
// yesterday (UTC): the logs stay in the 30-day window whenever the test runs, their records keep
// their times of day, and no 5-hour block is running while the test compares.
struct ShiftedLogs {
    std::vector<std::pair<fs::path, std::string>> claude; // path below the project folder
    std::vector<std::pair<std::string, std::string>> codex; // file name
    std::chrono::sys_days last_day {};
};

ShiftedLogs shifted_logs()
{
    ShiftedLogs logs;
    const fs::path transcripts = fixtures / "claude" / "transcripts";
    for (const auto& entry : fs::recursive_directory_iterator(transcripts)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl")
            continue;
        // "<session>.subagents/agent-x.jsonl" lies at "<session>/subagents/agent-x.jsonl" in a
        // project folder.
        fs::path relative = fs::relative(entry.path(), transcripts);
        if (relative.has_parent_path()) {
            const std::string folder = relative.parent_path().string();
            relative = fs::path(folder.substr(0, folder.find(".subagents"))) / "subagents" / relative.filename();
        }
        logs.claude.emplace_back(relative, slurp(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(fixtures / "codex" / "rollouts"))
        logs.codex.emplace_back(entry.path().filename().string(), slurp(entry.path()));

    std::optional<std::chrono::sys_days> latest;
    const auto note_latest = [&](const std::string& text) {
        for_each_timestamp(text, [&](std::size_t at) {
            if (auto day = parse_day(std::string_view(text).substr(at)))
                latest = std::max(latest.value_or(*day), *day);
        });
    };
    for (const auto& [path, text] : logs.claude)
        note_latest(text);
    for (const auto& [name, text] : logs.codex)
        note_latest(text);
    const auto yesterday
        = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(1);
    const std::chrono::days shift = yesterday - latest.value_or(yesterday);
    const auto move = [&](std::string& text) {
        for_each_timestamp(text, [&](std::size_t at) {
            if (auto day = parse_day(std::string_view(text).substr(at)))
                text.replace(at, 10, day_text(*day + shift));
        });
    };
    for (auto& [path, text] : logs.claude)
        move(text);
    for (auto& [name, text] : logs.codex)
        move(text);
    logs.last_day = yesterday;
    return logs;
}

// The plan files of the planning root: three projects, the third without a plan file.
struct PlanProject {
    std::string name;
    std::string plan; // empty: no plan file
};
const std::vector<PlanProject> plan_projects = {
    { "lighthouse",
        "title = 'Lighthouse relaunch'\n"
        "current_direction = 'Ship the beacon first'\n"
        "[[phase]]\nname = 'near_term'\n"
        "[[phase.item]]\ntitle = 'Calibrate the beacon lens'\n"
        "[[phase.item]]\ntitle = 'Paint the tower'\n"
        "[[phase]]\nname = 'later'\n"
        "[[phase.item]]\ntitle = 'Open the visitor gallery'\n" },
    { "orchard-sync", "title = 'Orchard sync'\n[[phase]]\nname = 'now'\n[[phase.item]]\ntitle = 'Pull the ledger'\n" },
    { "quiet-harbour", "" },
};

void fill_home(const TempHome& home)
{
    const ShiftedLogs logs = shifted_logs();
    for (const auto& [relative, text] : logs.claude)
        home.write(fs::path(".claude/projects/-home-user-project") / relative, text);
    const std::string day = day_text(logs.last_day);
    const fs::path codex_day = fs::path(".codex/sessions") / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2);
    for (const auto& [name, text] : logs.codex)
        home.write(codex_day / name, text);

    const fs::path root = home.path() / "plans";
    home.write(".havrel/planning.json", Json { { "root", root.string() } }.dump());
    std::string projects;
    for (const PlanProject& project : plan_projects) {
        const fs::path folder = home.path() / "work" / project.name;
        fs::create_directories(folder);
        projects += "[[projects]]\nname = '" + project.name + "'\npath = '" + folder.string() + "'\n";
        if (!project.plan.empty()) {
            home.write(fs::path("work") / project.name / "TODO.toml", project.plan);
            projects += "todo_path = '" + (folder / "TODO.toml").string() + "'\n";
        }
    }
    home.write("plans/projects.toml", projects);
}

// The agent scans exactly the HOME's folders: no other log folders from the environment.
std::vector<EnvChange> agent_env()
{
    return { { "HAVREL_SCENE_DEBUG", "1" }, { "CLAUDE_CONFIG_DIR", std::nullopt }, { "CODEX_HOME", std::nullopt },
        { "XDG_CONFIG_HOME", std::nullopt } };
}

// ---- The agent's frames ----

std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& t : texts)
        out += "\n  " + t;
    return out;
}

// Waits until the island has come to rest with a frame that meets `wanted`.
template<typename Wanted> std::optional<DrawnFrame> settled_frame(const AgentOnDisplay& run, Wanted wanted)
{
    return wait_for_island_at_rest(*run.agent, run.display, wanted);
}

// Clicks the middle of the drawn button with this action (the window is at scale 1), once a
// click there is the island's.
bool click_button(XTypist& pointer, const AgentOnDisplay& run, const DrawnFrame& frame, std::uint32_t action)
{
    const auto region = frame.region(action);
    if (!region || !query_island(run.display).found)
        return false;
    const auto [x, y] = region_on_screen(run.display, *region);
    if (!wait_for_island_input_at(run.display, x, y))
        return false;
    pointer.click_at(x, y);
    return true;
}

// The rows the panel keeps of a breakdown list and of a counted list.
constexpr std::size_t value_rows = 6;
constexpr std::size_t bar_rows = 8;

// What the Usage tab draws of a snapshot's summary, in the panel's own forms: the headline, the
// call and session counts, the token line, the cache hits, and each provider's and model's row.
std::vector<std::string> expected_usage_texts(const UsageSummary& s)
{
    const bool money = money_mode(s);
    char headline[32];
    std::snprintf(headline, sizeof headline, "$%.2f", s.cost_usd);
    char cache[16];
    std::snprintf(cache, sizeof cache, "%.1f%%", std::min(s.cache_hit_percent, 99.9));
    std::vector<std::string> texts { money ? std::string(headline) : token_count_label(weighted_tokens(s)),
        compact_count(s.records) + " calls", std::to_string(s.sessions) + " sessions",
        token_count_label(double(s.input_tokens)) + " in / " + token_count_label(double(s.output_tokens)) + " out",
        s.cache_hit_percent > 0 ? std::string(cache) : "-" };
    for (const auto* list : { &s.providers, &s.models }) {
        const bool list_money
            = std::any_of(list->begin(), list->end(), [](const UsageTotals& e) { return e.cost_usd > 0; });
        for (const UsageTotals& e : std::span(*list).first(std::min(list->size(), value_rows))) {
            texts.push_back(e.name);
            texts.push_back(amount_label(list_money ? e.cost_usd : double(e.token_sum()), list_money));
            texts.push_back(std::to_string(e.records));
        }
    }
    return texts;
}

TEST(UsagePlanningTabsDisplay, ClickedTabsShowTheUsageAndThePlansOfTheHome)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run(fill_home, agent_env());
    ASSERT_TRUE(run.ready);
    AgentRun& agent = *run.agent;
    XTypist pointer(run.display);
    ASSERT_TRUE(pointer.ok());

    // What the panel must show, computed here from the same folders.
    const fs::path home = run.home.path();
    UsageFileCache cache;
    const auto snapshot = compute_usage_snapshot(cache,
        TranscriptRoots { { home / ".claude" / "projects" }, { home / ".codex" / "sessions" } },
        system_clock().utc_now());
    ASSERT_TRUE(snapshot && snapshot->summary) << "the fixture logs give a 30-day summary";
    const UsageSummary& summary = *snapshot->summary;
    ASSERT_GT(summary.records, 0u);
    ASSERT_EQ(summary.providers.size(), 2u) << "both coding agents' logs count";
    const std::vector<std::string> usage_texts = expected_usage_texts(summary);

    // The pointer on the island opens its panel on the Sessions tab, the tab bar drawn.
    const auto closed = parse_json(window_frame_answer());
    ASSERT_TRUE(closed.ok() && closed.value().value("ok", false)) << window_frame_answer();
    const Json& frame = closed.value();
    pointer.move_to(
        int(frame.value("x", 0.0) + frame.value("w", 0.0) / 2), int(frame.value("y", 0.0) + frame.value("h", 0.0) / 2));
    const auto open = settled_frame(run, [](const DrawnFrame& f) {
        return f.view == "Expanded" && f.region(action_tab_usage) && f.region(action_tab_plan);
    });
    ASSERT_TRUE(open) << "the panel opens under the pointer: " << window_frame_answer() << agent.log();
    EXPECT_EQ(open->tab, "Sessions");

    // A click on Usage shows the Usage tab with the HOME's figures (the usage worker's first pass
    // may still be running when the tab opens).
    ASSERT_TRUE(click_button(pointer, run, *open, action_tab_usage));
    std::optional<DrawnFrame> usage;
    const bool usage_drawn = wait_until([&] {
        usage = last_frame(agent);
        return usage && usage->tab == "Usage" && usage->shows(usage_texts.front());
    });
    ASSERT_TRUE(usage) << agent.log();
    ASSERT_TRUE(usage_drawn) << "the Usage tab draws " << usage_texts.front() << "; tab " << usage->tab
                             << ", texts:" << joined(usage->texts);
    EXPECT_TRUE(usage->shows("Last 30 days"));
    EXPECT_FALSE(usage->shows("Usage data not found"));
    for (const std::string& text : usage_texts)
        EXPECT_TRUE(usage->shows(text)) << "the Usage tab draws \"" << text << "\"; texts:" << joined(usage->texts);

    // The Stats card lies below the panel's visible part: the wheel scrolls it into view, and a
    // click on its Tools pill lists the tools the HOME's logs called, with their counts.
    ASSERT_FALSE(summary.tools.empty());
    const std::uint32_t tools_pill = usage_section_action(1);
    std::optional<DrawnFrame> scrolled;
    ASSERT_TRUE(wait_until([&] {
        scrolled = settled_frame(run, [](const DrawnFrame& f) { return f.tab == "Usage"; });
        const auto pill = scrolled ? scrolled->region(tools_pill) : std::nullopt;
        if (pill && pill->y + pill->h + 40 < float(query_island(run.display).height))
            return true;
        pointer.wheel(true);
        return false;
    })) << "the Tools pill scrolls into view: "
        << agent.log();
    ASSERT_TRUE(click_button(pointer, run, *scrolled, tools_pill));
    std::optional<DrawnFrame> tools;
    const bool tools_drawn = wait_until([&] {
        tools = last_frame(agent);
        return tools && tools->shows(summary.tools.front().name) && !tools->shows("Favorite model");
    });
    ASSERT_TRUE(tools) << agent.log();
    ASSERT_TRUE(tools_drawn) << "the Tools section; texts:" << joined(tools->texts);
    for (const UsageCount& tool : std::span(summary.tools).first(std::min(summary.tools.size(), bar_rows))) {
        EXPECT_TRUE(tools->shows(tool.name)) << tool.name << "; texts:" << joined(tools->texts);
        EXPECT_TRUE(tools->shows(compact_count(tool.count))) << tool.name << "; texts:" << joined(tools->texts);
    }

    // A click on Planning shows the projects of projects.toml, the first one's plan below.
    const auto settled_usage = settled_frame(run, [](const DrawnFrame& f) { return f.tab == "Usage"; });
    ASSERT_TRUE(settled_usage) << agent.log();
    ASSERT_TRUE(click_button(pointer, run, *settled_usage, action_tab_plan));
    const auto model = load_planning_state({});
    ASSERT_EQ(model.pages.size(), plan_projects.size());
    std::optional<DrawnFrame> plan;
    const bool plan_drawn = wait_until([&] {
        plan = last_frame(agent);
        return plan && plan->tab == "Plan"
            && std::all_of(
                plan_projects.begin(), plan_projects.end(), [&](const PlanProject& p) { return plan->shows(p.name); });
    });
    ASSERT_TRUE(plan) << agent.log();
    ASSERT_TRUE(plan_drawn) << "the Plan tab draws every project; tab " << plan->tab
                            << ", texts:" << joined(plan->texts);
    for (const PlanningPage& page : model.pages)
        EXPECT_TRUE(plan->shows(planning_chip_label(page))) << page.name;
    EXPECT_TRUE(plan->shows(planning_heading(model.pages[0]))) << joined(plan->texts);
    EXPECT_TRUE(plan->shows(planning_phase_title("near_term"))) << joined(plan->texts);
    EXPECT_TRUE(plan->shows("Calibrate the beacon lens")) << joined(plan->texts);
    EXPECT_FALSE(plan->shows(usage_texts.front())) << "the usage figures are gone with their tab";

    // A click on another project's chip shows its page: its plan, or why it has none.
    for (std::uint32_t index : { 1u, 2u }) {
        const PlanningPage& page = model.pages[index];
        const auto chips = settled_frame(run, [](const DrawnFrame& f) { return f.tab == "Plan"; });
        ASSERT_TRUE(chips) << agent.log();
        ASSERT_TRUE(click_button(pointer, run, *chips, planning_page_action(index))) << page.name;
        const std::string body = page.phases.empty() ? planning_empty_message(page) : page.phases[0].items[0].title;
        ASSERT_TRUE(wait_until([&] {
            plan = last_frame(agent);
            return plan && plan->shows(planning_heading(page)) && plan->shows(body);
        })) << page.name
            << " shows " << planning_heading(page) << " and " << body
            << "; texts:" << joined(plan ? plan->texts : std::vector<std::string>());
    }

    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << agent.log();
}

} // namespace
} // namespace havrel

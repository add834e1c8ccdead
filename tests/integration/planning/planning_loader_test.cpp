// The planning model: building it from the files, its signatures, and refresh_planning's timing.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "integration/planning/planning_loader.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempHome;

// Creates any missing parent folders, then writes the content as raw bytes.
void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A session whose only set field is its working folder, which is all that project matching reads.
SessionState session_in(std::string cwd)
{
    SessionState session;
    session.cwd = std::move(cwd);
    return session;
}

class PlanningModel : public ::testing::Test {
protected:
    // Writes planning.json naming the temporary root. Without this call the model has no root at
    // all.
    void set_root() { write_file(m_home.state_dir() / "planning.json", R"({"root": ")" + root() + R"("})"); }
    std::string root() const { return m_root.path().string(); }

    TempHome m_home;
    TempDir m_root;
};

TEST_F(PlanningModel, WithoutARootTheModelIsEmpty)
{
    EXPECT_EQ(load_planning_state({}), PlanningState {});
}

TEST_F(PlanningModel, ARootWithoutProjectListHasNoProjects)
{
    set_root();
    // The root is known, but with no projects.toml there are neither projects nor pages.
    EXPECT_EQ(load_planning_state({}), (PlanningState { root(), {}, {} }));
}

TEST_F(PlanningModel, ProjectsCountSessionsAndLoadTheirPlans)
{
    set_root();
    fs::create_directories(m_home.path() / "w" / "a");
    TempDir work;
    std::string w = work.path().string();
    fs::create_directories(work.path() / "a");
    write_file(work.path() / "a" / "TODO.toml", "title = 'Plan A'\ncurrent_direction = 'now'\n[[phase]]\nname = 'p'\n");
    // Four entries: a tilde path without a plan, project A with a real plan, an unnamed entry
    // whose folder is missing, and one with no path and an empty plan path.
    write_file(root() + "/projects.toml",
        "[[projects]]\nname = 'home'\npath = '~/w/a'\n"
        "[[projects]]\nname = 'A'\npath = '"
            + w + "/a'\ntodo_path = '" + w
            + "/a/TODO.toml'\n"
              "[[projects]]\npath = '"
            + w + "/missing'\ntodo_path = '" + w
            + "/missing/TODO.toml'\n"
              "[[projects]]\nname = 'nopath'\ntodo_path = ''\n");
    // Two sessions fall under 'home', one through the expanded home folder and one through the
    // tilde form. Two fall under A, one exactly there and one given with a doubled slash and a
    // trailing slash. "/ab" only shares A's prefix, and the empty folder matches nothing.
    SessionList sessions = {
        session_in(m_home.path().string() + "/w/a"),
        session_in("~/w/a/sub"),
        session_in(w + "/a"),
        session_in(w + "//a/b/"),
        session_in(w + "/ab"),
        session_in(""),
    };
    auto model = load_planning_state(sessions);

    ASSERT_EQ(model.projects.size(), 4u);
    EXPECT_EQ(model.projects[0], (ProjectSummary { "home", "~/w/a", "", 2, false }))
        << "a tilde path counts sessions under the home folder but never exists as written";
    EXPECT_EQ(model.projects[1], (ProjectSummary { "A", w + "/a", w + "/a/TODO.toml", 2, true }))
        << "sessions in the folder and below it count, a sibling with the same prefix does not";
    EXPECT_EQ(model.projects[2], (ProjectSummary { "(unnamed)", w + "/missing", w + "/missing/TODO.toml", 0, false }));
    EXPECT_EQ(model.projects[3], (ProjectSummary { "nopath", "", "", 0, false }));

    // There is one page per project, in the same order, so pages[1] is A's.
    ASSERT_EQ(model.pages.size(), 4u);
    EXPECT_EQ(
        model.pages[1], (PlanningPage { "A", w + "/a", w + "/a/TODO.toml", { { "p", {} } }, "Plan A", "now", true }));
    for (std::size_t i : { 0u, 2u, 3u }) {
        EXPECT_FALSE(model.pages[i].loaded) << "page " << i << ": no plan file, or it is missing";
        EXPECT_EQ(model.pages[i].title, std::nullopt);
        EXPECT_TRUE(model.pages[i].phases.empty());
    }
}

PlanningState sample_model()
{
    // Two projects: A has a plan with one phase holding one item with one detail; B has no plan.
    PlanningState model;
    model.root = "/plans";
    model.projects = { { "A", "/a", "/a/T.toml", 1, true }, { "B", "/b", "", 0, false } };
    model.pages = {
        { "A", "/a", "/a/T.toml", { { "p", { { "item", { "detail" } } } } }, "Plan", "direction", true },
        { "B", "/b", "", {}, std::nullopt, std::nullopt, false },
    };
    return model;
}

TEST(PlanningSignature, IgnoresDirectionsAndDetails)
{
    // A changed direction and a changed detail must both leave the whole signature and A's page
    // signature unchanged.
    auto base = sample_model();
    auto changed = base;
    changed.pages[0].phases[0].items[0].details = { "other detail" };
    changed.pages[0].current_direction = "elsewhere";
    EXPECT_EQ(planning_signature(base), planning_signature(changed));
    EXPECT_EQ(planning_page_signature(base, 0), planning_page_signature(changed, 0));
}

TEST(PlanningSignature, SeesTitlesCountsAndFlags)
{
    auto base = sample_model();
    auto title = base;
    title.pages[0].phases[0].items[0].title = "renamed";
    EXPECT_NE(planning_page_signature(base, 0), planning_page_signature(title, 0));
    EXPECT_EQ(planning_page_signature(base, 1), planning_page_signature(title, 1))
        << "another page's item titles are not part of page 1's signature";
    EXPECT_NE(planning_signature(base), planning_signature(title));

    auto count = base;
    count.projects[1].session_count = 3;
    EXPECT_NE(planning_signature(base), planning_signature(count)) << "session counts change the whole model";
    EXPECT_EQ(planning_page_signature(base, 0), planning_page_signature(count, 0)) << "but no page";

    auto root = base;
    root.root.reset();
    EXPECT_NE(planning_signature(base), planning_signature(root));

    auto swapped = base;
    // "p" plus "item" and "" plus "pitem" join to the same bytes, so only the end mark after each
    // text tells them apart.
    swapped.pages[0].phases[0].name = "";
    swapped.pages[0].phases[0].items[0].title = "pitem";
    EXPECT_NE(planning_page_signature(base, 0), planning_page_signature(swapped, 0))
        << "each text is closed by its end mark, so moving bytes between texts changes the signature";
}

TEST(PlanningSignature, AnIndexPastTheLastPageFoldsOnlyTheCommonPart)
{
    auto base = sample_model();
    auto title = base;
    title.pages[0].phases[0].items[0].title = "renamed";
    // Index 7 is past both pages, so A's item title plays no part and the signatures match.
    EXPECT_EQ(planning_page_signature(base, 7), planning_page_signature(title, 7));
    EXPECT_NE(planning_page_signature(base, 7), planning_page_signature(base, 8)) << "the index itself is folded in";
    EXPECT_EQ(planning_page_signature(PlanningState {}, 0), planning_page_signature(PlanningState {}, 0));
}

// A refresh whose loaders the test drives by hand: each start hands the sender here.
class Refresh : public ::testing::Test {
protected:
    // The store uses the same manual clock the refresh times its loads by.
    Refresh()
        : m_store(std::make_shared<SessionStore>(m_clock))
    {
    }

    // Builds a refresh whose hooks record each installed model and read the demo flag through
    // `demo` (a null pointer means never demo). Each loader start records its time, keeps the
    // sender, and reports whether the loader could start from m_thread_starts. No thread ever
    // runs, so models arrive only when a test sends them.
    PlanningRefresh make(bool* demo = nullptr)
    {
        PlanningRefresh::Hooks hooks;
        hooks.install = [this](PlanningState model) { m_installed.push_back(std::move(model)); };
        hooks.demo_mode = [demo] { return demo && *demo; };
        hooks.demo_state = [] { return PlanningState { "demo", {}, {} }; };
        hooks.start_loader = [this](PlanningSender sender, std::shared_ptr<const SessionStore>) {
            m_starts.push_back(m_clock.mono_now());
            // Keeping the sender lets a test send a model later, or destroy it to act out a loader
            // that ended without sending.
            m_senders.push_back(std::make_unique<PlanningSender>(std::move(sender)));
            return m_thread_starts;
        };
        return PlanningRefresh(m_clock, m_store, std::move(hooks));
    }

    static PlanningState model(std::string root) { return PlanningState { std::move(root), {}, {} }; }

    ManualClock m_clock;
    std::shared_ptr<SessionStore> m_store;
    std::vector<PlanningState> m_installed;
    std::vector<MonoTime> m_starts;
    std::vector<std::unique_ptr<PlanningSender>> m_senders;
    bool m_thread_starts = true;
};

TEST_F(Refresh, LoadsStartAtMostEveryFiveSecondsFromStartToStart)
{
    auto refresh = make();
    // Start times are measured from here: the first load at 0 s, a model at 2 s, no start at 4.999
    // s, and the second start at exactly 5 s.
    MonoTime t0 = m_clock.mono_now();
    refresh.refresh_planning(PlanningLoad::IfDue);
    ASSERT_EQ(m_starts.size(), 1u) << "the first call starts a load at once";
    EXPECT_TRUE(refresh.loading());

    m_clock.advance(2s);
    refresh.refresh_planning(PlanningLoad::IfDue);
    EXPECT_TRUE(m_installed.empty()) << "nothing has arrived yet";
    // The model is only handed over by a later refresh call, never by the send itself.
    m_senders[0]->send(model("first"));
    refresh.refresh_planning(PlanningLoad::IfDue);
    ASSERT_EQ(m_installed.size(), 1u);
    EXPECT_EQ(m_installed[0].root, "first");
    EXPECT_EQ(m_starts.size(), 1u) << "2 s after the start no new load is due";
    EXPECT_FALSE(refresh.loading());

    m_clock.advance(2999ms);
    refresh.refresh_planning(PlanningLoad::IfDue);
    EXPECT_EQ(m_starts.size(), 1u) << "4.999 s after the start";
    m_clock.advance(1ms);
    refresh.refresh_planning(PlanningLoad::IfDue);
    ASSERT_EQ(m_starts.size(), 2u);
    EXPECT_EQ(m_starts[1] - t0, 5s);

    m_clock.advance(60s);
    refresh.refresh_planning(PlanningLoad::IfDue);
    // The second load never sent, so even 60 s later no third one starts.
    EXPECT_EQ(m_starts.size(), 2u) << "never a second load while one is in flight";
}

TEST_F(Refresh, AForcedCallWhileLoadingOnlyWaits)
{
    auto refresh = make();
    refresh.refresh_planning(PlanningLoad::IfDue);
    m_clock.advance(1s);
    // Forcing while a load is in flight starts nothing, but leaves that load to be installed.
    refresh.refresh_planning(PlanningLoad::Force);
    EXPECT_EQ(m_starts.size(), 1u) << "a forced call does not double a load in flight";
    m_senders[0]->send(model("running"));
    refresh.refresh_planning(PlanningLoad::IfDue);
    ASSERT_EQ(m_installed.size(), 1u) << "the running load's model is installed by a later call";
    EXPECT_EQ(m_installed[0].root, "running");
    EXPECT_EQ(m_starts.size(), 1u);

    // A forced call ignores the five-second spacing once nothing is in flight.
    refresh.refresh_planning(PlanningLoad::Force);
    EXPECT_EQ(m_starts.size(), 2u) << "forced with nothing in flight: at once, 1 s after the last start";
}

TEST_F(Refresh, ALoaderThatVanishedIsReplacedUnderTheFiveSecondRule)
{
    auto refresh = make();
    refresh.refresh_planning(PlanningLoad::IfDue);
    // Destroying the only sender is how a loader that ended without a model looks to the refresh.
    m_senders[0].reset(); // the loader ended without sending
    m_clock.advance(1s);
    refresh.refresh_planning(PlanningLoad::IfDue);
    EXPECT_FALSE(refresh.loading()) << "the vanished sender is noticed and forgotten";
    EXPECT_EQ(m_starts.size(), 1u);
    EXPECT_TRUE(m_installed.empty());
    // The replacement starts 5 s after the first start (1 s plus 4 s), not 5 s after the loss was
    // noticed.
    m_clock.advance(4s);
    refresh.refresh_planning(PlanningLoad::IfDue);
    EXPECT_EQ(m_starts.size(), 2u);
    EXPECT_TRUE(refresh.loading());
}

TEST_F(Refresh, ALoaderThatCannotStartLeavesNothingPending)
{
    // Every start reports failure, so no load is ever left pending.
    m_thread_starts = false;
    auto refresh = make();
    refresh.refresh_planning(PlanningLoad::IfDue);
    EXPECT_FALSE(refresh.loading());
    // The clock has not moved, so only a forced call can be expected to try again at once.
    refresh.refresh_planning(PlanningLoad::Force);
    EXPECT_EQ(m_starts.size(), 2u) << "the next forced call tries again";
}

TEST_F(Refresh, DemoModeInstallsTheDemoModelAndReadsNothing)
{
    bool demo = true;
    auto refresh = make(&demo);
    refresh.refresh_planning(PlanningLoad::IfDue);
    // Both calls install the demo model, forced or not, and start no loader.
    refresh.refresh_planning(PlanningLoad::Force);
    EXPECT_TRUE(m_starts.empty());
    ASSERT_EQ(m_installed.size(), 2u);
    EXPECT_EQ(m_installed[1].root, "demo");
    demo = false;
    // With demo mode off, a forced call starts a real load again.
    refresh.refresh_planning(PlanningLoad::Force);
    EXPECT_EQ(m_starts.size(), 1u);
}

TEST_F(Refresh, TheRealLoaderThreadDeliversTheModel)
{
    TempHome home;
    TempDir root;
    write_file(home.state_dir() / "planning.json", R"({"root": ")" + root.path().string() + R"("})");
    write_file(root.path() / "projects.toml", "[[projects]]\nname = 'x'\npath = '/x'\n");
    // The session sits under the project path "/x", so the real loader must count it.
    m_store->replace_sessions({ [] {
        SessionState s = session_in("/x/y");
        s.id = "s1";
        return s;
    }() });

    std::vector<PlanningState> installed;
    PlanningRefresh::Hooks hooks;
    hooks.install = [&](PlanningState model) { installed.push_back(std::move(model)); };
    // No start_loader hook is given, so the refresh starts its own loader thread.
    PlanningRefresh refresh(m_clock, m_store, std::move(hooks));
    refresh.refresh_planning(PlanningLoad::IfDue);
    // Bounded, so that a lost model fails the test instead of hanging it.
    auto bound = std::chrono::steady_clock::now() + 10s;
    // A model is installed only inside refresh_planning, so the loop keeps calling it until the
    // thread's model arrives or the bound passes.
    while (installed.empty() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
        refresh.refresh_planning(PlanningLoad::IfDue);
    }
    ASSERT_EQ(installed.size(), 1u);
    ASSERT_EQ(installed[0].projects.size(), 1u);
    EXPECT_EQ(installed[0].projects[0].session_count, 1u);
    EXPECT_EQ(installed[0].root, root.path().string());
}

} // namespace
} // namespace havrel

// The planning model for the island's planning panel: its loader thread, the main
// thread's refresh step and the model's signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/oneshot.h"
#include "common/program_runner.h"
#include "integration/planning/planning.h"
#include "session/store.h"

namespace havrel {

// One project table with the number of sessions working inside it.
struct ProjectSummary {
    std::string name; // "(unnamed)" when absent
    std::string path; // as written, empty when absent
    std::string todo_path; // as written, empty when absent
    uint64_t session_count = 0;
    bool exists = false; // path as written names a folder; false for an empty path

    bool operator==(const ProjectSummary&) const = default;
};

// One project's plan as the island draws it.
struct PlanningPage {
    std::string name;
    std::string path;
    std::string todo_path;
    std::vector<PlanPhase> phases; // empty when not loaded
    std::optional<std::string> title;
    std::optional<std::string> current_direction;
    bool loaded = false; // the plan file was read as UTF-8 text

    bool operator==(const PlanningPage&) const = default;
};

// The whole planning model: the empty model has no root, projects or pages.
struct PlanningState {
    std::optional<std::string> root;
    std::vector<ProjectSummary> projects;
    std::vector<PlanningPage> pages; // one per project, same order

    bool operator==(const PlanningState&) const = default;
};

// Builds the model from the planning files and the sessions' working folders. Reads
// every file; call it off the main thread.
PlanningState load_planning_state(const SessionList& sessions);

using PlanningSender = OneShotSender<PlanningState>;
using PlanningReceiver = OneShotReceiver<PlanningState>;

// Body of the loader thread: takes the store's session list (the lock held only for
// that), builds the model and sends it; a gone receiver drops it.
void planning_loader_thread(PlanningSender sender, std::shared_ptr<const SessionStore> store);

// A 64-bit signature of the whole model; only a change makes the island measure the
// planning panel again. Current directions and item details are not part of it.
uint64_t planning_signature(const PlanningState& model);

// The model as the page at `index` sees it: every page's header fields, and the
// phases and item titles of that page when the index is valid.
uint64_t planning_page_signature(const PlanningState& model, std::size_t index);

enum class PlanningLoad {
    IfDue, // the idle tick: at most one load every 5 s, counted from start to start
    Force, // ReloadPlanning, and the switch out of demo mode
};

inline constexpr std::chrono::seconds planning_load_interval { 5 };

// The App's planning slice: the loader in flight and the time of the last start.
// Main thread only; the installed model itself belongs to the island, reached
// through `install`.
class PlanningRefresh {
public:
    using LoaderStarter = std::function<bool(PlanningSender, std::shared_ptr<const SessionStore>)>;

    struct Hooks {
        // set_planning_content: installs a model in the island.
        std::function<void(PlanningState)> install;
        // The demo flag, read with an atomic load.
        std::function<bool()> demo_mode;
        // demo_planning_state.
        std::function<PlanningState()> demo_state;
        // Starts planning_loader_thread on a detached thread; false when it could not.
        LoaderStarter start_loader;
    };

    // The default loader starter: a detached thread running planning_loader_thread.
    static bool start_loader_thread(PlanningSender sender, std::shared_ptr<const SessionStore> store);

    // The first call outside demo mode starts a load at once.
    PlanningRefresh(const Clock& clock, std::shared_ptr<const SessionStore> store, Hooks hooks);

    // `refresh_planning`: in demo mode installs the demo model; otherwise installs an
    // arrived model, and starts a new load when none is in flight and one is due (or
    // forced). A load in flight is never doubled, even when forced; a loader that
    // ended without sending is forgotten and replaced under the same rule.
    void refresh_planning(PlanningLoad load);

    bool loading() const { return m_pending.has_value(); }
    // Forgets a load in flight: its model, when it comes, is dropped.
    void drop_pending() { m_pending.reset(); }
    MonoTime last_load_start() const { return m_last_start; }

private:
    const Clock& m_clock;
    std::shared_ptr<const SessionStore> m_store;
    Hooks m_hooks;
    std::optional<PlanningReceiver> m_pending;
    MonoTime m_last_start;
};

} // namespace havrel

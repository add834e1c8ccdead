// Builds the planning model off the main thread, hands it over, and signs it.
#include "integration/planning/planning_loader.h"

#include <bit>

#include "common/home.h"
#include "common/siphash.h"

namespace havrel {

namespace {

// Fx-style folding over 64-bit words.
class FxFold {
public:
    // Adding the word and then multiplying makes the state depend on the order of words, so the
    // same fields in a different order give a different signature.
    void word(uint64_t w) { m_state = (m_state + w) * 0xf1357aea2e62a9c5ull; }
    void text(std::string_view t)
    {
        // Each string adds two words, its SipHash and then a fixed end marker.
        word(siphash13(t));
        word(0xff);
    }
    void optional_text(const std::optional<std::string>& t)
    {
        // The presence word comes first, so an absent value (one word, 0) never folds the same as
        // a present one (1 and then its text).
        word(t ? 1 : 0);
        if (t)
            text(*t);
    }
    void flag(bool b) { word(b ? 1 : 0); }
    // The multiplication mixes mostly into the high bits, and the rotation carries some of them
    // down into the low bits of the result.
    uint64_t finish() const { return std::rotl(m_state, 26); }

private:
    uint64_t m_state = 0;
};

// This is the prefix shared by both signatures: the root, then the number of projects.
void fold_common(FxFold& fold, const PlanningState& model)
{
    fold.optional_text(model.root);
    fold.word(model.projects.size());
}

} // namespace

PlanningState load_planning_state(const SessionList& sessions)
{
    PlanningState model;
    model.root = load_planning_config();
    // Without a config root the model stays empty. With a root but an unreadable projects file, it
    // has a root and no projects or pages.
    if (!model.root)
        return model;
    auto text = read_utf8_file(projects_file_path(*model.root));
    if (!text)
        return model;

    auto home = home_dir();
    std::vector<std::string> folders;
    // Session folders are normalized once here, not once per project. Sessions whose folder
    // normalizes to empty take part in no count.
    folders.reserve(sessions.size());
    for (const auto& session : sessions) {
        auto folder = normalize_path(session.cwd, home);
        if (!folder.empty())
            folders.push_back(std::move(folder));
    }

    for (const auto& table : parse_projects_toml(*text)) {
        ProjectEntry entry = project_entry(table);
        ProjectSummary summary { entry.name, entry.path, entry.todo_path, 0, false };
        if (!summary.path.empty()) {
            auto p = normalize_path(summary.path, home);
            // Every session folder is tested against every project path, so one session can count
            // for several projects.
            for (const auto& folder : folders)
                summary.session_count += folder_within(folder, p) ? 1 : 0;
            // `exists` checks the path as written, not the normalized one.
            summary.exists = is_existing_folder(summary.path);
        }
        model.projects.push_back(std::move(summary));
    }

    // One page is built per project, in the same order, so page i always describes project i.
    for (const auto& project : model.projects) {
        PlanningPage page { project.name, project.path, project.todo_path, {}, std::nullopt, std::nullopt, false };
        // When the plan file cannot be read, the page keeps its header fields, no phases and
        // `loaded` false.
        if (auto plan_text = read_utf8_file(project.todo_path)) {
            PlanFile plan = parse_plan_file(*plan_text);
            page.phases = std::move(plan.phases);
            page.title = std::move(plan.title);
            page.current_direction = std::move(plan.current_direction);
            page.loaded = true;
        }
        model.pages.push_back(std::move(page));
    }
    return model;
}

void planning_loader_thread(PlanningSender sender, std::shared_ptr<const SessionStore> store)
{
    // The store's lock is held only to take the shared list, never while files are read.
    SessionListPtr sessions = store ? store->all_sessions() : std::make_shared<const SessionList>();
    // Releasing the store before the file reads means this thread does not keep the store alive
    // while it works. A null store gives an empty session list.
    store.reset();
    sender.send(load_planning_state(*sessions));
}

uint64_t planning_page_signature(const PlanningState& model, std::size_t index)
{
    FxFold fold;
    fold_common(fold, model);
    fold.word(model.pages.size());
    // The index is folded in, so two pages of the same model get different signatures even when
    // their own phases are equal.
    fold.word(index);
    for (const auto& page : model.pages) {
        fold.text(page.name);
        fold.text(page.path);
        fold.text(page.todo_path);
        fold.optional_text(page.title);
        fold.flag(page.loaded);
    }
    // For an index outside the pages, only the headers and the index are folded.
    if (index < model.pages.size()) {
        const auto& page = model.pages[index];
        uint64_t items = 0;
        for (const auto& phase : page.phases)
            items += phase.items.size();
        fold.word(items);
        fold.word(page.phases.size());
        for (const auto& phase : page.phases) {
            fold.text(phase.name);
            fold.word(phase.items.size());
            for (const auto& item : phase.items)
                fold.text(item.title);
        }
    }
    return fold.finish();
}

uint64_t planning_signature(const PlanningState& model)
{
    FxFold fold;
    fold_common(fold, model);
    for (const auto& project : model.projects) {
        fold.text(project.name);
        fold.text(project.path);
        fold.text(project.todo_path);
        fold.word(project.session_count);
        fold.flag(project.exists);
    }
    fold.word(model.pages.size());
    // Each page signature folds every page's header again, so the work grows with the square of
    // the page count.
    for (std::size_t i = 0; i < model.pages.size(); ++i)
        fold.word(planning_page_signature(model, i));
    return fold.finish();
}

bool PlanningRefresh::start_loader_thread(PlanningSender sender, std::shared_ptr<const SessionStore> store)
{
    // std::function needs a copyable task: the sender travels in a shared box.
    auto box = std::make_shared<PlanningSender>(std::move(sender));
    // The task can be copied, but it runs only once, so the sender is moved out of the box only
    // once.
    return start_detached_thread(
        [box, store = std::move(store)]() mutable { planning_loader_thread(std::move(*box), std::move(store)); });
}

PlanningRefresh::PlanningRefresh(const Clock& clock, std::shared_ptr<const SessionStore> store, Hooks hooks)
    : m_clock(clock)
    , m_store(std::move(store))
    , m_hooks(std::move(hooks))
    , m_last_start(clock.mono_now() - planning_load_interval)
{
    if (!m_hooks.start_loader)
        m_hooks.start_loader = &PlanningRefresh::start_loader_thread;
}

void PlanningRefresh::refresh_planning(PlanningLoad load)
{
    // Demo mode returns before the pending load is polled. A load in flight stays pending and is
    // neither installed nor dropped.
    if (m_hooks.demo_mode && m_hooks.demo_mode()) {
        if (m_hooks.install && m_hooks.demo_state)
            m_hooks.install(m_hooks.demo_state());
        return;
    }
    if (m_pending) {
        std::optional<PlanningState> model;
        switch (m_pending->try_receive(model)) {
        // Returning here keeps a load in flight from being doubled, even by Force.
        case OneShotPoll::Empty:
            return;
        case OneShotPoll::Value:
            m_pending.reset();
            if (m_hooks.install)
                m_hooks.install(std::move(*model));
            break;
        // The loader ended without sending. The code falls through, so a new load may start under
        // the usual timing rule.
        case OneShotPoll::Closed:
            m_pending.reset();
            break;
        }
    }
    MonoTime now = m_clock.mono_now();
    // The interval runs from start to start. For example, after a start at t=0, an IfDue call at 4
    // s returns and a call at 5 s starts a new load.
    if (load == PlanningLoad::IfDue && now - m_last_start < planning_load_interval)
        return;
    // The start time is recorded even when the starter then fails, so the next IfDue call waits a
    // full interval.
    m_last_start = now;
    auto [sender, receiver] = make_oneshot<PlanningState>();
    m_pending.emplace(std::move(receiver));
    // A loader that never starts drops its sender; the next call sees a closed channel.
    if (!m_hooks.start_loader(std::move(sender), m_store))
        m_pending.reset();
}

} // namespace havrel

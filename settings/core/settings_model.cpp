// The settings view model: creation, the operations and the demo data.
#include "core/settings_model.h"

#include <algorithm>
#include <set>

#include "core/text.h"

namespace havrel::settings {

namespace {

namespace route {
// Each route is posted to the agent with fireAndForget; apart from the clear and uninstall routes,
// each tells the agent to re-read one settings file.
const QString reloadPlanning = QStringLiteral("/settings/reload-planning");
const QString clearSessions = QStringLiteral("/settings/clear-sessions");
const QString reloadDemoMode = QStringLiteral("/settings/reload-demo-mode");
const QString reloadTypeface = QStringLiteral("/settings/reload-typeface");
const QString reloadTerminalBackend = QStringLiteral("/settings/reload-terminal-backend");
const QString reloadGreenScreen = QStringLiteral("/settings/reload-green-screen");
const QString reloadShortcuts = QStringLiteral("/settings/reload-shortcuts");
const QString uninstallHooks = QStringLiteral("/settings/uninstall-hooks");
} // namespace route

// The demo mode shows this many sessions whatever the agent holds.
constexpr int demoSessionsCount = 4;

// Indexed by the enum's integer value and paired with allSettingsSections by fromRaw, so the order
// here must follow SettingsSection's declaration order.
constexpr const char16_t* sectionTitles[]
    = { u"General", u"Planning", u"Browser Patterns", u"Data & Privacy", u"About" };
// In TypefaceOption order: index 0 is system and index 1 is jetbrainsMono.
constexpr const char16_t* typefaceRaw[] = { u"system", u"jetbrains-mono" };
// In TerminalBackendOption order. Only "havrel-term" parses back through
// terminalBackendOptionFromRaw, while load also accepts the other two spellings that
// selectsHavrelTerm knows.
constexpr const char16_t* terminalRaw[] = { u"iterm", u"havrel-term" };

// Both arrays deduce the same N, so a name table whose length differs from its enum array fails to
// compile. The scan compares exactly and is case-sensitive: "Browser Patterns" stops at i = 2 and
// gives browser, while "browser patterns" gives none.
template<typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const QString& raw, const std::array<Enum, N>& all, const char16_t* const (&names)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        if (raw == QString::fromUtf16(names[i]))
            return all[i];
    }
    return std::nullopt;
}

// The agent takes these three texts as its own terminal program; the window shows them
// the same way, so it never shows a choice the agent does not follow.
bool selectsHavrelTerm(const QString& backend)
{
    // Exact matches only: "HavrelTerm" matches none of the three, so load falls back to iterm.
    return backend == u"havrel-term" || backend == u"havrelTerm" || backend == u"havrel_term";
}

// Lower-cased, canonically composed code points: texts that are canonically
// equivalent compare equal, others by code point.
QList<uint> sortKey(const QString& root)
{
    // Only the last path component counts. Two roots ending in the same folder name get equal
    // keys, and the stable sort in buildProjectList keeps them in insertion order. For example,
    // "/a/Docs-Site" gives "docs-site", which sorts before "inventory-service" because 'd' < 'i'.
    return lastPathComponent(root).toLower().normalized(QString::NormalizationForm_C).toUcs4();
}

} // namespace

QString rawValue(SettingsSection section)
{
    // The enum's value is the index into sectionTitles, so an out-of-range value would read past
    // the table.
    return QString::fromUtf16(sectionTitles[static_cast<std::size_t>(section)]);
}

std::optional<SettingsSection> settingsSectionFromRaw(const QString& raw)
{
    return fromRaw(raw, allSettingsSections, sectionTitles);
}

QString rawValue(TypefaceOption option)
{
    return QString::fromUtf16(typefaceRaw[static_cast<std::size_t>(option)]);
}

std::optional<TypefaceOption> typefaceOptionFromRaw(const QString& raw)
{
    return fromRaw(raw, allTypefaceOptions, typefaceRaw);
}

QString rawValue(TerminalBackendOption option)
{
    return QString::fromUtf16(terminalRaw[static_cast<std::size_t>(option)]);
}

std::optional<TerminalBackendOption> terminalBackendOptionFromRaw(const QString& raw)
{
    return fromRaw(raw, allTerminalBackendOptions, terminalRaw);
}

namespace DemoData {

namespace {

struct DemoProject {
    const char16_t* name;
    const char16_t* path;
    int sessions;
};

// The session counts add up to 4, the same as demoSessionsCount.
constexpr DemoProject demoProjects[] = {
    { u"Inventory Service", u"/Users/demo/workspace/inventory-service", 2 },
    { u"Weather App", u"/Users/demo/workspace/weather-app", 1 },
    { u"Docs Site", u"/Users/demo/workspace/docs-site", 1 },
};

} // namespace

QList<PlanningProject> planningProjects()
{
    QList<PlanningProject> projects;
    for (const auto& demo : demoProjects) {
        QString path = QString::fromUtf16(demo.path);
        // The trailing true sets existsOverride, so demo rows count as existing without a look at
        // the disk. Each call makes new uuids.
        projects.push_back({ QUuid::createUuid(), QString::fromUtf16(demo.name), path,
            path + QStringLiteral("/TODO.toml"), demo.sessions, true });
    }
    return projects;
}

const BrowserPatterns& browserPatterns()
{
    // Built once on the first call and kept for the life of the program; callers get a reference
    // to it. The keys are the paths of demoProjects.
    static const BrowserPatterns patterns {
        { QStringLiteral("/Users/demo/workspace/inventory-service"),
            { QStringLiteral("github.com/demo/inventory-service*"), QStringLiteral("localhost:8080/admin*") } },
        { QStringLiteral("/Users/demo/workspace/weather-app"),
            { QStringLiteral("github.com/demo/weather-app*"), QStringLiteral("localhost:5173/*") } },
        { QStringLiteral("/Users/demo/workspace/docs-site"),
            { QStringLiteral("github.com/demo/docs-site*"), QStringLiteral("docs.example.com/guide/*") } },
    };
    return patterns;
}

} // namespace DemoData

BrowserPatterns collectBrowserPatterns(const QList<BrowserConfigProject>& projects)
{
    BrowserPatterns patterns;
    for (const auto& project : projects) {
        QStringList kept;
        // SkipEmptyParts drops empty lines, and the trim below drops lines of only blanks and
        // tabs. For example, "a*\n  \n\tb* " keeps "a*" and "b*".
        for (const auto& line : project.urls.split(u'\n', Qt::SkipEmptyParts)) {
            QString pattern = trimHorizontalSpace(line);
            if (!pattern.isEmpty())
                kept.push_back(pattern);
        }
        // Only rows that keep a pattern write an entry. A later duplicate root replaces the
        // earlier entry only when it has patterns of its own; with none, the earlier entry stays.
        if (!kept.isEmpty())
            patterns[project.root] = std::move(kept);
    }
    return patterns;
}

// m_ownBridge is declared before m_bridge, so it is built first and m_bridge can bind to the
// object it owns.
SettingsModel::SettingsModel(QObject* parent)
    : QObject(parent)
    , m_ownBridge(std::make_unique<AgentBridge>())
    , m_bridge(*m_ownBridge)
{
    load();
}

// m_ownBridge stays null here, and every request goes to the caller's bridge.
SettingsModel::SettingsModel(AgentBridge& bridge, LaunchAgent launchAgent, QObject* parent)
    : QObject(parent)
    , m_bridge(bridge)
    , m_launchAgent(std::move(launchAgent))
{
    load();
}

// Called only from the constructors: it stores members directly and emits no signal.
void SettingsModel::load()
{
    // Must come first, because readBrowserPatterns, readSessionsCount and readPlanningRoot all
    // branch on m_demoMode.
    m_demoMode = Persistence::loadDemoMode().value_or(DemoModeConfig {}).enabled;

    BrowserPatterns patterns = readBrowserPatterns();
    m_projects = buildProjectList(patterns);
    // The count is the number of saved roots, not of rows: known folders without patterns add rows
    // but no count.
    m_browserPatternsCount = static_cast<int>(patterns.size());
    m_sessionsCount = readSessionsCount();
    m_launchAtLogin = m_launchAgent.isLoaded();
    // Falls back to the default bindings when none can be loaded.
    m_shortcuts = new Shortcuts(Shortcuts::load().value_or(Shortcuts::defaults()), this);

    auto typeface = Persistence::loadTypeface();
    // Only a stored name of exactly "system" selects system; no file, or any other name, gives
    // jetbrainsMono.
    m_typeface = typeface && typeface->name == u"system" ? TypefaceOption::system : TypefaceOption::jetbrainsMono;
    m_greenScreen = Persistence::loadGreenScreen().value_or(GreenScreenConfig {}).enabled;
    auto backend = Persistence::loadTerminalBackend();
    // No stored backend, or a spelling selectsHavrelTerm rejects, gives iterm.
    m_terminalBackend = backend && selectsHavrelTerm(backend->backend) ? TerminalBackendOption::havrelTerm
                                                                       : TerminalBackendOption::iterm;
    m_automaticUpdates = Persistence::loadUpdatesConfig().value_or(UpdatesConfig {}).automatic;

    m_planningRoot = readPlanningRoot();
    // Uses the root read just above, so these two lines must stay in this order.
    m_planningProjects = m_demoMode ? DemoData::planningProjects() : PlanningProjects::load(m_planningRoot);
}

BrowserPatterns SettingsModel::readBrowserPatterns() const
{
    if (m_demoMode)
        return DemoData::browserPatterns();
    // No file, or one that cannot be loaded, gives an empty mapping.
    return Persistence::loadBrowserPatterns().value_or(BrowserPatterns {});
}

std::optional<QString> SettingsModel::readPlanningRoot() const
{
    if (m_demoMode)
        return DemoData::planningRoot;
    auto config = Planning::load();
    // No planning config, or one without a root, gives none.
    return config ? config->root : std::nullopt;
}

int SettingsModel::readSessionsCount() const
{
    return m_demoMode ? demoSessionsCount : Persistence::sessionsCount();
}

QList<BrowserConfigProject> SettingsModel::buildProjectList(const BrowserPatterns& existingConfig)
{
    QList<BrowserConfigProject> rows;
    std::set<QString> seen;
    // seen keeps each root once, so a known folder that is already a saved root gets no second
    // row.
    for (const auto& [root, patterns] : existingConfig) {
        if (seen.insert(root).second)
            rows.push_back({ QUuid::createUuid(), root, patterns.join(u'\n') });
    }
    for (const auto& folder : Persistence::knownProjects()) {
        if (seen.insert(folder).second)
            rows.push_back({ QUuid::createUuid(), folder, QString() });
    }
    // Each key is computed once per row rather than on every comparison.
    std::vector<std::pair<QList<uint>, BrowserConfigProject>> keyed;
    keyed.reserve(static_cast<std::size_t>(rows.size()));
    // Moving the elements leaves rows' size unchanged, and the reserve below relies on that.
    for (auto& row : rows)
        keyed.emplace_back(sortKey(row.root), std::move(row));
    // Stable, so among equal keys saved roots stay ahead of known folders. For example, a saved
    // "/x/app" and a known "/y/App" both key as "app", and the saved row comes first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<BrowserConfigProject> sorted;
    sorted.reserve(rows.size());
    for (auto& [key, row] : keyed)
        sorted.push_back(std::move(row));
    return sorted;
}

void SettingsModel::setSection(SettingsSection section)
{
    if (m_section == section)
        return;
    m_section = section;
    emit sectionChanged();
}

void SettingsModel::setPlanningRoot(const std::optional<QString>& root)
{
    // Whatever root is passed, demo mode restores the demo root and projects; nothing is written
    // or posted.
    if (m_demoMode) {
        setPlanningRootValue(DemoData::planningRoot);
        setPlanningProjects(DemoData::planningProjects());
        return;
    }
    setPlanningRootValue(root);
    // An empty string is treated like none: "" deletes the planning file instead of saving it.
    if (root && !root->isEmpty())
        (void)Planning::save({ root });
    else
        Planning::clear();
    // Runs after setPlanningRootValue, because the refresh loads from m_planningRoot.
    refreshPlanningProjects();
    // Posted after the file is written, so the agent reads the new root.
    m_bridge.fireAndForget(route::reloadPlanning);
}

void SettingsModel::refreshPlanningProjects()
{
    // Always emits, since the rows carry new ids on every read.
    setPlanningProjects(m_demoMode ? DemoData::planningProjects() : PlanningProjects::load(m_planningRoot));
}

void SettingsModel::saveBrowserPatterns(const BrowserPatterns& patterns)
{
    if (m_demoMode)
        return;
    (void)Persistence::saveBrowserPatterns(patterns);
    // The count comes from the given mapping whether or not the write succeeded; the rows in
    // m_projects are left as they are.
    setBrowserPatternsCount(static_cast<int>(patterns.size()));
}

void SettingsModel::setProjectUrls(const QUuid& id, const QString& urls)
{
    // An unknown id, or unchanged text, changes nothing and emits nothing.
    for (auto& project : m_projects) {
        if (project.id == id && project.urls != urls) {
            project.urls = urls;
            emit projectsChanged();
            return;
        }
    }
}

void SettingsModel::clearSessions()
{
    if (m_demoMode) {
        setSessionsCount(demoSessionsCount);
        m_bridge.fireAndForget(route::reloadDemoMode);
        return;
    }
    // The count shows 0 at once, without waiting for the agent.
    m_bridge.fireAndForget(route::clearSessions);
    setSessionsCount(0);
}

void SettingsModel::clearBrowserPatterns()
{
    if (m_demoMode) {
        // refreshBackedData reads the demo patterns back and rebuilds the rows, counts and
        // planning data.
        refreshBackedData();
        return;
    }
    Persistence::clearBrowserPatterns();
    setBrowserPatternsCount(0);
    QList<BrowserConfigProject> emptied;
    emptied.reserve(m_projects.size());
    for (const auto& project : m_projects)
        emptied.push_back({ QUuid::createUuid(), project.root, QString() });
    setProjects(std::move(emptied));
}

void SettingsModel::uninstallHooks()
{
    m_bridge.fireAndForget(route::uninstallHooks);
}

void SettingsModel::refreshBackedData()
{
    BrowserPatterns patterns = readBrowserPatterns();
    setProjects(buildProjectList(patterns));
    setBrowserPatternsCount(static_cast<int>(patterns.size()));
    setSessionsCount(readSessionsCount());
    setPlanningRootValue(readPlanningRoot());
    refreshPlanningProjects();
}

void SettingsModel::setTypeface(TypefaceOption option)
{
    if (option == m_typeface)
        return;
    (void)Persistence::saveTypeface(rawValue(option));
    m_typeface = option;
    emit typefaceChanged();
    m_bridge.fireAndForget(route::reloadTypeface);
}

void SettingsModel::setTerminalBackend(TerminalBackendOption option)
{
    if (option == m_terminalBackend)
        return;
    (void)Persistence::saveTerminalBackend(rawValue(option));
    m_terminalBackend = option;
    emit terminalBackendChanged();
    m_bridge.fireAndForget(route::reloadTerminalBackend);
}

void SettingsModel::setLaunchAtLogin(bool on)
{
    (void)(on ? m_launchAgent.load() : m_launchAgent.unload());
    m_launchAtLogin = m_launchAgent.isLoaded();
    // Announced even when unchanged: a switch the system refused flips back.
    emit launchAtLoginChanged();
}

void SettingsModel::setGreenScreen(bool on)
{
    if (on == m_greenScreen)
        return;
    (void)Persistence::saveGreenScreen(on);
    m_greenScreen = on;
    emit greenScreenChanged();
    m_bridge.fireAndForget(route::reloadGreenScreen);
}

void SettingsModel::setAutomaticUpdates(bool on)
{
    if (on == m_automaticUpdates)
        return;
    (void)Persistence::saveUpdatesConfig({ on, Persistence::storedManifestURL() });
    m_automaticUpdates = on;
    emit automaticUpdatesChanged();
}

void SettingsModel::rebindShortcut(ShortcutAction action, KeyCombo combo)
{
    m_shortcuts->setBinding(action, combo);
    // The bindings are saved before the post, so the agent's reload finds them on disk.
    m_shortcuts->save();
    m_bridge.fireAndForget(route::reloadShortcuts);
    emit shortcutsChanged();
}

void SettingsModel::resetShortcut(ShortcutAction action)
{
    m_shortcuts->reset(action);
    m_bridge.fireAndForget(route::reloadShortcuts);
    emit shortcutsChanged();
}

void SettingsModel::resetAllShortcuts()
{
    // Goes one action at a time, so each reset posts its own request and emits shortcutsChanged.
    for (auto action : allShortcutActions)
        resetShortcut(action);
}

// Always emits, even when the list has the same content.
void SettingsModel::setProjects(QList<BrowserConfigProject> projects)
{
    m_projects = std::move(projects);
    emit projectsChanged();
}

void SettingsModel::setSessionsCount(int count)
{
    if (count == m_sessionsCount)
        return;
    m_sessionsCount = count;
    emit sessionsCountChanged();
}

void SettingsModel::setBrowserPatternsCount(int count)
{
    if (count == m_browserPatternsCount)
        return;
    m_browserPatternsCount = count;
    emit browserPatternsCountChanged();
}

void SettingsModel::setPlanningRootValue(std::optional<QString> root)
{
    // An absent root and an empty one compare unequal, so switching between them emits.
    if (root == m_planningRoot)
        return;
    m_planningRoot = std::move(root);
    emit planningRootChanged();
}

void SettingsModel::setPlanningProjects(QList<PlanningProject> projects)
{
    m_planningProjects = std::move(projects);
    emit planningProjectsChanged();
}

} // namespace havrel::settings

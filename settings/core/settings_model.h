// The one view model of the settings application: every setting the window shows, read
// from the settings files at creation, and the operations that change a setting, write
// its file and tell the running agent to re-read it.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <array>
#include <memory>
#include <optional>

#include "core/agent_bridge.h"
#include "core/launch_agent.h"
#include "core/persistence.h"
#include "core/planning_projects.h"
#include "core/shortcuts.h"

namespace havrel::settings {

// The tabs of the settings window, in tab-bar order.
enum class SettingsSection {
    general,
    planning,
    browser,
    data,
    about,
};
inline constexpr std::array<SettingsSection, 5> allSettingsSections {
    SettingsSection::general,
    SettingsSection::planning,
    SettingsSection::browser,
    SettingsSection::data,
    SettingsSection::about,
};
// The tab's title: "General", "Planning", "Browser Patterns", "Data & Privacy", "About".
QString rawValue(SettingsSection section);
// Only an exact title gives a section.
std::optional<SettingsSection> settingsSectionFromRaw(const QString& raw);

enum class TypefaceOption {
    system, // "system"
    jetbrainsMono, // "jetbrains-mono"
};
inline constexpr std::array<TypefaceOption, 2> allTypefaceOptions { TypefaceOption::system,
    TypefaceOption::jetbrainsMono };
QString rawValue(TypefaceOption option);
std::optional<TypefaceOption> typefaceOptionFromRaw(const QString& raw);

enum class TerminalBackendOption {
    iterm, // "iterm"
    havrelTerm, // "havrel-term"
};
inline constexpr std::array<TerminalBackendOption, 2> allTerminalBackendOptions { TerminalBackendOption::iterm,
    TerminalBackendOption::havrelTerm };
QString rawValue(TerminalBackendOption option);
std::optional<TerminalBackendOption> terminalBackendOptionFromRaw(const QString& raw);

// One editable row of the Browser Patterns tab.
struct BrowserConfigProject {
    QUuid id; // new whenever the row is made
    QString root; // absolute project folder
    QString urls; // the patterns, one per line, joined with "\n"
};

// What the model shows in demo mode in place of the user's files.
namespace DemoData {
inline const QString planningRoot = QStringLiteral("/Users/demo/workspace/planning");
// Three demo projects, with new ids on every call.
QList<PlanningProject> planningProjects();
// The three demo project folders, two URL patterns each.
const BrowserPatterns& browserPatterns();
} // namespace DemoData

// The mapping "Save Patterns" hands to saveBrowserPatterns: for each row in order, its
// lines split at line feeds, trimmed of blanks and tabs, empty ones dropped; a row
// without a pattern gets no entry, and a later row with the same root replaces an
// earlier one.
BrowserPatterns collectBrowserPatterns(const QList<BrowserConfigProject>& projects);

// The view model. Published values change only through the operations below; each
// change emits the value's signal after the new value is stored (and only when it
// differs). `shortcuts` is an observable of its own: every operation that changes a
// binding emits shortcutsChanged afterwards.
//
// Requests to the agent are fire-and-forget: the model never waits for them and goes on
// whether the agent runs or not. Failed writes are not reported: the value is taken and
// the agent is told all the same, and then reads whatever file is on disk.
class SettingsModel : public QObject {
    Q_OBJECT

public:
    // Reads every setting (and the autostart entry); requests go to the agent at
    // 127.0.0.1:18484.
    explicit SettingsModel(QObject* parent = nullptr);
    // The same, with another agent address and autostart entry; tests use it. The bridge must
    // outlive the model.
    SettingsModel(AgentBridge& bridge, LaunchAgent launchAgent, QObject* parent = nullptr);

    SettingsSection section() const { return m_section; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    const QList<BrowserConfigProject>& projects() const { return m_projects; }
    int sessionsCount() const { return m_sessionsCount; }
    int browserPatternsCount() const { return m_browserPatternsCount; }
    const std::optional<QString>& planningRoot() const { return m_planningRoot; }
    const QList<PlanningProject>& planningProjects() const { return m_planningProjects; }
    bool demoMode() const { return m_demoMode; }
    TypefaceOption typeface() const { return m_typeface; }
    bool greenScreen() const { return m_greenScreen; }
    TerminalBackendOption terminalBackend() const { return m_terminalBackend; }
    bool automaticUpdates() const { return m_automaticUpdates; }
    Shortcuts& shortcuts() const { return *m_shortcuts; }

    // The tab bar's selection.
    void setSection(SettingsSection section);

    // The Planning tab's folder chooser (a folder) and Clear button (none). In demo mode
    // the demo root and projects come back and nothing is written or posted. Otherwise
    // the root is stored ("planning.json" written for a non-empty root, deleted else),
    // the projects are read again and "/settings/reload-planning" is posted.
    void setPlanningRoot(const std::optional<QString>& root);
    // Reads the projects of the current root again (the demo projects in demo mode).
    void refreshPlanningProjects();

    // "Save Patterns": writes the mapping and sets the count to its number of roots;
    // posts nothing. In demo mode nothing happens.
    void saveBrowserPatterns(const BrowserPatterns& patterns);
    // The pattern editor of one row, changed in place (no file is written).
    void setProjectUrls(const QUuid& id, const QString& urls);

    // Confirmed on the Data & Privacy tab: posts "/settings/clear-sessions" and shows 0
    // sessions at once. In demo mode the count shows 4 and "/settings/reload-demo-mode"
    // is posted instead, so the agent installs its demo sessions again.
    void clearSessions();
    // Confirmed on the Data & Privacy tab: deletes the patterns file, shows 0 and
    // empties every row's patterns (new ids, same roots and order). In demo mode the
    // demo patterns are read back instead.
    void clearBrowserPatterns();
    // Confirmed on the Data & Privacy tab: posts "/settings/uninstall-hooks", in demo
    // mode too.
    void uninstallHooks();

    // The General tab's pickers: nothing happens for the current choice; otherwise the
    // file is written, the value taken and "/settings/reload-typeface" (or
    // "/settings/reload-terminal-backend") posted.
    void setTypeface(TypefaceOption option);
    void setTerminalBackend(TerminalBackendOption option);
    // The General tab's switches. Launch at login writes or removes the autostart entry and
    // then shows what the entry says. Recording mode and automatic updates do nothing
    // for the current value; otherwise they write their file (updates.json keeps the
    // "manifest_url" it holds) and take the value; recording mode posts
    // "/settings/reload-green-screen".
    void setLaunchAtLogin(bool on);
    void setGreenScreen(bool on);
    void setAutomaticUpdates(bool on);

    // The shortcut recorder of a row: stores the combination, saves all bindings and
    // posts "/settings/reload-shortcuts". Two actions may end up with one combination.
    void rebindShortcut(ShortcutAction action, KeyCombo combo);
    // A row's reset button: the action's default, saved and posted.
    void resetShortcut(ShortcutAction action);
    // "Reset all shortcuts": each action in turn gets its default, and each time the
    // bindings are saved and "/settings/reload-shortcuts" posted (three requests).
    void resetAllShortcuts();

    // The Browser Patterns rows: one per saved root (with its patterns joined by "\n"),
    // then one per session folder of sessions.json that is not a saved root (empty
    // patterns), sorted stably by the lower-cased last path component of the root.
    static QList<BrowserConfigProject> buildProjectList(const BrowserPatterns& existingConfig);

signals:
    void sectionChanged();
    void launchAtLoginChanged();
    void projectsChanged();
    void sessionsCountChanged();
    void browserPatternsCountChanged();
    void planningRootChanged();
    void planningProjectsChanged();
    void typefaceChanged();
    void greenScreenChanged();
    void terminalBackendChanged();
    void automaticUpdatesChanged();
    void shortcutsChanged();

private:
    void load();
    void refreshBackedData();
    BrowserPatterns readBrowserPatterns() const;
    std::optional<QString> readPlanningRoot() const;
    int readSessionsCount() const;

    void setProjects(QList<BrowserConfigProject> projects);
    void setSessionsCount(int count);
    void setBrowserPatternsCount(int count);
    void setPlanningRootValue(std::optional<QString> root);
    void setPlanningProjects(QList<PlanningProject> projects);

    std::unique_ptr<AgentBridge> m_ownBridge;
    AgentBridge& m_bridge;
    LaunchAgent m_launchAgent;

    SettingsSection m_section = SettingsSection::general;
    bool m_launchAtLogin = false;
    QList<BrowserConfigProject> m_projects;
    int m_sessionsCount = 0;
    int m_browserPatternsCount = 0;
    std::optional<QString> m_planningRoot;
    QList<PlanningProject> m_planningProjects;
    bool m_demoMode = false;
    TypefaceOption m_typeface = TypefaceOption::jetbrainsMono;
    bool m_greenScreen = false;
    TerminalBackendOption m_terminalBackend = TerminalBackendOption::iterm;
    bool m_automaticUpdates = true;
    Shortcuts* m_shortcuts = nullptr;
};

} // namespace havrel::settings

// The Data & Privacy tab (stored sessions and browser patterns, cleared after a
// confirmation, the hook removal, and the desktop's accessibility switched off after a
// confirmation) and the About tab (version and paths).
#pragma once

#include <QDBusConnection>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/settings_model.h"

namespace havrel::settings {

class SettingsRow;

class DataSection : public QWidget {
    Q_OBJECT

public:
    explicit DataSection(SettingsModel& model, QWidget* parent = nullptr);

    // "<count> stored · <home>/.havrel/sessions.json".
    static QString sessionsSubtitle(int count);
    // "<count> projects configured".
    static QString browsersSubtitle(int count);
    // What the desktop's accessibility switch is: on, off, or not there (none).
    static QString accessibilitySubtitle(std::optional<bool> enabled);

    // Each asks in a modal dialog and acts only on its first button.
    void confirmClearSessions();
    void confirmClearPatterns();
    void confirmUninstallHooks();
    void confirmSwitchOffAccessibility();

    // Reads the accessibility switch again (each time the tab is shown).
    void refreshAccessibility();
    // The bus whose accessibility switch the tab shows (the session bus; tests give another).
    void setAccessibilityBus(QDBusConnection bus);

protected:
    void showEvent(QShowEvent* event) override;

private:
    SettingsModel& m_model;
    SettingsRow* m_sessions = nullptr;
    SettingsRow* m_patterns = nullptr;
    SettingsRow* m_accessibility = nullptr;
    QPushButton* m_switchOff = nullptr;
    QDBusConnection m_bus = QDBusConnection::sessionBus();
};

class AboutSection : public QWidget {
    Q_OBJECT

public:
    // `executable` is the running program's path (none when unknown), `version` the build's.
    AboutSection(const std::optional<QString>& executable, const QString& version, QWidget* parent = nullptr);

    // The rows of the Paths group, in order: label and absolute path.
    static std::vector<std::pair<QString, QString>> pathRows(const std::optional<QString>& executable);
};

} // namespace havrel::settings

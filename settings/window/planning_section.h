// The Planning tab: the planning root with its folder chooser, and the projects of its
// projects.toml with their folders and session counts.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/settings_model.h"

class QPushButton;

namespace havrel::settings {

class ElidedText;
class SettingsGroup;
class SymbolButton;

// The row of the planning root: its path, a line under it and the buttons to open it,
// clear it and choose another.
class PlanningPathRow : public QWidget {
    Q_OBJECT

public:
    explicit PlanningPathRow(SettingsModel& model, QWidget* parent = nullptr);

    // The root when it is present and not empty, else "Not set".
    static QString displayPath(const std::optional<QString>& root);
    // "Click Choose… to point at a folder on disk." for an absent or empty root, else
    // "Selected folder: " and its last path component (none when that is empty).
    static std::optional<QString> subtitle(const std::optional<QString>& root);

    // Shows the directory dialog and, when a folder is chosen, makes it the root.
    void chooseDirectory();

private:
    void refresh();

    SettingsModel& m_model;
    ElidedText* m_path;
    ElidedText* m_subtitle;
    SymbolButton* m_reveal;
    QPushButton* m_clear;
    QPushButton* m_choose;
};

class PlanningSection : public QWidget {
    Q_OBJECT

public:
    explicit PlanningSection(SettingsModel& model, QWidget* parent = nullptr);

    // "Reads <path>. Session counts come from ~/.havrel/sessions.json." when the file
    // exists, "Expected projects.toml at <path>." when not; none without a path.
    static std::optional<QString> footerForProjects(const std::optional<QString>& tomlPath, bool tomlExists);
    // "3 projects · 1 matched session".
    static QString summaryLine(const QList<PlanningProject>& projects);
    static bool tomlExists(const std::optional<QString>& tomlPath);
    // existsOverride when set, else whether the path names a folder.
    static bool projectExists(const PlanningProject& project);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildProjects();

    SettingsModel& m_model;
    SettingsGroup* m_projects = nullptr;
};

} // namespace havrel::settings

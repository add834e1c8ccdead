// The Browser Patterns tab: one pattern editor per known project, saved all at once.
#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QUuid>
#include <QWidget>

#include "core/settings_model.h"

class QPushButton;

namespace havrel::settings {

class SettingsGroup;

// One project: its folder's name and path, and the editor of its patterns, which writes
// every change into the model's row at once.
class ProjectRow : public QWidget {
    Q_OBJECT

public:
    ProjectRow(const BrowserConfigProject& project, SettingsModel& model, QWidget* parent = nullptr);

    const QUuid& id() const { return m_id; }
    QPlainTextEdit* editor() const { return m_editor; }
    // Shows the model's text when it differs from the editor's (a clearing, say).
    void showUrls(const QString& urls);

private:
    void fitHeight();

    QUuid m_id;
    QPlainTextEdit* m_editor;
    QWidget* m_frame;
};

class BrowserPatternsSection : public QWidget {
    Q_OBJECT

public:
    explicit BrowserPatternsSection(SettingsModel& model, QWidget* parent = nullptr);

    QPushButton* saveButton() const { return m_save; }
    // "Save Patterns": the rows' patterns, cleaned, handed to the model.
    void save();

private:
    void projectsChanged();
    void rebuild();

    SettingsModel& m_model;
    SettingsGroup* m_group;
    QPushButton* m_save;
    QList<ProjectRow*> m_rows;
};

} // namespace havrel::settings

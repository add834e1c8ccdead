// The settings window: the five tabs in a sidebar beside the selected tab's pane, the
// menus, and the frame kept across launches.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <optional>

#include "core/settings_model.h"
#include "window/desktop.h"
#include "window/general_section.h"

class QListWidget;
class QStackedWidget;

namespace havrel::settings {

class SectionPane;

class SettingsWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        // Whether JetBrains Mono can be made (the General tab's labels).
        std::function<bool()> fontAvailable = jetBrainsMonoAvailable;
        // The running executable, shown on the About tab.
        std::optional<QString> executable;
        // Where the frame is restored from and saved to; the real file by default.
        bool keepFrame = true;
        // The version the About tab and the About dialog show: the build's.
        QString version = desktop::programVersion();
        // Whether havrel-term is installed (the General tab's terminal picker).
        std::function<bool()> terminalInstalled = ownTerminalInstalled;
    };

    // Sets the model's section to `initialSection`, then builds the tabs over the model.
    SettingsWindow(SettingsModel& model, SettingsSection initialSection, Options options, QWidget* parent = nullptr);

    // Shows the window on its saved frame (the first time, 860 x 640 centred), in front
    // and active.
    void showWindow();
    // A later start asked for the window: shown again if minimised, raised, activated.
    void bringForward();

    QListWidget* sidebar() const { return m_sidebar; }
    QStackedWidget* pages() const { return m_pages; }
    SectionPane* pane(SettingsSection section) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildMenus();
    void showSection();
    void saveFrame();
    void editAction(const char* slot);

    SettingsModel& m_model;
    Options m_options;
    QListWidget* m_sidebar = nullptr;
    QStackedWidget* m_pages = nullptr;
    QTimer m_frameSaver;
};

} // namespace havrel::settings

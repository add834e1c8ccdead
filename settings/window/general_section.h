// The General tab: launch at login, typeface, terminal program, recording mode,
// automatic updates and the three global shortcuts.
#pragma once

#include <QWidget>
#include <functional>

#include "core/settings_model.h"

namespace havrel::settings {

class SettingsRow;

// Whether the JetBrains Mono regular face can be made: installed on the system or
// registered by this process at start.
bool jetBrainsMonoAvailable();

// Whether the updater program is installed (~/.claude/bin/havrel-updater, executable).
bool updaterInstalled();

class GeneralSection : public QWidget {
    Q_OBJECT

public:
    // `fontAvailable` answers jetBrainsMonoAvailable() unless a test gives its own.
    explicit GeneralSection(
        SettingsModel& model, std::function<bool()> fontAvailable = jetBrainsMonoAvailable, QWidget* parent = nullptr);

    // "Used for every label rendered by the island." unless JetBrains Mono is selected and
    // missing, when it tells the user to install it and names the desktop's UI face (what
    // fontconfig matches for "system-ui"), which the agent draws meanwhile.
    static QString typefaceSubtitle(TypefaceOption typeface, bool fontAvailable);
    // The pickers' labels of the cases; the system choice names the desktop's UI face.
    static QString typefaceLabel(TypefaceOption option, bool fontAvailable);
    static QString terminalLabel(TerminalBackendOption option);
    // What the Automatic Updates switch controls: the installed updater's checks, or only a
    // setting kept for an updater that is not there.
    static QString automaticUpdatesSubtitle(bool updaterInstalled);

private:
    SettingsModel& m_model;
    std::function<bool()> m_fontAvailable;
    SettingsRow* m_typefaceRow = nullptr;
};

} // namespace havrel::settings

// The General tab: launch at login, typeface, terminal program, recording mode,
// automatic updates and the three global shortcuts.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "core/settings_model.h"

namespace havrel::settings {

class SettingsRow;

// Whether the JetBrains Mono regular face can be made: installed on the system or
// registered by this process at start.
bool jetBrainsMonoAvailable();

// Whether the updater program is installed (~/.claude/bin/havrel-updater, executable).
bool updaterInstalled();

// Whether havrel-term is installed where the agent finds it (havrelTermInstalled of this
// program's executable).
bool ownTerminalInstalled();

class GeneralSection : public QWidget {
    Q_OBJECT

public:
    // `fontAvailable` answers jetBrainsMonoAvailable() and `terminalInstalled`
    // ownTerminalInstalled() unless a test gives its own.
    explicit GeneralSection(SettingsModel& model, std::function<bool()> fontAvailable = jetBrainsMonoAvailable,
        std::function<bool()> terminalInstalled = ownTerminalInstalled, QWidget* parent = nullptr);

    // "Used for every label rendered by the island." unless JetBrains Mono is selected and
    // missing, when it tells the user to install it and names the desktop's UI face (what
    // fontconfig matches for "system-ui"), which the agent draws meanwhile.
    static QString typefaceSubtitle(TypefaceOption typeface, bool fontAvailable);
    // The pickers' labels of the cases; the system choice names the desktop's UI face.
    static QString typefaceLabel(TypefaceOption option, bool fontAvailable);
    static QString terminalLabel(TerminalBackendOption option);
    // The terminals the picker offers, in order: the desktop's always, havrel-term only when
    // it is installed.
    static std::vector<TerminalBackendOption> terminalOptions(bool havrelTermInstalled);
    // What the agent uses for the setting: the desktop's terminals when the setting names a
    // havrel-term that is not installed, else the setting.
    static TerminalBackendOption terminalInUse(TerminalBackendOption setting, bool havrelTermInstalled);
    // The Terminal row's subtitle: what the choice is for, or that the agent falls back.
    static QString terminalSubtitle(TerminalBackendOption setting, bool havrelTermInstalled);
    // What the Automatic Updates switch controls: the installed updater's checks, or only a
    // setting kept for an updater that is not there.
    static QString automaticUpdatesSubtitle(bool updaterInstalled);

private:
    SettingsModel& m_model;
    std::function<bool()> m_fontAvailable;
    SettingsRow* m_typefaceRow = nullptr;
    SettingsRow* m_terminalRow = nullptr;
};

} // namespace havrel::settings

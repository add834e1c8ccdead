// The General tab's groups and the bindings of its controls to the model.
#include "window/general_section.h"

#include <QFontDatabase>
#include <QVBoxLayout>

#include <unistd.h>

#include "core/installed_terminals.h"
#include "core/paths.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/desktop.h"
#include "window/shortcut_views.h"
#include "window/theme.h"

namespace havrel::settings {

namespace {

using theme::Tint;

// The Typeface row's subtitle whenever the chosen face can be drawn.
const QString overlayFaceText = QStringLiteral("Used for every label rendered by the island.");

// A switch that shows one of the model's values. Flipped, it calls the setter and then
// shows the model's value again, so a change the model refuses flips it back.
Switch* boundSwitch(SettingsModel& model, bool (SettingsModel::*get)() const, void (SettingsModel::*set)(bool),
    void (SettingsModel::*changed)(), const QString& name)
{
    auto* control = new Switch;
    control->setObjectName(name);
    control->setChecked((model.*get)());
    // The model is captured by reference, so it has to outlive the switch. Using the switch as
    // context disconnects both lambdas when it is destroyed.
    QObject::connect(control, &QAbstractButton::clicked, control, [&model, control, get, set](bool on) {
        (model.*set)(on);
        // Reading the value back, rather than trusting `on`, is what flips a refused change back.
        control->setChecked((model.*get)());
    });
    // Changes to the model that did not come from this switch reach it through the model's signal.
    QObject::connect(&model, changed, control, [&model, control, get] { control->setChecked((model.*get)()); });
    return control;
}

template<typename Option, std::size_t N> int indexOf(const std::array<Option, N>& all, Option option)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (all[i] == option)
            return static_cast<int>(i);
    }
    // An option missing from the list selects the first entry.
    return 0;
}

SettingsGroup* group(QVBoxLayout* column, const std::optional<QString>& header, const std::optional<QString>& footer)
{
    // The group joins the column at once, so groups appear in the order they are made.
    auto* group = new SettingsGroup(header, footer);
    column->addWidget(group);
    return group;
}

} // namespace

bool jetBrainsMonoAvailable()
{
    // Only the Regular style counts. A family present without it reads as missing.
    return QFontDatabase::styles(QStringLiteral("JetBrains Mono")).contains(QStringLiteral("Regular"));
}

QString GeneralSection::typefaceSubtitle(TypefaceOption typeface, bool fontAvailable)
{
    // Any choice other than JetBrains Mono, or JetBrains Mono when it can be drawn, gets the plain
    // text.
    if (typeface != TypefaceOption::jetbrainsMono || fontAvailable)
        return overlayFaceText;
    // The label is built with availability true, so the message names "JetBrains Mono" without the
    // "not installed" suffix.
    return QStringLiteral("Install ") + typefaceLabel(TypefaceOption::jetbrainsMono, true)
        + QStringLiteral(" to enable. The agent falls back to ") + theme::families().ui
        + QStringLiteral(" when missing.");
}

QString GeneralSection::typefaceLabel(TypefaceOption option, bool fontAvailable)
{
    if (option == TypefaceOption::system)
        return QStringLiteral("System (") + theme::families().ui + QStringLiteral(")");
    return fontAvailable ? QStringLiteral("JetBrains Mono") : QStringLiteral("JetBrains Mono — not installed");
}

QString GeneralSection::terminalLabel(TerminalBackendOption option)
{
    // Any value other than iterm is labelled as Havrel's own terminal.
    return option == TerminalBackendOption::iterm ? QStringLiteral("Desktop Terminal")
                                                  : QStringLiteral("Havrel Terminal");
}

std::vector<TerminalBackendOption> GeneralSection::terminalOptions(bool havrelTermInstalled)
{
    std::vector<TerminalBackendOption> options;
    for (auto option : allTerminalBackendOptions) {
        // The listed order is kept. havrel-term is left out when it is not installed.
        if (option != TerminalBackendOption::havrelTerm || havrelTermInstalled)
            options.push_back(option);
    }
    return options;
}

TerminalBackendOption GeneralSection::terminalInUse(TerminalBackendOption setting, bool havrelTermInstalled)
{
    // Example: havrelTerm with nothing installed gives iterm. havrelTerm when installed, or iterm,
    // comes back unchanged.
    return setting == TerminalBackendOption::havrelTerm && !havrelTermInstalled ? TerminalBackendOption::iterm
                                                                                : setting;
}

QString GeneralSection::terminalSubtitle(TerminalBackendOption setting, bool havrelTermInstalled)
{
    // A setting that terminalInUse replaces gets the fallback text, which names both terminals.
    if (terminalInUse(setting, havrelTermInstalled) != setting)
        return terminalLabel(setting) + QStringLiteral(" is not installed: the agent uses ")
            + terminalLabel(TerminalBackendOption::iterm) + QStringLiteral(" instead.");
    return QStringLiteral("Which terminal the agent focuses, lists, and launches sessions in.");
}

QString GeneralSection::automaticUpdatesSubtitle(bool updaterInstalled)
{
    if (updaterInstalled)
        return QStringLiteral("Let havrel-updater check for signed Havrel releases at login and every six hours.");
    return QStringLiteral("Kept in ~/.havrel/updates.json for the standalone updater, which is not installed.");
}

bool updaterInstalled()
{
    // homePath gives an optional. With no path, the updater counts as missing.
    auto program = homePath(".claude/bin/havrel-updater");
    // access with X_OK needs the file to exist and be executable by this process.
    return program && ::access(program->c_str(), X_OK) == 0;
}

bool ownTerminalInstalled()
{
    auto self = desktop::executablePath();
    // An unknown executable path is passed as nullopt.
    return havrelTermInstalled(self ? std::optional(std::filesystem::path(self->toStdString())) : std::nullopt);
}

GeneralSection::GeneralSection(
    SettingsModel& model, std::function<bool()> fontAvailable, std::function<bool()> terminalInstalled, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_fontAvailable(std::move(fontAvailable))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // This is read once. The picker's labels keep this answer, while the typeface handler below
    // asks again for the subtitle.
    const bool available = m_fontAvailable && m_fontAvailable();

    auto* basics = group(column, std::nullopt, std::nullopt);
    basics->addRow(
        new SettingsRow(QStringLiteral("power"), theme::color(Tint::green), QStringLiteral("Launch at Login"),
            QStringLiteral("Start the notification agent at login (XDG autostart entry)."),
            boundSwitch(model, &SettingsModel::launchAtLogin, &SettingsModel::setLaunchAtLogin,
                &SettingsModel::launchAtLoginChanged, QStringLiteral("launchAtLoginSwitch"))));
    basics->addDivider();

    QStringList typefaces;
    // The labels follow allTypefaceOptions in order, so a picker index is an index into that
    // array.
    for (auto option : allTypefaceOptions)
        typefaces << typefaceLabel(option, available);
    auto* typefacePicker = makePicker(typefaces);
    typefacePicker->setObjectName(QStringLiteral("typefacePicker"));
    typefacePicker->setCurrentIndex(indexOf(allTypefaceOptions, model.typeface()));
    m_typefaceRow = new SettingsRow(QStringLiteral("textformat"), theme::color(Tint::indigo),
        QStringLiteral("Typeface"), typefaceSubtitle(model.typeface(), available), typefacePicker);
    basics->addRow(m_typefaceRow);
    basics->addDivider();
    connect(typefacePicker, &QComboBox::activated, this, [this, typefacePicker](int index) {
        // The value is set and then read back, so a value the model does not take puts the picker
        // back on the stored choice.
        m_model.setTypeface(allTypefaceOptions[static_cast<std::size_t>(index)]);
        typefacePicker->setCurrentIndex(indexOf(allTypefaceOptions, m_model.typeface()));
    });
    connect(&model, &SettingsModel::typefaceChanged, this, [this, typefacePicker] {
        typefacePicker->setCurrentIndex(indexOf(allTypefaceOptions, m_model.typeface()));
        // The subtitle re-asks m_fontAvailable, but the picker's labels stay as they were built.
        m_typefaceRow->setSubtitle(typefaceSubtitle(m_model.typeface(), m_fontAvailable && m_fontAvailable()));
    });

    // Only the terminals that are installed are offered; a setting that names one that is not
    // shows the desktop's terminal, which the agent uses in its place, and says so.
    const bool ownTerminal = terminalInstalled && terminalInstalled();
    // ownTerminal is fixed at construction. The picker's entries and the fallback decision are not
    // rebuilt later.
    const std::vector<TerminalBackendOption> terminalChoices = terminalOptions(ownTerminal);
    QStringList terminals;
    for (auto option : terminalChoices)
        terminals << terminalLabel(option);
    auto* terminalPicker = makePicker(terminals);
    terminalPicker->setObjectName(QStringLiteral("terminalPicker"));
    m_terminalRow = new SettingsRow(QStringLiteral("terminal.fill"), theme::color(Tint::teal),
        QStringLiteral("Terminal"), terminalSubtitle(model.terminalBackend(), ownTerminal), terminalPicker);
    basics->addRow(m_terminalRow);
    // The lambda holds copies of the choices and the flag, so it stays valid as a slot after the
    // constructor returns.
    auto showTerminal = [this, terminalPicker, terminalChoices, ownTerminal] {
        const TerminalBackendOption inUse = terminalInUse(m_model.terminalBackend(), ownTerminal);
        // The picker shows the terminal in use, not the stored setting. A missing havrel-term
        // therefore shows the fallback entry, and the subtitle explains why.
        for (std::size_t i = 0; i < terminalChoices.size(); ++i) {
            if (terminalChoices[i] == inUse)
                terminalPicker->setCurrentIndex(static_cast<int>(i));
        }
        m_terminalRow->setSubtitle(terminalSubtitle(m_model.terminalBackend(), ownTerminal));
    };
    // This runs once to set the starting index and subtitle, since the connections below fire only
    // on later changes.
    showTerminal();
    connect(terminalPicker, &QComboBox::activated, this, [this, terminalChoices, showTerminal](int index) {
        // The index maps into terminalChoices, the list the labels were made from, not into
        // allTerminalBackendOptions.
        m_model.setTerminalBackend(terminalChoices[static_cast<std::size_t>(index)]);
        showTerminal();
    });
    connect(&model, &SettingsModel::terminalBackendChanged, this, showTerminal);

    auto* recording = group(column, QStringLiteral("Recording"),
        QStringLiteral(
            "Fills the island's window with chroma magenta (#FF00FF) so a screen recording can be "
            "chroma-keyed in post into a transparent APNG. Magenta is used instead of green so the UI's mint "
            "accents and progress bars survive the key. This repository has no scene-recording script: start "
            "the agent with HAVREL_DEMO_SCENE set to a scene's name to play it for capture, then key and export "
            "it with your own tools."));
    recording->addRow(new SettingsRow(QStringLiteral("video.fill"), theme::color(Tint::pink),
        QStringLiteral("Marketing Recording Mode"),
        QStringLiteral("Render the overlay on solid magenta so it can be keyed for transparent marketing footage."),
        boundSwitch(model, &SettingsModel::greenScreen, &SettingsModel::setGreenScreen,
            &SettingsModel::greenScreenChanged, QStringLiteral("greenScreenSwitch"))));

    auto* updates = group(column, QStringLiteral("Updates"), std::nullopt);
    updates->addRow(new SettingsRow(QStringLiteral("arrow.down.app.fill"), theme::color(Tint::blue),
        QStringLiteral("Automatic Updates"), automaticUpdatesSubtitle(updaterInstalled()),
        boundSwitch(model, &SettingsModel::automaticUpdates, &SettingsModel::setAutomaticUpdates,
            &SettingsModel::automaticUpdatesChanged, QStringLiteral("automaticUpdatesSwitch"))));

    auto* shortcuts = group(column, QStringLiteral("Keyboard Shortcuts"),
        QStringLiteral("Click a shortcut to rebind it. Press Esc to cancel."));
    // Dividers go only between shortcut rows, with none after the last.
    for (std::size_t i = 0; i < allShortcutActions.size(); ++i) {
        shortcuts->addRow(new ShortcutSettingsRow(allShortcutActions[i], model));
        if (i + 1 < allShortcutActions.size())
            shortcuts->addDivider();
    }
    auto* resetRow = new QWidget;
    auto* resetLayout = rowLayout(resetRow, 12, 16, 10);
    // The stretch pushes the link to the row's right end.
    resetLayout->addStretch(1);
    auto* resetAll = linkButton(QStringLiteral("Reset all shortcuts"));
    resetAll->setObjectName(QStringLiteral("resetAllShortcuts"));
    resetLayout->addWidget(resetAll);
    // The reset goes through the model only. This widget keeps no shortcut state of its own.
    connect(resetAll, &QPushButton::clicked, this, [this] { m_model.resetAllShortcuts(); });
    shortcuts->addRow(resetRow);
}

} // namespace havrel::settings

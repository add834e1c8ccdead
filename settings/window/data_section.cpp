// The Data & Privacy and About tabs.
#include "window/data_section.h"

#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/launch_agent.h"
#include "core/paths.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/desktop.h"
#include "window/elided_text.h"
#include "window/theme.h"

namespace havrel::settings {

namespace {

using theme::Tint;

// The home folder joined with a relative path: always absolute when there is a home.
QString homeJoined(std::string_view relative)
{
    // When homePath gives nothing, the relative path is returned unchanged, so the text is then
    // relative.
    auto path = homePath(relative);
    return path ? QString::fromStdString(path->string())
                : QString::fromUtf8(relative.data(), qsizetype(relative.size()));
}

// Where the autostart entry of launch at login lies (shown whether or not it exists).
QString autostartEntryPath()
{
    // When no entry file can be worked out, a fixed relative path is shown instead.
    auto path = LaunchAgent::defaultEntryFile();
    return path ? QString::fromStdString(path->string()) : QStringLiteral(".config/autostart/havrel.desktop");
}

// A modal alert with two buttons; true only when it ended with the first.
bool confirm(QWidget* parent, QMessageBox::Icon icon, const QString& message, const QString& informative,
    const QString& first, const QString& second)
{
    // The box is parented to the top-level window, not the tab, so it sits over the whole window.
    QMessageBox box(icon, QStringLiteral("Havrel Settings"), message, QMessageBox::NoButton, parent->window());
    box.setObjectName(QStringLiteral("confirmation"));
    box.setInformativeText(informative);
    QPushButton* go = box.addButton(first, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(second, QMessageBox::RejectRole);
    // Enter picks the first button. Escape, or closing the box, picks the second.
    box.setDefaultButton(go);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    // exec() blocks in a local event loop until a button or Escape ends the dialog.
    box.exec();
    // Only a click on the first button returns true. The cancel button, Escape or closing the box
    // all give false.
    return box.clickedButton() == go;
}

// The object name lets the button be found again with findChild, as the constructor does for the
// accessibility button. Connecting with `owner` as context ties the action's lifetime to the
// owner.
SettingsRow* actionRow(const QString& icon, Tint tint, const QString& title, const QString& subtitle,
    const QString& button, const QString& buttonName, QWidget* owner, std::function<void()> action)
{
    auto* control = smallButton(button);
    control->setObjectName(buttonName);
    QObject::connect(control, &QPushButton::clicked, owner, std::move(action));
    return new SettingsRow(icon, theme::color(tint), title, subtitle, control);
}

// The program's mark, name, tagline and version.
class AboutHero : public QWidget {
public:
    // An empty fixed-size widget holds the mark's square in the layout, and paintEvent draws the
    // mark itself. The square is markSide (54) on each side.
    explicit AboutHero(const QString& version, QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("aboutHero"));
        auto* row = rowLayout(this, 14, 16, 14);
        auto* place = new QWidget(this);
        place->setFixedSize(markSide, markSide);
        row->addWidget(place, 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        column->addWidget(
            makeLabel(QStringLiteral("Havrel"), theme::font(15, QFont::DemiBold), theme::primaryText(), this));
        column->addWidget(makeLabel(QStringLiteral("Notifications and approvals for Claude Code and Codex."),
            theme::font(12), theme::secondaryText(), this));
        column->addSpacing(2);
        auto* line = makeLabel(
            QStringLiteral("Settings helper · version ") + version, theme::font(11), theme::secondaryText(), this);
        line->setObjectName(QStringLiteral("versionLine"));
        column->addWidget(line);
        row->addLayout(column);
        row->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The mark sits 16 from the left and is centred vertically: at a height of 100 its top is
        // (100 - 54) / 2 = 23.
        QRectF mark(16, (height() - markSide) / 2.0, markSide, markSide);
        QPainterPath path;
        path.addRoundedRect(mark, 12, 12);
        painter.fillPath(path, theme::tintGradient(theme::color(Tint::indigo), mark));
        // The bell symbol is drawn in white over the indigo gradient, inside the same rounded
        // square.
        theme::drawSymbol(painter, mark, QStringLiteral("bell.badge.fill"), 26, QFont::DemiBold, Qt::white);
    }

private:
    static constexpr int markSide = 54;
};

// A fixed label width of 140 lines up the paths of every row. The path is elided in the middle, so
// its start and its file name stay visible.
QWidget* pathRow(const QString& label, const QString& path)
{
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("pathRow"));
    auto* row = rowLayout(widget, 10, 16, 10);
    auto* name = makeLabel(label, theme::font(12, QFont::Medium), theme::secondaryText(), widget);
    name->setObjectName(QStringLiteral("pathLabel"));
    name->setFixedWidth(140);
    row->addWidget(name, 0, Qt::AlignVCenter);
    auto* text = new ElidedText(path, theme::monoFont(11), theme::primaryText(), 1, Qt::ElideMiddle, widget);
    text->setObjectName(QStringLiteral("pathText"));
    row->addWidget(text, 1, Qt::AlignVCenter);
    auto* copy
        = new SymbolButton(QStringLiteral("doc.on.doc"), 11, QFont::Normal, QStringLiteral("Copy path"), 22, widget);
    copy->setObjectName(QStringLiteral("copyPath"));
    // Every copy button is named "Copy path", so the row's label is added as the description that
    // tells them apart.
    copy->setAccessibleDescription(label);
    // The lambda holds its own copy of the full path, so the copy gives the whole path, not the
    // elided text, even after this function has returned.
    QObject::connect(copy, &QToolButton::clicked, widget, [path] { desktop::copyText(path); });
    row->addWidget(copy, 0, Qt::AlignVCenter);
    return widget;
}

// The tab's column has no margins, and its groups are spaced 16 apart.
QVBoxLayout* tabColumn(QWidget* tab)
{
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    return column;
}

} // namespace

// Each subtitle is computed here once. After that, the model's count signals connected at the end
// keep the subtitles current.
DataSection::DataSection(SettingsModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    auto* column = tabColumn(this);
    auto* storage = new SettingsGroup(QStringLiteral("Storage"), std::nullopt);
    m_sessions = actionRow(QStringLiteral("rectangle.stack.fill"), Tint::teal, QStringLiteral("Sessions"),
        sessionsSubtitle(model.sessionsCount()), QStringLiteral("Clear…"), QStringLiteral("clearSessions"), this,
        [this] { confirmClearSessions(); });
    storage->addRow(m_sessions);
    storage->addDivider();
    m_patterns = actionRow(QStringLiteral("globe"), Tint::blue, QStringLiteral("Browser Patterns"),
        browsersSubtitle(model.browserPatternsCount()), QStringLiteral("Clear…"), QStringLiteral("clearPatterns"), this,
        [this] { confirmClearPatterns(); });
    storage->addRow(m_patterns);
    column->addWidget(storage);

    auto* hooks = new SettingsGroup(QStringLiteral("Hooks"), std::nullopt);
    hooks->addRow(actionRow(QStringLiteral("link.badge.plus"), Tint::red, QStringLiteral("Claude & Codex Hooks"),
        QStringLiteral("Remove the hook entries Havrel installed. The island will stop receiving session events until "
                       "reinstalled."),
        QStringLiteral("Uninstall…"), QStringLiteral("uninstallHooks"), this, [this] { confirmUninstallHooks(); }));
    column->addWidget(hooks);

    // Highlight mode switches the desktop's accessibility on when the user agrees; it is
    // switched off again here.
    auto* accessibility = new SettingsGroup(QStringLiteral("Accessibility"), std::nullopt);
    // The accessibility row starts with the "no bus answers" subtitle and a disabled button.
    // refreshAccessibility, run on each show or bus change, sets both from the real switch.
    m_accessibility = actionRow(QStringLiteral("accessibility"), Tint::indigo, QStringLiteral("Desktop Accessibility"),
        accessibilitySubtitle(std::nullopt), QStringLiteral("Switch Off…"), QStringLiteral("switchOffAccessibility"),
        this, [this] { confirmSwitchOffAccessibility(); });
    // The button is found by the object name actionRow gave it, so it must be a descendant of the
    // row.
    m_switchOff = m_accessibility->findChild<QPushButton*>(QStringLiteral("switchOffAccessibility"));
    m_switchOff->setEnabled(false);
    accessibility->addRow(m_accessibility);
    column->addWidget(accessibility);

    // These signals carry no count. Each lambda reads the count from the model again and rebuilds
    // the subtitle.
    connect(&model, &SettingsModel::sessionsCountChanged, this,
        [this] { m_sessions->setSubtitle(sessionsSubtitle(m_model.sessionsCount())); });
    connect(&model, &SettingsModel::browserPatternsCountChanged, this,
        [this] { m_patterns->setSubtitle(browsersSubtitle(m_model.browserPatternsCount())); });
}

QString DataSection::sessionsSubtitle(int count)
{
    // A count of 3 gives "3 stored · " followed by the sessions path under the home folder.
    return QString::number(count) + QStringLiteral(" stored · ") + homeJoined(paths::sessions);
}

QString DataSection::browsersSubtitle(int count)
{
    // The text is the same for any count: 2 gives "2 projects configured".
    return QString::number(count) + QStringLiteral(" projects configured");
}

QString DataSection::accessibilitySubtitle(std::optional<bool> enabled)
{
    // No value means the switch could not be read at all.
    if (!enabled)
        return QStringLiteral("No accessibility bus answers in this session.");
    if (*enabled)
        return QStringLiteral("On: programs publish their accessibility trees, which highlight mode reads. A lasting "
                              "desktop setting (toolkit-accessibility).");
    return QStringLiteral("Off. Highlight mode asks before switching it on.");
}

void DataSection::refreshAccessibility()
{
    // accessibilityEnabled blocks for up to a second waiting for the bus, and this runs on the GUI
    // thread.
    const std::optional<bool> enabled = desktop::accessibilityEnabled(m_bus);
    m_accessibility->setSubtitle(accessibilitySubtitle(enabled));
    // Comparing the optional with true enables the button only for a known "on". Both "off" and
    // "no answer" disable it.
    m_switchOff->setEnabled(enabled == true);
}

void DataSection::setAccessibilityBus(QDBusConnection bus)
{
    // The tab reads the new bus right away, so the row shows that bus's state without waiting for
    // the next show.
    m_bus = std::move(bus);
    refreshAccessibility();
}

void DataSection::showEvent(QShowEvent* event)
{
    // The switch can change outside this program, so it is read again each time the tab is shown.
    QWidget::showEvent(event);
    refreshAccessibility();
}

void DataSection::confirmSwitchOffAccessibility()
{
    if (confirm(this, QMessageBox::Warning, QStringLiteral("Switch off the desktop's accessibility?"),
            QStringLiteral("Programs stop publishing their accessibility trees: screen readers and other assistive "
                           "tools stop working until it is on again, and highlight mode asks before switching it on."),
            QStringLiteral("Switch Off"), QStringLiteral("Cancel")))
        desktop::setAccessibilityEnabled(false, m_bus);
    // The switch is read again whether or not the user confirmed, and whether or not the set
    // succeeded, so the row shows what the bus now reports.
    refreshAccessibility();
}

void DataSection::confirmClearSessions()
{
    // The model is asked to clear only when the user picks "Clear".
    if (confirm(this, QMessageBox::Warning, QStringLiteral("Clear all sessions?"),
            QStringLiteral("The island will forget every session it knows about. This cannot be undone."),
            QStringLiteral("Clear"), QStringLiteral("Cancel")))
        m_model.clearSessions();
}

void DataSection::confirmClearPatterns()
{
    // Only "Clear" reaches the model. The count subtitle then changes through
    // browserPatternsCountChanged.
    if (confirm(this, QMessageBox::Warning, QStringLiteral("Clear browser patterns?"),
            QStringLiteral("All URL patterns for every project will be removed."), QStringLiteral("Clear"),
            QStringLiteral("Cancel")))
        m_model.clearBrowserPatterns();
}

void DataSection::confirmUninstallHooks()
{
    const QString informative = QStringLiteral(
        "Havrel will remove its entries from ~/.claude/settings.json and ~/.codex/hooks.json and delete "
        "~/.claude/scripts/havrel.sh.\n\n"
        "Without these hooks Havrel will not function as expected: the island will stop "
        "receiving session events, notifications will not appear, and most features will be inert "
        "until you reinstall.\n\n"
        "Backups of the modified files are written next to the originals.");
    // Uninstalling gets the Critical icon, while the other confirmations use Warning.
    if (confirm(this, QMessageBox::Critical, QStringLiteral("Uninstall Havrel hooks?"), informative,
            QStringLiteral("Uninstall"), QStringLiteral("Cancel")))
        m_model.uninstallHooks();
}

// This order is the order of the rows in the Paths group. An unknown executable shows "(unknown)",
// and the autostart entry is listed whether or not it exists.
std::vector<std::pair<QString, QString>> AboutSection::pathRows(const std::optional<QString>& executable)
{
    return {
        { QStringLiteral("Settings Helper"), executable.value_or(QStringLiteral("(unknown)")) },
        { QStringLiteral("Sessions"), homeJoined(paths::sessions) },
        { QStringLiteral("Browser Patterns"), homeJoined(paths::browserPatterns) },
        { QStringLiteral("Planning Config"), homeJoined(paths::planning) },
        { QStringLiteral("Green-Screen Mode"), homeJoined(paths::greenScreen) },
        { QStringLiteral("Automatic Updates"), homeJoined(paths::updates) },
        { QStringLiteral("Launch at Login"), autostartEntryPath() },
    };
}

AboutSection::AboutSection(const std::optional<QString>& executable, const QString& version, QWidget* parent)
    : QWidget(parent)
{
    auto* column = tabColumn(this);
    // The hero group has no title.
    auto* hero = new SettingsGroup(std::nullopt, std::nullopt);
    hero->addRow(new AboutHero(version));
    column->addWidget(hero);

    auto* pathGroup = new SettingsGroup(QStringLiteral("Paths"), std::nullopt);
    const auto rows = pathRows(executable);
    // Dividers go only between rows: seven rows get six dividers, none after the last.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        pathGroup->addRow(pathRow(rows[i].first, rows[i].second));
        if (i + 1 < rows.size())
            pathGroup->addDivider();
    }
    column->addWidget(pathGroup);
}

} // namespace havrel::settings

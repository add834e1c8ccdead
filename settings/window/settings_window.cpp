// The settings window, its tab list, menus and frame.
#include "window/settings_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStackedWidget>

#include "window/blocks.h"
#include "window/browser_patterns_section.h"
#include "window/data_section.h"
#include "window/desktop.h"
#include "window/planning_section.h"
#include "window/theme.h"
#include "window/window_frame.h"

namespace havrel::settings {

namespace {

// Each move or resize restarts the single-shot timer. The frame is written once the window has
// been still for half a second, not on every event of a drag.
constexpr int frameSaveDelayMs = 500;
// The sidebar width is also the base for each item's width: 200 minus 20 for the list's 10px
// padding on each side gives items 180 wide.
constexpr int sidebarWidth = 200;

const QString sidebarStyle = QStringLiteral(R"(
QListWidget { background: #161617; border: none; padding: 12px 10px; outline: 0; }
QListWidget::item { color: rgba(255, 255, 255, 225); padding: 5px 6px; border-radius: 6px; }
QListWidget::item:selected { background: rgba(255, 255, 255, 30); color: #ffffff; }
)");

// Returns the section's position in allSettingsSections, or 0 (the first tab) if it is not found.
// That one index picks both the sidebar row and the stacked page, so both must be filled in the
// order of allSettingsSections.
int sectionIndex(SettingsSection section)
{
    for (std::size_t i = 0; i < allSettingsSections.size(); ++i) {
        if (allSettingsSections[i] == section)
            return static_cast<int>(i);
    }
    return 0;
}

// Lists the usable area of each screen with the primary screen's area first and not repeated. If
// there is no primary screen, every screen is added in the order Qt reports them; with no screens
// the list is empty.
QList<QRect> screenAreas()
{
    QList<QRect> areas;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        areas.push_back(primary->availableGeometry());
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen())
            areas.push_back(screen->availableGeometry());
    }
    return areas;
}

} // namespace

SettingsWindow::SettingsWindow(SettingsModel& model, SettingsSection initialSection, Options options, QWidget* parent)
    : QMainWindow(parent)
    , m_model(model)
    , m_options(std::move(options))
{
    // The section is set before anything is built or connected, so no handler of this window runs
    // yet. The showSection call below then selects it directly.
    m_model.setSection(initialSection);
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Havrel Settings"));
    setMinimumSize(WindowFrame::minimumSize);

    auto* central = new QWidget(this);
    auto* split = new QHBoxLayout(central);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    m_sidebar = new QListWidget(central);
    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setFixedWidth(sidebarWidth);
    m_sidebar->setStyleSheet(sidebarStyle);
    m_sidebar->setFont(theme::font(13));
    m_sidebar->setIconSize(QSize(SidebarIcon::side, SidebarIcon::side));
    m_sidebar->setSpacing(1);
    m_sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sidebar->setFocusPolicy(Qt::TabFocus);
    // Row i of the sidebar stands for allSettingsSections[i]; the row-changed handler below relies
    // on this.
    for (auto section : allSettingsSections) {
        // The same picture selected or not: the list would tint a selected icon.
        QPixmap picture
            = SidebarIcon::pixmap(theme::sectionSymbol(section), theme::color(theme::sectionTint(section)), 2);
        QIcon icon;
        for (auto mode : { QIcon::Normal, QIcon::Selected, QIcon::Active })
            icon.addPixmap(picture, mode);
        auto* item = new QListWidgetItem(icon, rawValue(section), m_sidebar);
        item->setSizeHint(QSize(sidebarWidth - 20, 32));
    }
    split->addWidget(m_sidebar);

    m_pages = new QStackedWidget(central);
    m_pages->setObjectName(QStringLiteral("pages"));
    // The pages must be added in the order of allSettingsSections, because sectionIndex maps a
    // section to the same index for the sidebar row and the page, and pane() casts that page to
    // SectionPane.
    m_pages->addWidget(new SectionPane(
        SettingsSection::general, new GeneralSection(model, m_options.fontAvailable, m_options.terminalInstalled)));
    m_pages->addWidget(new SectionPane(SettingsSection::planning, new PlanningSection(model)));
    m_pages->addWidget(new SectionPane(SettingsSection::browser, new BrowserPatternsSection(model)));
    m_pages->addWidget(new SectionPane(SettingsSection::data, new DataSection(model)));
    m_pages->addWidget(
        new SectionPane(SettingsSection::about, new AboutSection(m_options.executable, m_options.version)));
    split->addWidget(m_pages, 1);
    setCentralWidget(central);

    // Row -1 means the list has no current item and is ignored. A valid row goes to the model,
    // whose sectionChanged calls showSection. That sets the same row again, which emits nothing,
    // so the two do not loop.
    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < static_cast<int>(allSettingsSections.size()))
            m_model.setSection(allSettingsSections[static_cast<std::size_t>(row)]);
    });
    connect(&model, &SettingsModel::sectionChanged, this, [this] { showSection(); });
    showSection();
    // The Browser Patterns hero names the keys that open the Planning tab, as they are bound.
    auto showPlanKeys = [this] {
        pane(SettingsSection::browser)
            ->hero()
            ->showPlanKeys(m_model.shortcuts().binding(ShortcutAction::openPlan).display());
    };
    showPlanKeys();
    connect(&model, &SettingsModel::shortcutsChanged, this, showPlanKeys);

    buildMenus();
    // Single-shot, so a burst of moves ends in one save after the last restart.
    m_frameSaver.setSingleShot(true);
    m_frameSaver.setInterval(frameSaveDelayMs);
    connect(&m_frameSaver, &QTimer::timeout, this, [this] { saveFrame(); });
}

// The static_cast assumes every page of m_pages is a SectionPane, as the constructor adds them.
SectionPane* SettingsWindow::pane(SettingsSection section) const
{
    return static_cast<SectionPane*>(m_pages->widget(sectionIndex(section)));
}

void SettingsWindow::showSection()
{
    const int index = sectionIndex(m_model.section());
    m_sidebar->setCurrentRow(index);
    m_pages->setCurrentIndex(index);
}

void SettingsWindow::buildMenus()
{
    QMenu* application = menuBar()->addMenu(QStringLiteral("Havrel Settings"));
    application->addAction(QStringLiteral("About Havrel Settings"), this, [this] {
        QMessageBox::about(this, QStringLiteral("About Havrel Settings"),
            QStringLiteral("Havrel Settings\nVersion ") + m_options.version);
    });
    application->addSeparator();
    application->addAction(QStringLiteral("Quit Havrel Settings"), QKeySequence(Qt::CTRL | Qt::Key_Q), this,
        [] { QApplication::closeAllWindows(); });

    QMenu* edit = menuBar()->addMenu(QStringLiteral("Edit"));
    edit->addAction(QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), this, [this] { editAction("undo()"); });
    edit->addAction(
        QStringLiteral("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), this, [this] { editAction("redo()"); });
    edit->addSeparator();
    edit->addAction(QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), this, [this] { editAction("cut()"); });
    edit->addAction(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), this, [this] { editAction("copy()"); });
    edit->addAction(
        QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), this, [this] { editAction("paste()"); });
    edit->addAction(
        QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), this, [this] { editAction("selectAll()"); });

    QMenu* windowMenu = menuBar()->addMenu(QStringLiteral("Window"));
    windowMenu->addAction(
        QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), this, [this] { showMinimized(); });
    auto* close = windowMenu->addAction(
        QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), this, [this] { this->close(); });
    close->setObjectName(QStringLiteral("closeAction"));
}

// The slot is a normalised signature such as "undo()", the form indexOfMethod needs. A focused
// widget without that slot, such as a button, is skipped.
void SettingsWindow::editAction(const char* slot)
{
    // The item goes to the widget with the keyboard focus, when it has that slot.
    QWidget* target = QApplication::focusWidget();
    if (!target || target->metaObject()->indexOfMethod(slot) < 0)
        return;
    QByteArray name(slot);
    // Dropping the trailing "()" gives the bare method name invokeMethod takes, for example
    // "selectAll()" becomes "selectAll".
    name.chop(2);
    QMetaObject::invokeMethod(target, name.constData());
}

void SettingsWindow::showWindow()
{
    // With keepFrame off, nothing is loaded and initialFrame gets no saved frame.
    auto saved = m_options.keepFrame ? WindowFrame::load() : std::nullopt;
    setGeometry(WindowFrame::initialFrame(saved, screenAreas()));
    show();
    raise();
    activateWindow();
}

void SettingsWindow::bringForward()
{
    // A minimised window is restored first; raising and activating alone would leave it minimised.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    // The pending timer is stopped so no save fires after closing, and the frame is saved at once
    // because the delay may not have run out.
    m_frameSaver.stop();
    saveFrame();
    QMainWindow::closeEvent(event);
}

void SettingsWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // Guarded by visibility, so the setGeometry in showWindow, which runs before show(), does not
    // schedule a save.
    if (isVisible())
        m_frameSaver.start();
}

void SettingsWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (isVisible())
        m_frameSaver.start();
}

void SettingsWindow::saveFrame()
{
    // Saving is skipped when frames are not kept or the window is hidden. closeEvent calls this
    // before the base class hides the window, so a close still saves.
    if (!m_options.keepFrame || !isVisible())
        return;
    // When maximised or full screen, the normal geometry is saved, so the stored frame is the
    // restorable size rather than the screen-filling one.
    WindowFrame::save(isMaximized() || isFullScreen() ? normalGeometry() : geometry());
}

} // namespace havrel::settings

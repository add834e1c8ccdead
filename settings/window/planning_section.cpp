// The Planning tab's rows, its file-system queries and its folder chooser.
#include "window/planning_section.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "core/planning_projects.h"
#include "core/text.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/desktop.h"
#include "window/elided_text.h"
#include "window/theme.h"

namespace havrel::settings {

namespace {

using theme::Tint;

// Example: 1 gives "1 project". 0 and 3 give "0 projects" and "3 projects".
QString plural(int count, const char* one, const char* many)
{
    return QString::number(count) + u' ' + QString::fromUtf8(count == 1 ? one : many);
}

// A capsule with a line of text on it: the "missing" tag and the session badge.
class Capsule : public QWidget {
public:
    Capsule(const QString& symbol, const QString& text, const QFont& font, const QColor& textColor, const QColor& fill,
        QMargins insets, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_text(text)
        , m_font(font)
        , m_textColor(textColor)
        , m_fill(fill)
        , m_insets(insets)
    {
        // Fixed both ways, so the capsule is exactly as large as sizeHint.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    const QString& text() const { return m_text; }

    QSize sizeHint() const override
    {
        QFontMetricsF metrics(m_font);
        // With a symbol, 16 pixels (12 for the symbol and 4 of gap) are added before the text.
        qreal width = metrics.horizontalAdvance(m_text) + symbolWidth();
        return QSize(static_cast<int>(std::ceil(width)) + m_insets.left() + m_insets.right(),
            static_cast<int>(std::ceil(metrics.height())) + m_insets.top() + m_insets.bottom());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A corner radius of half the height turns the rectangle into a pill with round ends.
        path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.fillPath(path, m_fill);
        QRectF content = QRectF(rect()).marginsRemoved(QMarginsF(m_insets));
        // An empty symbol, as in the missing tag, leaves only the text, starting at the left
        // inset.
        if (!m_symbol.isEmpty()) {
            QRectF mark(content.left(), content.top(), symbolSide, content.height());
            theme::drawSymbol(painter, mark, m_symbol, 10, QFont::DemiBold, m_textColor);
            // The text then starts after the symbol and its gap, matching the width sizeHint
            // reserved.
            content.setLeft(content.left() + symbolWidth());
        }
        painter.setFont(m_font);
        painter.setPen(m_textColor);
        painter.drawText(content, Qt::AlignVCenter | Qt::AlignLeft, m_text);
    }

private:
    static constexpr qreal symbolSide = 12;
    qreal symbolWidth() const { return m_symbol.isEmpty() ? 0 : symbolSide + 4; }

    QString m_symbol;
    QString m_text;
    QFont m_font;
    QColor m_textColor;
    QColor m_fill;
    QMargins m_insets;
};

// The number of the agent's sessions in a project: "—" for none, else a badge.
QWidget* sessionCountBadge(int count)
{
    // Zero gets a dash with 70% of the secondary colour's alpha, at least 28 pixels wide, instead
    // of a capsule.
    if (count == 0) {
        QColor dim = theme::secondaryText();
        dim.setAlphaF(dim.alphaF() * 0.7f);
        auto* none = makeLabel(QStringLiteral("—"), theme::font(12, QFont::Medium), dim);
        none->setObjectName(QStringLiteral("sessionCountBadge"));
        none->setAlignment(Qt::AlignCenter);
        none->setMinimumWidth(28);
        return none;
    }
    auto* badge = new Capsule(QStringLiteral("bubble.left.and.bubble.right.fill"), QString::number(count),
        theme::font(12, QFont::DemiBold), Qt::white, theme::accent(), QMargins(8, 3, 8, 3));
    badge->setObjectName(QStringLiteral("sessionCountBadge"));
    // Example: 1 gives "1 session with a cwd under this project", and 4 gives "4 sessions with a
    // cwd under this project".
    badge->setToolTip(QString::number(count) + QStringLiteral(" ")
        + (count == 1 ? QStringLiteral("session") : QStringLiteral("sessions"))
        + QStringLiteral(" with a cwd under this project"));
    return badge;
}

// One project: its folder (or a question mark when the folder is missing), name, path,
// session count and action menu.
class PlanningProjectRow : public QWidget {
public:
    explicit PlanningProjectRow(const PlanningProject& project, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_project(project)
    {
        setObjectName(QStringLiteral("planningProject"));
        // This is checked once when the row is built. The icon and missing tag keep this answer,
        // while the menu re-checks on each opening.
        const bool exists = PlanningSection::projectExists(project);
        auto* row = rowLayout(this, 12, 16, 12);
        row->addWidget(
            new SidebarIcon(exists ? QStringLiteral("folder.fill") : QStringLiteral("folder.badge.questionmark"),
                theme::color(exists ? Tint::green : Tint::gray), this),
            0, Qt::AlignVCenter);

        auto* text = new QWidget(this);
        auto* column = new QVBoxLayout(text);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* first = new QHBoxLayout;
        first->setSpacing(6);
        // The name is cut at its end. The path below is cut in its middle, so its start and its
        // last folder both stay visible.
        auto* name = new ElidedText(
            project.name, theme::font(13, QFont::DemiBold), theme::primaryText(), 1, Qt::ElideRight, text);
        name->setObjectName(QStringLiteral("projectName"));
        first->addWidget(name);
        if (!exists) {
            QColor fill = theme::secondaryText();
            fill.setAlphaF(fill.alphaF() * 0.18f);
            // An empty symbol makes the tag text only.
            auto* missing = new Capsule(QString(), QStringLiteral("missing"), theme::font(10, QFont::DemiBold),
                theme::secondaryText(), fill, QMargins(6, 2, 6, 2), text);
            missing->setObjectName(QStringLiteral("missingTag"));
            first->addWidget(missing, 0, Qt::AlignVCenter);
        }
        // The stretch keeps the name and the tag together at the left.
        first->addStretch(1);
        column->addLayout(first);
        auto* path
            = new ElidedText(project.path, theme::monoFont(11), theme::secondaryText(), 1, Qt::ElideMiddle, text);
        path->setObjectName(QStringLiteral("projectPath"));
        column->addWidget(path);
        row->addWidget(text, 1, Qt::AlignVCenter);

        row->addWidget(sessionCountBadge(project.sessionCount), 0, Qt::AlignVCenter);

        auto* actions = new SymbolButton(QStringLiteral("ellipsis.circle"), 13, QFont::Medium, QString(), 22, this);
        actions->setObjectName(QStringLiteral("projectActions"));
        // The button shows no text, so the project's name and path become its accessible name and
        // description.
        actions->setAccessibleName(project.name);
        actions->setAccessibleDescription(project.path);
        // InstantPopup opens the menu on press.
        actions->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(actions);
        actions->setMenu(menu);
        // The items depend on what exists on disk when the menu opens.
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillMenu(*menu); });
        // The menu is also filled at build time, so it holds items before its first opening.
        fillMenu(*menu);
        row->addWidget(actions, 0, Qt::AlignVCenter);
    }

private:
    void fillMenu(QMenu& menu) const
    {
        // The menu is cleared first because aboutToShow calls this again on every opening.
        menu.clear();
        // The lambdas capture copies, so each action keeps its path for as long as the menu lives.
        const QString path = m_project.path;
        const QString todo = m_project.todoPath;
        // "Show Project" is offered only while the folder exists.
        if (PlanningSection::projectExists(m_project))
            menu.addAction(QStringLiteral("Show Project in File Manager"), [path] { desktop::showItem(path); });
        if (!todo.isEmpty() && QFileInfo::exists(todo)) {
            menu.addAction(QStringLiteral("Open TODO.toml"), [todo] { desktop::openItem(todo); });
            menu.addAction(QStringLiteral("Show TODO in File Manager"), [todo] { desktop::showItem(todo); });
        }
        // "Copy Path" is always offered, even for a missing folder.
        menu.addAction(QStringLiteral("Copy Path"), [path] { desktop::copyText(path); });
    }

    PlanningProject m_project;
};

// What the Projects group shows when no project was read.
QWidget* emptyProjectsRow(bool tomlExists, const std::optional<QString>& tomlPath)
{
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("emptyProjects"));
    auto* row = rowLayout(widget, 12, 16, 14);
    row->addWidget(
        new SidebarIcon(tomlExists ? QStringLiteral("questionmark.folder") : QStringLiteral("doc.badge.ellipsis"),
            theme::color(Tint::gray), widget),
        0, Qt::AlignTop);
    auto* text = new QWidget(widget);
    auto* column = new QVBoxLayout(text);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* title
        = makeLabel(tomlExists ? QStringLiteral("No projects parsed") : QStringLiteral("projects.toml not found"),
            theme::font(13, QFont::Medium), theme::primaryText(), text);
    title->setObjectName(QStringLiteral("emptyTitle"));
    column->addWidget(title);
    // Example: with no file and tomlPath "/p/projects.toml", the text starts "Create
    // /p/projects.toml with [[projects]] blocks". With no tomlPath, it names just projects.toml.
    QString detail = tomlExists ? QStringLiteral("The file exists but no [[projects]] entries were found.")
                                : QStringLiteral("Create ") + tomlPath.value_or(QStringLiteral("projects.toml"))
            + QStringLiteral(" with [[projects]] blocks listing each project’s name, path, and todo_path.");
    // A maxLines at the int maximum lets the detail wrap onto as many lines as its width needs.
    auto* details = new ElidedText(
        detail, theme::font(11), theme::secondaryText(), std::numeric_limits<int>::max(), Qt::ElideRight, text);
    details->setObjectName(QStringLiteral("emptyDetail"));
    column->addWidget(details);
    row->addWidget(text, 1, Qt::AlignTop);
    return widget;
}

} // namespace

PlanningPathRow::PlanningPathRow(SettingsModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("planningPathRow"));
    auto* row = rowLayout(this, 12, 16, 12);
    row->addWidget(
        new SidebarIcon(QStringLiteral("folder.fill"), theme::color(Tint::green), this), 0, Qt::AlignVCenter);
    auto* text = new QWidget(this);
    auto* column = new QVBoxLayout(text);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // Both texts start empty. The refresh at the end of the constructor sets their text, font and
    // colour.
    m_path = new ElidedText(QString(), theme::font(13), theme::secondaryText(), 1, Qt::ElideMiddle, text);
    m_path->setObjectName(QStringLiteral("planningRootPath"));
    column->addWidget(m_path);
    m_subtitle = new ElidedText(QString(), theme::font(11), theme::secondaryText(), 1, Qt::ElideRight, text);
    m_subtitle->setObjectName(QStringLiteral("planningRootSubtitle"));
    column->addWidget(m_subtitle);
    row->addWidget(text, 1, Qt::AlignVCenter);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    m_reveal = new SymbolButton(
        QStringLiteral("arrow.up.forward.app"), 11, QFont::Medium, QStringLiteral("Show in File Manager"), 22, this);
    m_reveal->setObjectName(QStringLiteral("revealPlanningRoot"));
    connect(m_reveal, &QToolButton::clicked, this, [this] {
        const auto& root = m_model.planningRoot();
        // Reveal does nothing for a missing or empty root.
        if (root && !root->isEmpty())
            desktop::showItem(*root);
    });
    buttons->addWidget(m_reveal);
    m_clear = smallButton(QStringLiteral("Clear"), this);
    m_clear->setObjectName(QStringLiteral("clearPlanningRoot"));
    // Clear stores no root at all, not an empty string.
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.setPlanningRoot(std::nullopt); });
    buttons->addWidget(m_clear);
    m_choose = smallButton(QStringLiteral("Choose…"), this);
    m_choose->setObjectName(QStringLiteral("choosePlanningRoot"));
    // Ctrl+O opens the chooser, as a click does.
    m_choose->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(m_choose, &QPushButton::clicked, this, [this] { chooseDirectory(); });
    buttons->addWidget(m_choose);
    row->addLayout(buttons);

    // This is connected before the first refresh, so every later root change updates the row.
    connect(&model, &SettingsModel::planningRootChanged, this, [this] { refresh(); });
    refresh();
}

QString PlanningPathRow::displayPath(const std::optional<QString>& root)
{
    // Both no root and an empty one show "Not set".
    return root && !root->isEmpty() ? *root : QStringLiteral("Not set");
}

std::optional<QString> PlanningPathRow::subtitle(const std::optional<QString>& root)
{
    if (!root || root->isEmpty())
        return QStringLiteral("Click Choose… to point at a folder on disk.");
    QString last = lastPathComponent(*root);
    // A root whose lastPathComponent is empty gets no subtitle, and refresh then hides the line.
    if (last.isEmpty())
        return std::nullopt;
    return QStringLiteral("Selected folder: ") + last;
}

void PlanningPathRow::refresh()
{
    const auto& root = m_model.planningRoot();
    // present counts any stored value, even an empty string. The font, colour and buttons follow
    // it, while the text follows displayPath.
    const bool present = root.has_value();
    m_path->setText(displayPath(root));
    m_path->setTextFont(present ? theme::monoFont(13, QFont::Medium) : theme::font(13, QFont::Medium));
    m_path->setColor(present ? theme::primaryText() : theme::secondaryText());
    auto line = subtitle(root);
    m_subtitle->setText(line.value_or(QString()));
    // The subtitle is hidden when subtitle() gives none, so the row shows only the path line.
    m_subtitle->setVisible(line.has_value());
    // Reveal and Clear appear only with a stored root. Choose always shows.
    m_reveal->setVisible(present);
    m_clear->setVisible(present);
    // The row's buttons act on the folder it shows.
    for (QWidget* button :
        { static_cast<QWidget*>(m_reveal), static_cast<QWidget*>(m_clear), static_cast<QWidget*>(m_choose) })
        button->setAccessibleDescription(displayPath(root));
}

void PlanningPathRow::chooseDirectory()
{
    QFileDialog dialog(window(), QStringLiteral("Planning Project Folder"));
    // The dialog is application-modal, so it blocks input to every window of the application while
    // open.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setFileMode(QFileDialog::Directory);
    // Directory mode returns the chosen folder itself, and ShowDirsOnly hides plain files from the
    // list.
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    const auto& root = m_model.planningRoot();
    // The dialog opens at the current root when there is one, otherwise at its default folder.
    if (root && !root->isEmpty())
        dialog.setDirectory(*root);
    // Cancelling leaves the root as it was.
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = dialog.selectedFiles();
    // Only the first selection is used, and only when it is non-empty.
    if (!chosen.isEmpty() && !chosen.first().isEmpty())
        m_model.setPlanningRoot(chosen.first());
}

PlanningSection::PlanningSection(SettingsModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* root = new SettingsGroup(QStringLiteral("Planning Project"),
        QStringLiteral("Pick the folder that holds your planning work — the agent reads projects.toml under this root "
                       "and matches each project to the island's sessions by path."));
    root->setObjectName(QStringLiteral("planningRootGroup"));
    // The path row keeps its own connections to the model. This section only rebuilds the projects
    // group below it.
    root->addRow(new PlanningPathRow(model));
    column->addWidget(root);
    m_projects = new SettingsGroup(QStringLiteral("Projects"), std::nullopt);
    m_projects->setObjectName(QStringLiteral("planningProjectsGroup"));
    column->addWidget(m_projects);

    // A new root moves where projects.toml is read from, and a new project list changes the rows.
    // Either one rebuilds the group from scratch.
    connect(&model, &SettingsModel::planningRootChanged, this, [this] { rebuildProjects(); });
    connect(&model, &SettingsModel::planningProjectsChanged, this, [this] { rebuildProjects(); });
    rebuildProjects();
}

std::optional<QString> PlanningSection::footerForProjects(const std::optional<QString>& tomlPath, bool tomlExists)
{
    // Without a path, the group has no footer at all.
    if (!tomlPath)
        return std::nullopt;
    // Example: an existing "/p/projects.toml" gives "Reads /p/projects.toml. Session counts come
    // from ~/.havrel/sessions.json." A missing one gives "Expected projects.toml at
    // /p/projects.toml."
    if (tomlExists)
        return QStringLiteral("Reads ") + *tomlPath
            + QStringLiteral(". Session counts come from ~/.havrel/sessions.json.");
    return QStringLiteral("Expected projects.toml at ") + *tomlPath + QStringLiteral(".");
}

QString PlanningSection::summaryLine(const QList<PlanningProject>& projects)
{
    int sessions = 0;
    for (const auto& project : projects)
        sessions += project.sessionCount;
    const int count = static_cast<int>(projects.size());
    // Example: two projects with 1 and 2 sessions give "2 projects · 3 matched sessions". One
    // project with 1 session gives "1 project · 1 matched session".
    return plural(count, "project", "projects") + QStringLiteral(" · ") + QString::number(sessions)
        + QStringLiteral(" matched ") + (sessions == 1 ? QStringLiteral("session") : QStringLiteral("sessions"));
}

bool PlanningSection::tomlExists(const std::optional<QString>& tomlPath)
{
    // No path means no file to check.
    return tomlPath && QFileInfo::exists(*tomlPath);
}

bool PlanningSection::projectExists(const PlanningProject& project)
{
    // A set existsOverride wins over the disk, whatever the path.
    if (project.existsOverride)
        return *project.existsOverride;
    // An empty path counts as missing without asking the disk. Otherwise the path has to be a
    // directory, not just any file.
    return !project.path.isEmpty() && QFileInfo(project.path).isDir();
}

void PlanningSection::showEvent(QShowEvent* event)
{
    // The base class runs first, so the usual show handling comes before the re-read.
    QWidget::showEvent(event);
    // The tab coming into view (not the window coming back from the task bar) reads the
    // projects file afresh.
    if (!event->spontaneous())
        m_model.refreshPlanningProjects();
}

void PlanningSection::rebuildProjects()
{
    const auto& root = m_model.planningRoot();
    // Every rebuild drops all old rows. The group is rebuilt, never patched.
    m_projects->clearRows();
    // With no root, the whole Projects group is hidden and left empty.
    m_projects->setVisible(root.has_value());
    if (!root)
        return;
    const auto tomlPath = PlanningProjects::tomlPath(root);
    const bool exists = tomlExists(tomlPath);
    m_projects->setFooter(footerForProjects(tomlPath, exists));
    const auto& projects = m_model.planningProjects();
    // An empty list gets one explanatory row, with no summary line and no Refresh button.
    if (projects.isEmpty()) {
        m_projects->addRow(emptyProjectsRow(exists, tomlPath));
        return;
    }
    for (qsizetype i = 0; i < projects.size(); ++i) {
        m_projects->addRow(new PlanningProjectRow(projects[i]));
        // Dividers go only between projects, with none before the summary row.
        if (i + 1 < projects.size())
            m_projects->addDivider();
    }
    auto* summary = new QWidget;
    summary->setObjectName(QStringLiteral("planningSummary"));
    auto* bar = rowLayout(summary, 10, 16, 10);
    // The stretch pushes the summary text and the Refresh button to the right.
    bar->addStretch(1);
    auto* line = makeLabel(summaryLine(projects), theme::font(11), theme::secondaryText(), summary);
    line->setObjectName(QStringLiteral("summaryLine"));
    bar->addWidget(line);
    auto* refresh = smallButton(QStringLiteral("Refresh"), summary);
    refresh->setObjectName(QStringLiteral("refreshPlanning"));
    refresh->setIcon(symbolIcon(QStringLiteral("arrow.clockwise"), 11, QFont::Medium, theme::primaryText(), 12));
    // Refresh only asks the model to read the projects file again.
    connect(refresh, &QPushButton::clicked, this, [this] { m_model.refreshPlanningProjects(); });
    bar->addWidget(refresh);
    m_projects->addRow(summary);
}

} // namespace havrel::settings

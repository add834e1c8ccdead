// The Browser Patterns tab's rows, editors and save.
#include "window/browser_patterns_section.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/elided_text.h"
#include "window/theme.h"

namespace havrel::settings {

namespace {

// Bounds of the editor frame's height, applied in fitHeight.
constexpr int editorMinHeight = 70;
constexpr int editorMaxHeight = 96;

// The rounded field behind a pattern editor.
class EditorFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // A rounded field, radius 6, in the quaternary fill at half its alpha.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        QColor fill = theme::quaternaryFill();
        fill.setAlphaF(fill.alphaF() * 0.5f);
        painter.fillPath(path, fill);
    }
};

// Shown in place of project rows when the model has none; the text takes the stretch and wraps.
QWidget* emptyStateRow()
{
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("noProjects"));
    auto* row = rowLayout(widget, 10, 16, 14);
    // A picture, not a button: nothing a screen reader would stop at.
    auto* mark = new QLabel(widget);
    mark->setPixmap(symbolIcon(QStringLiteral("tray"), 13, QFont::Normal, theme::secondaryText(), 18).pixmap(18, 18));
    row->addWidget(mark, 0, Qt::AlignVCenter);
    auto* text = makeWrappingLabel(
        QStringLiteral("No projects yet — a project is added here the first time Havrel sees a notification from one."),
        theme::font(12), theme::secondaryText(), widget);
    text->setObjectName(QStringLiteral("noProjectsText"));
    row->addWidget(text, 1, Qt::AlignVCenter);
    return widget;
}

} // namespace

ProjectRow::ProjectRow(const BrowserConfigProject& project, SettingsModel& model, QWidget* parent)
    : QWidget(parent)
    , m_id(project.id)
{
    setObjectName(QStringLiteral("browserProject"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(
        new SidebarIcon(QStringLiteral("folder.fill"), theme::color(theme::Tint::blue), this), 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    // The folder's own name, e.g. "app" for "/home/u/app/", cut at its end on one line; the full
    // path below is cut in its middle instead.
    auto* name = new ElidedText(lastPathComponent(project.root), theme::font(13, QFont::DemiBold), theme::primaryText(),
        1, Qt::ElideRight, this);
    name->setObjectName(QStringLiteral("projectName"));
    names->addWidget(name);
    auto* root = new ElidedText(project.root, theme::font(11), theme::secondaryText(), 1, Qt::ElideMiddle, this);
    root->setObjectName(QStringLiteral("projectRoot"));
    names->addWidget(root);
    header->addLayout(names, 1);
    column->addLayout(header);

    m_frame = new EditorFrame(this);
    auto* inset = new QVBoxLayout(m_frame);
    inset->setContentsMargins(8, 6, 8, 6);
    m_editor = new QPlainTextEdit(m_frame);
    m_editor->setObjectName(QStringLiteral("patternEditor"));
    m_editor->setAccessibleName(lastPathComponent(project.root));
    m_editor->setAccessibleDescription(project.root);
    m_editor->setFont(theme::monoFont(12));
    m_editor->setFrameShape(QFrame::NoFrame);
    // Viewport and editor are transparent, so the frame's fill shows behind the text; with a zero
    // document margin, fitHeight adds the insets itself.
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    m_editor->document()->setDocumentMargin(0);
    m_editor->setPlainText(project.urls);
    inset->addWidget(m_editor);
    column->addWidget(m_frame);

    // The id is copied into the lambda; model is captured by reference and must outlive the row.
    const QUuid id = m_id;
    // textChanged also fires when showUrls sets text, and the model is then handed the text it
    // already holds. The height is fitted before the model learns of the edit.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this, &model, id] {
        fitHeight();
        model.setProjectUrls(id, m_editor->toPlainText());
    });
    fitHeight();
}

void ProjectRow::showUrls(const QString& urls)
{
    if (m_editor->toPlainText() != urls)
        m_editor->setPlainText(urls);
}

void ProjectRow::fitHeight()
{
    // As tall as the text, between 70 and 96; beyond that the editor scrolls.
    QFontMetricsF metrics(m_editor->font());
    // Counts text blocks, one per line of patterns, and at least one for an empty editor.
    const int lines = std::max(1, m_editor->document()->blockCount());
    // E.g. 3 lines at a line spacing of 15 give 45 + 12 + 4 = 61, raised to 70; 6 lines give 106,
    // cut to 96. The 12 is the frame's top and bottom insets of 6 each.
    const int content = static_cast<int>(std::ceil(lines * metrics.lineSpacing())) + 12 + 4;
    m_frame->setFixedHeight(std::clamp(content, editorMinHeight, editorMaxHeight));
}

BrowserPatternsSection::BrowserPatternsSection(SettingsModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    m_group = new SettingsGroup(QStringLiteral("URL Patterns"),
        QStringLiteral(
            "One pattern per line. Use * as wildcard. Tabs matching any pattern appear in the browser picker "
            "when that project is the active notification."));
    column->addWidget(m_group);

    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    m_save = largeButton(QStringLiteral("Save Patterns"), this);
    m_save->setObjectName(QStringLiteral("savePatterns"));
    // Ctrl+S clicks the button, and so saves, only while the button is enabled.
    m_save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    bar->addWidget(m_save);
    column->addLayout(bar);

    connect(&model, &SettingsModel::projectsChanged, this, [this] { projectsChanged(); });
    rebuild();
}

void BrowserPatternsSection::save()
{
    // Builds the patterns from the model's projects, which each editor has already updated as it
    // was typed in, not from the editors themselves.
    m_model.saveBrowserPatterns(collectBrowserPatterns(m_model.projects()));
}

void BrowserPatternsSection::projectsChanged()
{
    const auto& projects = m_model.projects();
    // Rows are kept only when the ids match in count and order; an added, removed or reordered
    // project rebuilds the list.
    bool sameRows = projects.size() == m_rows.size();
    for (qsizetype i = 0; sameRows && i < projects.size(); ++i)
        sameRows = projects[i].id == m_rows[i]->id();
    if (!sameRows) {
        rebuild();
        return;
    }
    // An edit comes back as the text the editor holds: nothing to show.
    for (qsizetype i = 0; i < projects.size(); ++i)
        m_rows[i]->showUrls(projects[i].urls);
}

void BrowserPatternsSection::rebuild()
{
    // Rebuilding drops every editor along with its cursor and scroll position.
    m_group->clearRows();
    m_rows.clear();
    const auto& projects = m_model.projects();
    if (projects.isEmpty())
        m_group->addRow(emptyStateRow());
    for (qsizetype i = 0; i < projects.size(); ++i) {
        auto* row = new ProjectRow(projects[i], m_model);
        m_rows.push_back(row);
        m_group->addRow(row);
        // Dividers go only between rows: three projects get two.
        if (i + 1 < projects.size())
            m_group->addDivider();
    }
    // Saving is off when there are no projects or in demo mode.
    m_save->setEnabled(!projects.isEmpty() && !m_model.demoMode());
}

} // namespace havrel::settings

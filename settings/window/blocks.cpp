// The shared blocks of the tabs.
#include "window/blocks.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <limits>

#include "window/elided_text.h"
#include "window/theme.h"

namespace havrel::settings {

namespace {

// Diameter of the hero's circle; the placeholder widget and the painted circle both take it.
constexpr int heroCircle = 74;
// Top margin of the hero's column and top of the painted circle alike, so the drawn circle lands
// exactly over its placeholder.
constexpr int heroTopInset = 8;

// Sets both WindowText and Text, so the colour holds whichever of the two roles the widget paints
// its text with.
void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The card behind a group's rows: a rounded rectangle with a hairline border inside it.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The 0.5-wide hairline is drawn on a rect inset by 0.25, so it lies wholly inside the widget;
    // its radius of 11.75 keeps it concentric with the fill's 12. The separator's alpha is halved,
    // e.g. 0.4 becomes 0.2.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QRectF outer = QRectF(rect());
        QPainterPath path;
        path.addRoundedRect(outer, 12, 12);
        painter.fillPath(path, theme::cardFill());
        QColor border = theme::separator();
        border.setAlphaF(border.alphaF() * 0.5f);
        painter.setPen(QPen(border, 0.5));
        painter.drawRoundedRect(outer.adjusted(0.25, 0.25, -0.25, -0.25), 11.75, 11.75);
    }
};

} // namespace

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    // Plain text, so markup characters such as "<b>" in a title or path are shown as typed.
    label->setTextFormat(Qt::PlainText);
    setTextColor(label, color);
    return label;
}

QLabel* makeWrappingLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = makeLabel(text, font, color, parent);
    label->setWordWrap(true);
    return label;
}

// Installs the layout on row, which then owns it; left and right share horizontalInset, top and
// bottom share verticalInset.
QHBoxLayout* rowLayout(QWidget* row, int spacing, int horizontalInset, int verticalInset)
{
    auto* layout = new QHBoxLayout(row);
    layout->setSpacing(spacing);
    layout->setContentsMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
    return layout;
}

SidebarIcon::SidebarIcon(const QString& symbol, const QColor& tint, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_tint(tint)
{
    // Fixed at 22 x 22, so no layout stretches the icon.
    setFixedSize(side, side);
}

void SidebarIcon::setIcon(const QString& symbol, const QColor& tint)
{
    m_symbol = symbol;
    m_tint = tint;
    update();
}

// save and restore hand the caller's painter back with its render hints and brush as they were.
void SidebarIcon::paint(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& tint)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(rect, 6, 6);
    painter.fillPath(path, theme::tintGradient(tint, rect));
    theme::drawSymbol(painter, rect, symbol, 11, QFont::DemiBold, Qt::white);
    painter.restore();
}

QPixmap SidebarIcon::pixmap(const QString& symbol, const QColor& tint, qreal devicePixelRatio)
{
    // The backing store is scaled by the ratio while drawing stays in the 22 x 22 logical space:
    // 44 x 44 pixels at ratio 2. The transparent fill keeps the corners outside the rounded square
    // clear.
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(painter, QRectF(0, 0, side, side), symbol, tint);
    return pixmap;
}

void SidebarIcon::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_symbol, m_tint);
}

DetailHero::DetailHero(SettingsSection section, QWidget* parent)
    : QWidget(parent)
    , m_section(section)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, heroTopInset, 0, 4);
    column->setSpacing(12);
    // The circle is drawn over this place; its shadow may spill beyond it.
    auto* place = new QWidget(this);
    place->setFixedSize(heroCircle, heroCircle);
    column->addWidget(place, 0, Qt::AlignHCenter);
    auto* title = makeLabel(rawValue(section), theme::font(22, QFont::DemiBold), theme::primaryText(), this);
    title->setObjectName(QStringLiteral("heroTitle"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    // The int maximum is its line limit, so the subtitle wraps as far as it needs; its width is
    // capped at 480 below.
    m_subtitle = new ElidedText(
        QString(), theme::font(13), theme::secondaryText(), std::numeric_limits<int>::max(), Qt::ElideRight, this);
    m_subtitle->setObjectName(QStringLiteral("heroSubtitle"));
    m_subtitle->setAlignment(Qt::AlignHCenter);
    m_subtitle->setMaximumWidth(480);
    column->addWidget(m_subtitle, 0, Qt::AlignHCenter);
    // Shows the default key of openPlan until a caller passes the current binding through
    // showPlanKeys.
    showPlanKeys(Shortcuts::defaultBinding(ShortcutAction::openPlan).display());
}

void DetailHero::showPlanKeys(const QString& keys)
{
    m_subtitle->setText(theme::heroSubtitle(m_section, keys));
}

void DetailHero::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = theme::color(theme::sectionTint(m_section));
    // Centred horizontally: a 600-wide hero puts the circle's left edge at 300 - 37 = 263.
    QRectF circle(width() / 2.0 - heroCircle / 2.0, heroTopInset, heroCircle, heroCircle);

    // The tint's shadow (opacity 0.35, radius 10, 4 down), a soft disc behind the circle.
    const qreal radius = heroCircle / 2.0 + 10;
    QPointF centre = circle.center() + QPointF(0, 4);
    QRadialGradient shadow(centre, radius);
    QColor solid = tint;
    solid.setAlphaF(0.35f);
    QColor clear = tint;
    clear.setAlphaF(0);
    // With radius 37 + 10 = 47, edge is 37 / 47 ≈ 0.787: the shadow stays solid out to ≈ 0.667, is
    // at half opacity at the circle's rim and clear 47 from a centre that lies 4 below the
    // circle's.
    const qreal edge = (heroCircle / 2.0) / radius;
    shadow.setColorAt(0, solid);
    shadow.setColorAt(edge - 0.12, solid);
    QColor half = tint;
    half.setAlphaF(0.17f);
    shadow.setColorAt(edge, half);
    shadow.setColorAt(1, clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(centre, radius, radius);

    // Painted after the shadow so the circle covers its dense middle; the pen is still off, so the
    // circle has no outline.
    painter.setBrush(theme::tintGradient(tint, circle));
    painter.drawEllipse(circle);
    theme::drawSymbol(painter, circle, theme::sectionSymbol(m_section), 34, QFont::DemiBold, Qt::white);
}

SectionPane::SectionPane(SettingsSection section, QWidget* content, QWidget* parent)
    : QScrollArea(parent)
    , m_section(section)
{
    setObjectName(QStringLiteral("pane-") + rawValue(section));
    setFrameShape(QFrame::NoFrame);
    // Resizable content with horizontal scrolling off makes the inner column always take the
    // viewport's width and scroll only vertically.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport paints the window colour and the inner widget paints nothing, so that colour
    // shows behind every pane's content.
    viewport()->setAutoFillBackground(true);
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Window, theme::windowBackground());
    viewport()->setPalette(palette);
    viewport()->setBackgroundRole(QPalette::Window);

    auto* inner = new QWidget;
    inner->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(32, 24, 32, 32);
    column->setSpacing(24);
    m_hero = new DetailHero(section, inner);
    column->addWidget(m_hero);
    column->addWidget(content);
    // The stretch keeps hero and content at the top when the pane is taller than both.
    column->addStretch(1);
    setWidget(inner);
}

SettingsGroup::SettingsGroup(
    const std::optional<QString>& header, const std::optional<QString>& footer, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Without a header m_header stays null, and header() returns that null.
    if (header) {
        QFont font = theme::font(11, QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
        m_header = makeLabel(header->toUpper(), font, theme::secondaryText(), this);
        m_header->setObjectName(QStringLiteral("groupHeader"));
        m_header->setContentsMargins(4, 0, 4, 0);
        column->addWidget(m_header);
    }
    m_card = new Card(this);
    m_card->setObjectName(QStringLiteral("groupCard"));
    m_rows = new QVBoxLayout(m_card);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    column->addWidget(m_card);
    // The footer is always made and setFooter only toggles it, so footer() is never null.
    m_footer = new ElidedText(
        QString(), theme::font(11), theme::secondaryText(), std::numeric_limits<int>::max(), Qt::ElideRight, this);
    m_footer->setObjectName(QStringLiteral("groupFooter"));
    m_footer->setContentsMargins(4, 0, 4, 0);
    column->addWidget(m_footer);
    setFooter(footer);
}

void SettingsGroup::addRow(QWidget* row)
{
    // setParent hides a widget, so show() is needed for the row to appear in a card that is
    // already visible.
    row->setParent(m_card);
    m_rows->addWidget(row);
    row->show();
}

void SettingsGroup::addDivider()
{
    addRow(new SettingsRowDivider);
}

void SettingsGroup::clearRows()
{
    // takeAt(0) empties the layout from the front until it returns null; each widget is hidden at
    // once and deleted later, while its layout item is deleted now.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

void SettingsGroup::setFooter(const std::optional<QString>& footer)
{
    m_footer->setText(footer.value_or(QString()));
    // An empty string and none differ: the first shows an empty footer, the second hides it.
    m_footer->setVisible(footer.has_value());
}

SettingsRow::SettingsRow(const QString& icon, const QColor& tint, const QString& title,
    const std::optional<QString>& subtitle, QWidget* accessory, QWidget* parent)
    : QWidget(parent)
{
    auto* row = rowLayout(this, 12, 16, 12);
    row->addWidget(new SidebarIcon(icon, tint, this), 0, Qt::AlignVCenter);
    // The texts are the row's own children, beside its control: the title labels the control
    // for a screen reader.
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    // Stretches above and below the texts centre them vertically when the control makes the row
    // taller.
    column->addStretch(1);
    m_title = makeLabel(title, theme::font(13, QFont::Medium), theme::primaryText(), this);
    m_title->setObjectName(QStringLiteral("rowTitle"));
    // Squeezed, a title wraps rather than push the control off the row.
    m_title->setWordWrap(true);
    column->addWidget(m_title);
    m_subtitle = new ElidedText(QString(), theme::font(11), theme::secondaryText(), 2, Qt::ElideMiddle, this);
    m_subtitle->setObjectName(QStringLiteral("rowSubtitle"));
    column->addWidget(m_subtitle);
    column->addStretch(1);
    // The text column takes the flexible space, so the control sits at the right end.
    row->addLayout(column, 1);
    m_layout = row;
    // Set before setSubtitle, so the control's accessible description already takes the subtitle.
    if (accessory)
        setAccessory(accessory);
    setSubtitle(subtitle);
}

void SettingsRow::setAccessory(QWidget* accessory)
{
    accessory->setParent(this);
    QSizePolicy policy = accessory->sizePolicy();
    // Fixed horizontally, the accessory keeps its size hint and the text column gets the rest of
    // the width.
    policy.setHorizontalPolicy(QSizePolicy::Fixed);
    accessory->setSizePolicy(policy);
    m_layout->addWidget(accessory, 0, Qt::AlignVCenter);
    // Only a focusable accessory is named after the row; a container with no focus of its own is
    // left to name its controls.
    if (accessory->focusPolicy() != Qt::NoFocus) {
        m_control = accessory;
        describeControls();
    }
}

void SettingsRow::setSubtitle(const std::optional<QString>& subtitle)
{
    m_subtitle->setText(subtitle.value_or(QString()));
    m_subtitle->setVisible(subtitle.has_value());
    describeControls();
}

void SettingsRow::describeControls()
{
    // Nothing is described until a focusable accessory has been set.
    if (!m_control)
        return;
    QString ownText;
    if (auto* button = qobject_cast<QAbstractButton*>(m_control))
        ownText = button->text();
    m_control->setAccessibleName(rowControlName(ownText, m_title->text()));
    // Qt names a pick list on Linux by the choice it shows; the title labels it (a buddy,
    // which would read an '&' as a mnemonic: none of the pickers' rows has one).
    if (qobject_cast<QComboBox*>(m_control) && !m_title->text().contains(u'&'))
        m_title->setBuddy(m_control);
    // Reads the hidden flag that setSubtitle sets, so a row losing its subtitle also clears the
    // control's description.
    m_control->setAccessibleDescription(m_subtitle->isHidden() ? QString() : m_subtitle->text());
}

QString rowControlName(const QString& ownText, const QString& rowTitle)
{
    // E.g. "&Clear…" loses its '&' and trailing ellipsis and gives "Clear Sessions" in the row
    // "Sessions"; an own text that is empty or only spaces gives the title alone.
    QString text = ownText;
    text.remove(u'&');
    if (text.endsWith(u'…'))
        text.chop(1);
    text = text.trimmed();
    return text.isEmpty() ? rowTitle : text + u' ' + rowTitle;
}

SettingsRowDivider::SettingsRowDivider(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsRowDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Starts 50 in; the width is clamped at 0, so a divider narrower than 50 paints nothing.
    painter.fillRect(QRect(50, 0, std::max(0, width() - 50), 1), theme::separator());
}

} // namespace havrel::settings

// Drawing and sizes of the row controls.
#include "window/controls.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "window/theme.h"

namespace havrel::settings {

// The switch is checkable, so each click flips isChecked() before clicked(bool) fires, and the
// fixed size policy holds it at sizeHint's 32 by 18.
Switch::Switch(QWidget* parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the switch, but a mouse click does not move focus to it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Switch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the antialiased edge inside the widget: 32 by 18 gives a 31 by 17
    // track and a radius of 8.5, so the ends are full semicircles.
    QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? theme::accent() : QColor(255, 255, 255, 52);
    // A disabled switch halves the alpha of whichever fill applies, on or off.
    if (!isEnabled())
        fill.setAlphaF(fill.alphaF() * 0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // The knob leaves 1.5 of track on each side: 17 - 3 gives a knob 14 across.
    const qreal knob = track.height() - 3;
    // When checked, the knob's centre is 31.5 - 1.5 - 7 = 23; when unchecked it is 0.5 + 1.5 + 7 =
    // 9. It is always vertically centred at 9.
    QPointF centre(isChecked() ? track.right() - 1.5 - knob / 2 : track.left() + 1.5 + knob / 2, track.center().y());
    // The shadow is drawn first, half a pixel lower, so the knob painted next covers all of it but
    // its lower edge.
    painter.setBrush(QColor(0, 0, 0, 60));
    painter.drawEllipse(centre + QPointF(0, 0.5), knob / 2, knob / 2);
    // A pressed switch shows a light grey knob.
    painter.setBrush(isDown() ? QColor(0xe0, 0xe0, 0xe0) : QColor(255, 255, 255));
    painter.drawEllipse(centre, knob / 2, knob / 2);
}

QIcon symbolIcon(const QString& symbol, qreal pixelSize, QFont::Weight weight, const QColor& color, int side)
{
    // The icon is drawn at twice its size with a pixel ratio of 2, so it keeps a logical size of
    // side by side and stays sharp on high-density screens. A side of 16 gives a 32 by 32 pixmap.
    const qreal ratio = 2;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // The pixmap's pixels start undefined, so it is cleared to transparent before the symbol is
    // drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    theme::drawSymbol(painter, QRectF(0, 0, side, side), symbol, pixelSize, weight, color);
    // Painting ends before the pixmap goes into the icon.
    painter.end();
    return QIcon(pixmap);
}

QComboBox* makePicker(const QStringList& labels, QWidget* parent)
{
    auto* picker = new QComboBox(parent);
    picker->setFont(theme::font(11));
    picker->addItems(labels);
    picker->setMaximumWidth(200);
    // The picker widens to its longest label, and the maximum width above caps it at 200.
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return picker;
}

QPushButton* smallButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setFont(theme::font(11));
    // A button that is not auto-default never becomes a dialog's default on focus, so Enter does
    // not press it.
    button->setAutoDefault(false);
    return button;
}

QPushButton* largeButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    // A dynamic property that style rules can match to give the button its large look.
    button->setProperty("size", QStringLiteral("large"));
    button->setFont(theme::font(13));
    button->setAutoDefault(false);
    return button;
}

QPushButton* linkButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    // The "link" property, together with the flat, frameless button, lets style rules draw it as a
    // link.
    button->setProperty("link", true);
    button->setFont(theme::font(13));
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    button->setFlat(true);
    return button;
}

SymbolButton::SymbolButton(
    const QString& symbol, qreal pixelSize, QFont::Weight weight, const QString& toolTip, int side, QWidget* parent)
    : QToolButton(parent)
    , m_symbol(symbol)
    , m_pixelSize(pixelSize)
    , m_weight(weight)
{
    setToolTip(toolTip);
    // The symbol says nothing to a screen reader: the tooltip names the button.
    setAccessibleName(toolTip);
    // With auto-raise the button has no frame until the pointer is over it.
    setAutoRaise(true);
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
}

void SymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Only the symbol is drawn, because QToolButton's own paintEvent is not called. It uses the
    // secondary colour, and the primary colour while pressed.
    QColor color = theme::secondaryText();
    if (isDown())
        color = theme::primaryText();
    theme::drawSymbol(painter, QRectF(rect()), m_symbol, m_pixelSize, m_weight, color);
}

} // namespace havrel::settings

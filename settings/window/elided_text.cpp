// Line breaking and eliding of the rows' texts.
#include "window/elided_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace havrel::settings {

namespace {

// The single-character ellipsis that linesAt puts in place of the removed characters of a wrapped
// text. The one-line case gets its ellipsis from QFontMetricsF instead.
const QString ellipsis = QStringLiteral("…");

// Keeps a cut from splitting a surrogate pair: the position moved back by one when it
// falls between the two halves.
qsizetype safeCut(const QString& text, qsizetype at)
{
    // A low surrogate at the cut is the second half of a pair, so the cut moves before its high
    // half. Position 0 and the end of the text never split anything.
    if (at > 0 && at < text.size() && text[at].isLowSurrogate())
        return at - 1;
    return at;
}

} // namespace

ElidedText::ElidedText(
    const QString& text, const QFont& font, const QColor& color, int maxLines, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_font(font)
    , m_color(color)
    , m_maxLines(std::max(1, maxLines))
    , m_mode(mode)
{
    setFont(font);
    // Only a multi-line text grows in height with its width. A one-line text stays one line high.
    QSizePolicy policy(QSizePolicy::Preferred, m_maxLines > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(m_maxLines > 1);
    setSizePolicy(policy);
}

void ElidedText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The text's width feeds sizeHint and, for several lines, heightForWidth, so the layout has to
    // ask again.
    updateGeometry();
    update();
}

void ElidedText::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void ElidedText::setTextFont(const QFont& font)
{
    m_font = font;
    setFont(font);
    updateGeometry();
    update();
}

void ElidedText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

QStringList ElidedText::wrap(const QString& text, int width) const
{
    QStringList lines;
    QTextLayout layout(text, m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Each line gets the whole width. Line positions are never set because only the text of
        // each line is used.
        line.setLineWidth(width);
        // Spaces left at a break are trimmed, so a centred line is not shifted by them.
        lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    // An empty text creates no line, yet the widget still shows and measures one.
    if (lines.isEmpty())
        lines.push_back(QString());
    return lines;
}

QStringList ElidedText::linesAt(int width) const
{
    // With no width to fit into, as before the first layout, the text comes back whole as one
    // line.
    if (width <= 0)
        return { m_text };
    if (m_maxLines == 1)
        return { QFontMetricsF(m_font).elidedText(m_text, m_mode, width) };
    QStringList lines = wrap(m_text, width);
    if (lines.size() <= m_maxLines)
        return lines;
    // The longest cut form that still fits: the number of characters kept only makes the
    // text longer, so a binary search finds it.
    auto candidate = [&](qsizetype kept) {
        if (m_mode == Qt::ElideMiddle) {
            // The head takes the larger half when kept is odd. Kept 5 of "abcdefghij" gives a head
            // of 3 and a tail of 2: "abc…ij".
            qsizetype head = safeCut(m_text, (kept + 1) / 2);
            qsizetype tail = kept - head;
            return m_text.left(head) + ellipsis + m_text.right(tail);
        }
        return m_text.left(safeCut(m_text, kept)) + ellipsis;
    };
    // Low 0 keeps only the ellipsis, which is the result when no longer form fits. High leaves out
    // at least one character, because the whole text already failed.
    qsizetype low = 0;
    qsizetype high = m_text.size() - 1;
    while (low < high) {
        // Rounding up keeps the loop moving when high is low + 1. With low 4 and high 5, mid is 5,
        // and either branch ends the loop.
        qsizetype mid = (low + high + 1) / 2;
        if (wrap(candidate(mid), width).size() <= m_maxLines)
            low = mid;
        else
            high = mid - 1;
    }
    return wrap(candidate(low), width);
}

QSize ElidedText::sizeHint() const
{
    QFontMetricsF metrics(m_font);
    const QMargins margins = contentsMargins();
    // The width is the text on one line, rounded up, plus one pixel and the margins. The height is
    // one line.
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text))) + 1 + margins.left() + margins.right(),
        static_cast<int>(std::ceil(metrics.height())) + margins.top() + margins.bottom());
}

QSize ElidedText::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    // However long the text, a layout may shrink the widget to 24 pixels plus margins, where
    // linesAt elides it.
    return QSize(24 + margins.left() + margins.right(),
        static_cast<int>(std::ceil(QFontMetricsF(m_font).height())) + margins.top() + margins.bottom());
}

int ElidedText::heightForWidth(int width) const
{
    // A layout that aligns the text gives it no more than its one-line width.
    const QMargins margins = contentsMargins();
    width = std::min({ width, maximumWidth(), sizeHint().width() }) - margins.left() - margins.right();
    QFontMetricsF metrics(m_font);
    auto lines = linesAt(width).size();
    // The first line takes the font's height and each further line the line spacing, as paintEvent
    // places them. Three lines of height 16 and spacing 18 give 16 + 2·18 = 52, plus margins.
    return static_cast<int>(std::ceil(metrics.height() + (lines - 1) * metrics.lineSpacing())) + margins.top()
        + margins.bottom();
}

void ElidedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setFont(m_font);
    painter.setPen(m_color);
    QFontMetricsF metrics(m_font);
    const QRect area = contentsRect();
    qreal y = area.top();
    // The lines are worked out anew at each paint from the current contents width, so a resize
    // re-elides with no stored state.
    for (const auto& line : linesAt(area.width())) {
        qreal x = area.left();
        // Only horizontal centring is honoured. Any other alignment draws from the left edge.
        if (m_alignment & Qt::AlignHCenter)
            x += (area.width() - metrics.horizontalAdvance(line)) / 2;
        // drawText takes a baseline, so adding the ascent puts the line's top at y.
        painter.drawText(QPointF(x, y + metrics.ascent()), line);
        y += metrics.lineSpacing();
    }
}

} // namespace havrel::settings

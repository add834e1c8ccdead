// A text of at most a given number of lines that is cut with an ellipsis where it does
// not fit: the subtitles and paths of the settings rows.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace havrel::settings {

class ElidedText : public QWidget {
    Q_OBJECT

public:
    // maxLines 1 keeps the text on one line; more wraps it at word boundaries (or
    // anywhere in a word too long for a line) onto at most that many lines.
    ElidedText(const QString& text, const QFont& font, const QColor& color, int maxLines = 1,
        Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    void setColor(const QColor& color);
    void setTextFont(const QFont& font);
    // Left (the default) or centred lines.
    void setAlignment(Qt::Alignment alignment);

    // The lines drawn at this width: the whole text when it fits in maxLines, else the
    // text with its middle (or end) replaced by "…" so that it fits.
    QStringList linesAt(int width) const;
    // The lines drawn at the current width (inside the contents margins), joined with "\n".
    QString displayedText() const { return linesAt(contentsRect().width()).join(u'\n'); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_maxLines > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList wrap(const QString& text, int width) const;

    QString m_text;
    QFont m_font;
    QColor m_color;
    int m_maxLines;
    Qt::TextElideMode m_mode;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

} // namespace havrel::settings

// The blocks every tab is made of: the scrolling pane with its hero, the small tinted
// icon, and the grouped card of rows with its header, footer and dividers.
#pragma once

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

#include "core/settings_model.h"

namespace havrel::settings {

class ElidedText;

// A label in one of the window's text styles; wrapping when asked.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
QLabel* makeWrappingLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

// A 22 x 22 rounded square (corner radius 6) filled with the tint's gradient, with the
// symbol at 11 points, semibold, in white.
class SidebarIcon : public QWidget {
    Q_OBJECT

public:
    SidebarIcon(const QString& symbol, const QColor& tint, QWidget* parent = nullptr);
    void setIcon(const QString& symbol, const QColor& tint);
    const QString& symbol() const { return m_symbol; }
    const QColor& tint() const { return m_tint; }

    static constexpr int side = 22;
    // The icon drawn into a pixmap (the tab list's icons).
    static QPixmap pixmap(const QString& symbol, const QColor& tint, qreal devicePixelRatio);
    static void paint(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QColor m_tint;
};

// The head of a tab: the section's symbol on a tinted circle, its title and its subtitle.
class DetailHero : public QWidget {
    Q_OBJECT

public:
    explicit DetailHero(SettingsSection section, QWidget* parent = nullptr);
    // The subtitle naming these keys as the ones that open the Planning tab.
    void showPlanKeys(const QString& keys);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SettingsSection m_section;
    ElidedText* m_subtitle = nullptr;
};

// A tab's content: a vertical scroll view with the section's hero above the tab's view.
class SectionPane : public QScrollArea {
    Q_OBJECT

public:
    SectionPane(SettingsSection section, QWidget* content, QWidget* parent = nullptr);
    SettingsSection section() const { return m_section; }
    DetailHero* hero() const { return m_hero; }

private:
    SettingsSection m_section;
    DetailHero* m_hero = nullptr;
};

// A column of an optional upper-cased header, a card of rows and an optional footer that
// wraps onto as many lines as it needs (a long path breaks where it must).
class SettingsGroup : public QWidget {
    Q_OBJECT

public:
    SettingsGroup(
        const std::optional<QString>& header, const std::optional<QString>& footer, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    // The thin separator the groups put between consecutive rows.
    void addDivider();
    // Removes every row and divider (they are deleted once control returns to the loop).
    void clearRows();
    void setFooter(const std::optional<QString>& footer);

    QLabel* header() const { return m_header; }
    ElidedText* footer() const { return m_footer; }
    QWidget* card() const { return m_card; }

private:
    QLabel* m_header = nullptr;
    ElidedText* m_footer = nullptr;
    QWidget* m_card = nullptr;
    QVBoxLayout* m_rows = nullptr;
};

// One row of a card: icon, title, an optional subtitle of at most two lines cut in its
// middle, a flexible space and the control at its right end. For a screen reader the
// control is named after the row: the title is its accessible name (a button with a text of
// its own: that text, then the title) and the subtitle its description.
class SettingsRow : public QWidget {
    Q_OBJECT

public:
    SettingsRow(const QString& icon, const QColor& tint, const QString& title, const std::optional<QString>& subtitle,
        QWidget* accessory, QWidget* parent = nullptr);

    void setSubtitle(const std::optional<QString>& subtitle);
    // The control at the right end, when the row was made without one. A container of
    // several controls names them itself.
    void setAccessory(QWidget* accessory);
    QLabel* title() const { return m_title; }
    ElidedText* subtitle() const { return m_subtitle; }

private:
    void describeControls();

    QHBoxLayout* m_layout;
    QLabel* m_title;
    ElidedText* m_subtitle;
    QWidget* m_control = nullptr; // the accessory when it is one control
};

// The accessible name a control of a row gets: the row's title, after the control's own
// text when it has one ("Clear…" in the row "Sessions": "Clear Sessions").
QString rowControlName(const QString& ownText, const QString& rowTitle);

// A separator line inset 50 from the leading edge, under the rows' titles.
class SettingsRowDivider : public QWidget {
    Q_OBJECT

public:
    explicit SettingsRowDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The row layouts the tabs build their own rows with: horizontal, items centred
// vertically, the given spacing and insets.
QHBoxLayout* rowLayout(QWidget* row, int spacing, int horizontalInset, int verticalInset);

} // namespace havrel::settings

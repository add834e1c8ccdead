// The controls of the rows: switches, pop-up pickers, buttons and borderless symbol
// buttons, in the window's small control size.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QToolButton>

namespace havrel::settings {

// An on/off switch, drawn small. Flipping it emits clicked(bool) with the new state.
class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return { 32, 18 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A system symbol drawn into an icon of side x side.
QIcon symbolIcon(const QString& symbol, qreal pixelSize, QFont::Weight weight, const QColor& color, int side);

// A pop-up picker listing the labels in order, at most 200 wide.
QComboBox* makePicker(const QStringList& labels, QWidget* parent = nullptr);

// A push button of the small control size; of the large one for the tab's main action.
QPushButton* smallButton(const QString& title, QWidget* parent = nullptr);
QPushButton* largeButton(const QString& title, QWidget* parent = nullptr);
// A button drawn as a link, in the accent colour.
QPushButton* linkButton(const QString& title, QWidget* parent = nullptr);

// A borderless button showing a system symbol in the secondary colour, in a square of
// `side` (an action menu when given one). Its tooltip is also its accessible name.
class SymbolButton : public QToolButton {
    Q_OBJECT

public:
    SymbolButton(const QString& symbol, qreal pixelSize, QFont::Weight weight, const QString& toolTip, int side,
        QWidget* parent = nullptr);
    const QString& symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_pixelSize;
    QFont::Weight m_weight;
};

} // namespace havrel::settings

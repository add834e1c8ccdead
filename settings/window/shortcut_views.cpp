// The recorder button and the shortcut rows.
#include "window/shortcut_views.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "window/controls.h"
#include "window/elided_text.h"
#include "window/theme.h"

namespace havrel::settings {

namespace {

// sizeHint also measures this label, so the button keeps its width when it switches into
// recording.
const QString recordingLabel = QStringLiteral("Press shortcut…");

// The switch covers the three actions. The final return is reached only for a value outside the
// enum and falls back to pink.
theme::Tint actionTint(ShortcutAction action)
{
    switch (action) {
    case ShortcutAction::focusLast:
        return theme::Tint::pink;
    case ShortcutAction::focusPrevious:
        return theme::Tint::teal;
    case ShortcutAction::openPlan:
        return theme::Tint::purple;
    }
    return theme::Tint::pink;
}

QFont recorderFont()
{
    return theme::monoFont(12, QFont::DemiBold);
}

} // namespace

ShortcutRecorder::ShortcutRecorder(KeyCombo combo, OnRecord onRecord, QWidget* parent)
    : QAbstractButton(parent)
    , m_combo(combo)
    , m_onRecord(std::move(onRecord))
{
    // StrongFocus lets the button take focus by click or Tab. The recorder needs this, because
    // losing focus is one of the ways recording stops.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { toggle(); });
}

ShortcutRecorder::~ShortcutRecorder()
{
    // The filter is still installed only if the button is destroyed mid-recording. qApp is checked
    // because the application object may already be gone.
    if (m_monitoring && qApp)
        qApp->removeEventFilter(this);
}

void ShortcutRecorder::setCombo(KeyCombo combo)
{
    // An unchanged combination skips the relayout and repaint. This matters because every
    // shortcutsChanged signal calls this for every row.
    if (combo == m_combo)
        return;
    m_combo = combo;
    updateGeometry();
    labelChanged();
}

QString ShortcutRecorder::label() const
{
    return recording() ? recordingLabel : m_combo.display();
}

void ShortcutRecorder::setAccessibleHint(const QString& hint)
{
    m_hint = hint;
    labelChanged();
}

void ShortcutRecorder::labelChanged()
{
    setAccessibleDescription(m_hint.isEmpty() ? label() : label() + QStringLiteral(", ") + m_hint);
    update();
}

QSize ShortcutRecorder::sizeHint() const
{
    // Width is the wider of the recording label and the combination plus 24 of padding, at least
    // 96. A 60px label gives max(96, 84) = 96; a 100px one gives 124. Height is text height plus
    // 12.
    QFontMetricsF metrics(recorderFont());
    const qreal text
        = std::max(metrics.horizontalAdvance(recordingLabel), metrics.horizontalAdvance(m_combo.display()));
    return QSize(
        std::max(96, static_cast<int>(std::ceil(text)) + 24), static_cast<int>(std::ceil(metrics.height())) + 12);
}

void ShortcutRecorder::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    QColor fill = theme::accent();
    // Accent fill while recording; otherwise the quaternary fill at 55% of its own alpha.
    if (!recording()) {
        fill = theme::quaternaryFill();
        fill.setAlphaF(fill.alphaF() * 0.55f);
    }
    painter.fillPath(shape, fill);
    painter.setFont(recorderFont());
    painter.setPen(recording() ? QColor(Qt::white) : theme::primaryText());
    painter.drawText(QRectF(rect()), Qt::AlignCenter, label());
}

void ShortcutRecorder::toggle()
{
    // The state decides: if it is recording after the press, monitoring starts, otherwise it
    // stops.
    m_state.press();
    if (m_state.recording())
        startRecording();
    else
        stopRecording();
}

void ShortcutRecorder::startRecording()
{
    // The flag keeps the application filter from being installed twice.
    if (!m_monitoring) {
        qApp->installEventFilter(this);
        m_monitoring = true;
    }
    labelChanged();
}

void ShortcutRecorder::stopRecording()
{
    // Called on every focus loss and hide, recording or not, so the state is always told to stop
    // and the filter is removed only if installed.
    m_state.stop();
    if (m_monitoring) {
        if (qApp)
            qApp->removeEventFilter(this);
        m_monitoring = false;
    }
    labelChanged();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event)
{
    stopRecording();
    QAbstractButton::focusOutEvent(event);
}

void ShortcutRecorder::hideEvent(QHideEvent* event)
{
    stopRecording();
    QAbstractButton::hideEvent(event);
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event)
{
    // While not recording, events pass through untouched.
    if (!m_monitoring)
        return QAbstractButton::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Taken as the key's own, so no shortcut of the window (close, quit) fires; the
        // key press that follows is judged below.
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return QAbstractButton::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Keys are judged by native scan code and modifiers, not by Qt's key code.
    auto result = m_state.keyPressed(key->nativeScanCode(), key->modifiers());
    switch (result.outcome) {
    case ShortcutRecorderState::Outcome::Ignored:
        break;
    case ShortcutRecorderState::Outcome::Cancelled:
        stopRecording();
        break;
    case ShortcutRecorderState::Outcome::Recorded:
        stopRecording();
        // stopRecording runs first, so the label is reset before the model is told. The new
        // combination reaches this button back through shortcutsChanged and setCombo.
        if (m_onRecord && result.combo)
            m_onRecord(*result.combo);
        break;
    }
    // Every key press while monitoring is consumed, even an ignored one, so no other widget sees
    // it.
    return true;
}

ShortcutSettingsRow::ShortcutSettingsRow(ShortcutAction action, SettingsModel& model, QWidget* parent)
    : SettingsRow(shortcutSymbol(action), theme::color(actionTint(action)), shortcutTitle(action),
        QStringLiteral("Default ") + Shortcuts::defaultBinding(action).display(), nullptr, parent)
{
    setObjectName(QStringLiteral("shortcut-") + rawValue(action));
    auto* accessory = new QWidget;
    auto* layout = rowLayout(accessory, 8, 0, 0);
    // The callback holds the model by reference, so the model must outlive this row.
    m_recorder = new ShortcutRecorder(
        model.shortcuts().binding(action), [&model, action](KeyCombo combo) { model.rebindShortcut(action, combo); },
        accessory);
    layout->addWidget(m_recorder, 0, Qt::AlignVCenter);
    m_reset = new SymbolButton(QStringLiteral("arrow.counterclockwise"), 13, QFont::Normal,
        QStringLiteral("Reset to default (") + Shortcuts::defaultBinding(action).display() + QStringLiteral(")"), 22,
        accessory);
    layout->addWidget(m_reset, 0, Qt::AlignVCenter);
    m_recorder->setAccessibleName(shortcutTitle(action));
    // The hint is the row's subtitle, "Default " and the default's label.
    m_recorder->setAccessibleHint(subtitle()->text());
    m_reset->setAccessibleDescription(shortcutTitle(action));
    connect(m_reset, &QToolButton::clicked, this, [&model, action] { model.resetShortcut(action); });
    // Using the recorder as the context object disconnects this when the recorder is destroyed.
    // Resets and rebinds of any action refresh every row, and setCombo drops unchanged values.
    connect(&model, &SettingsModel::shortcutsChanged, m_recorder,
        [recorder = m_recorder, &model, action] { recorder->setCombo(model.shortcuts().binding(action)); });
    setAccessory(accessory);
}

} // namespace havrel::settings

// The shortcut rows of the General tab: the recorder button that records a new key
// combination, and the row that holds it with the action's reset button.
#pragma once

#include <QAbstractButton>
#include <functional>

#include "core/settings_model.h"
#include "core/shortcut_recorder.h"
#include "window/blocks.h"

namespace havrel::settings {

class SymbolButton;

// A button showing a combination. Pressed, it records: until it stops, every key press
// of the application is swallowed and judged by the recorder's rules (Escape cancels; a
// key with command, option or control records it and calls onRecord). It also stops,
// recording nothing, when it loses the keyboard focus or is hidden (its tab left, its
// window closed), so it never goes on swallowing keys unseen.
class ShortcutRecorder : public QAbstractButton {
    Q_OBJECT

public:
    using OnRecord = std::function<void(KeyCombo)>;

    ShortcutRecorder(KeyCombo combo, OnRecord onRecord, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    void setCombo(KeyCombo combo);
    KeyCombo combo() const { return m_combo; }
    bool recording() const { return m_state.recording(); }
    // "Press shortcut…" while recording, else the combination's label.
    QString label() const;
    // For a screen reader the button is named after its row; its description is the label
    // it shows, then `hint` (the row's subtitle).
    void setAccessibleHint(const QString& hint);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void toggle();
    void startRecording();
    void stopRecording();
    void labelChanged();

    ShortcutRecorderState m_state;
    KeyCombo m_combo;
    OnRecord m_onRecord;
    QString m_hint;
    bool m_monitoring = false;
};

// The row of one action: its icon on its tint, its title, "Default " and the default's
// label, then the recorder (rebinding through the model) and the reset button.
class ShortcutSettingsRow : public SettingsRow {
    Q_OBJECT

public:
    ShortcutSettingsRow(ShortcutAction action, SettingsModel& model, QWidget* parent = nullptr);

    ShortcutRecorder* recorder() const { return m_recorder; }
    SymbolButton* resetButton() const { return m_reset; }

private:
    ShortcutRecorder* m_recorder = nullptr;
    SymbolButton* m_reset = nullptr;
};

} // namespace havrel::settings

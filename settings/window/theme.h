// The settings window's dark appearance in one place: the system colours, the text faces,
// the icons' symbols, and what each section shows in its tab label and hero.
#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QString>
#include <optional>

#include "core/settings_model.h"

class QApplication;
class QPainter;
class QRectF;

namespace havrel::settings::theme {

// The dark variants of the platform's named system colours.
enum class Tint { gray, green, blue, orange, indigo, teal, pink, purple, red };
QColor color(Tint tint);

QColor windowBackground(); // black
QColor sidebarBackground();
QColor cardFill(); // the secondary background of a group's card
QColor separator();
QColor primaryText();
QColor secondaryText();
QColor accent(); // the control accent: system blue
QColor quaternaryFill();

// The section's tint, its symbol and the subtitle under its hero. `planKeys` is the label of
// the keys bound to open the Planning tab, which the Browser Patterns hero names.
Tint sectionTint(SettingsSection section);
QString sectionSymbol(SettingsSection section);
QString heroSubtitle(SettingsSection section, const QString& planKeys);

// The faces text is drawn in: the system UI face, the system monospaced face (the
// "monospaced design" of the system font) and the face of the symbols.
struct Families {
    QString ui;
    QString mono;
    QString symbols;
};
// What fontconfig names "system-ui" and "monospace", and Symbola for the symbols.
Families systemFamilies();
// The families in use: systemFamilies() until setFamilies is called (tests fix them).
const Families& families();
void setFamilies(Families families);

// Sizes are in pixels, the window's points.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);
QFont monoFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// A system symbol name ("folder.fill") as the character that stands in for it; none for
// a name the window does not use.
struct SymbolGlyph {
    enum class Face { symbols, ui, mono };
    QString text;
    Face face = Face::symbols;
};
std::optional<SymbolGlyph> symbolGlyph(const QString& name);
// Draws the symbol centred in the rectangle; an unknown name draws nothing.
void drawSymbol(QPainter& painter, const QRectF& rect, const QString& name, qreal pixelSize, QFont::Weight weight,
    const QColor& color);

// The gradient of a tint over a rectangle: a little lighter at the top.
QLinearGradient tintGradient(const QColor& tint, const QRectF& rect);

// Fusion with a dark palette whatever the desktop's scheme, the controls' style sheet and
// the default font.
void applyAppearance(QApplication& app);

} // namespace havrel::settings::theme

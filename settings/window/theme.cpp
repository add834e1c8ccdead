// Colours, faces, symbols and the application's dark appearance.
#include "window/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <array>
#include <utility>

#include <fontconfig/fontconfig.h>

namespace havrel::settings::theme {

namespace {

// The family fontconfig matches for a name such as "system-ui"; empty when none.
QString fontconfigFamily(const char* name)
{
    // Starts empty so that every early return below yields an empty name, which systemFamilies()
    // replaces with a generic fallback.
    QString family;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name));
    if (!pattern)
        return family;
    // The configuration and default substitutions must both run before FcFontMatch. Without them
    // an alias such as "system-ui" or "monospace" would not be resolved to a concrete family. A
    // null configuration means the current one.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFontMatch returns a new pattern that the caller owns. `value` points into that pattern, so
    // it is copied into the QString before the pattern is destroyed.
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8* value = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch && value)
            family = QString::fromUtf8(reinterpret_cast<const char*>(value));
        FcPatternDestroy(match);
    }
    // Reached on every path once parsing succeeded, so the parsed pattern is never leaked.
    FcPatternDestroy(pattern);
    return family;
}

// A single function-local slot shared by families() and setFamilies(). It stays empty until one of
// them fills it, so fontconfig is queried at most once unless setFamilies() comes first.
std::optional<Families>& familiesSlot()
{
    static std::optional<Families> slot;
    return slot;
}

// The names and texts are UTF-16 literals so QString::fromUtf16 can read them directly. `face`
// picks which family and weight drawSymbol() uses for the text.
struct SymbolEntry {
    const char16_t* name;
    const char16_t* text;
    SymbolGlyph::Face face;
};

// Every system symbol the window names, with the character drawn in its place. All but
// the two text marks are in Symbola.
constexpr SymbolEntry symbolTable[] = {
    { u"gearshape.fill", u"\u2699", SymbolGlyph::Face::symbols },
    { u"checklist", u"\u2611", SymbolGlyph::Face::symbols },
    { u"globe", u"\U0001F310", SymbolGlyph::Face::symbols },
    { u"internaldrive.fill", u"\U0001F5B4", SymbolGlyph::Face::symbols },
    { u"info", u"\u2139", SymbolGlyph::Face::symbols },
    { u"power", u"\u23FB", SymbolGlyph::Face::symbols },
    { u"textformat", u"Aa", SymbolGlyph::Face::ui },
    { u"terminal.fill", u">_", SymbolGlyph::Face::mono },
    { u"video.fill", u"\U0001F3A5", SymbolGlyph::Face::symbols },
    { u"arrow.down.app.fill", u"\u2B07", SymbolGlyph::Face::symbols },
    { u"arrow.down.circle.fill", u"\u2B07", SymbolGlyph::Face::symbols },
    { u"arrow.up.circle.fill", u"\u2B06", SymbolGlyph::Face::symbols },
    { u"list.bullet.rectangle.fill", u"\u2630", SymbolGlyph::Face::symbols },
    { u"arrow.counterclockwise", u"\u21BA", SymbolGlyph::Face::symbols },
    { u"arrow.clockwise", u"\u21BB", SymbolGlyph::Face::symbols },
    { u"folder.fill", u"\U0001F4C1", SymbolGlyph::Face::symbols },
    { u"folder.badge.questionmark", u"?", SymbolGlyph::Face::ui },
    { u"questionmark.folder", u"?", SymbolGlyph::Face::ui },
    { u"doc.badge.ellipsis", u"\U0001F4C4", SymbolGlyph::Face::symbols },
    { u"arrow.up.forward.app", u"\u2197", SymbolGlyph::Face::symbols },
    { u"ellipsis.circle", u"\u22EF", SymbolGlyph::Face::symbols },
    { u"bubble.left.and.bubble.right.fill", u"\U0001F4AC", SymbolGlyph::Face::symbols },
    { u"tray", u"\U0001F4E5", SymbolGlyph::Face::symbols },
    { u"rectangle.stack.fill", u"\U0001F5C2", SymbolGlyph::Face::symbols },
    { u"link.badge.plus", u"\U0001F517", SymbolGlyph::Face::symbols },
    { u"accessibility", u"\u267F", SymbolGlyph::Face::symbols },
    { u"bell.badge.fill", u"\U0001F514", SymbolGlyph::Face::symbols },
    { u"doc.on.doc", u"\u29C9", SymbolGlyph::Face::symbols },
};

// Alpha is a fraction from 0 to 1, not 0 to 255. For example, separator() passes 0.12, a mostly
// transparent white.
QColor rgba(int r, int g, int b, qreal alpha = 1.0)
{
    QColor c(r, g, b);
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Applied to the whole application by applyAppearance(). Inside the sheet, rgba() takes alpha as 0
// to 255, unlike the helper above. The [size="large"] and [link="true"] selectors match properties
// that widgets set on their buttons.
const QString styleSheet = QStringLiteral(R"(
QToolTip { color: #ffffff; background: #2c2c2e; border: 1px solid rgba(255, 255, 255, 40); padding: 2px; }
QPushButton { color: rgba(255, 255, 255, 225); background: rgba(255, 255, 255, 38); border: none;
  border-radius: 5px; padding: 2px 9px; }
QPushButton:hover { background: rgba(255, 255, 255, 50); }
QPushButton:pressed { background: rgba(255, 255, 255, 70); }
QPushButton:default { background: #0a84ff; color: #ffffff; }
QPushButton:disabled { color: rgba(255, 255, 255, 70); background: rgba(255, 255, 255, 18); }
QPushButton[size="large"] { padding: 5px 10px; border-radius: 6px; }
QPushButton[link="true"] { background: transparent; color: #0a84ff; padding: 0px; }
QPushButton[link="true"]:pressed { color: #409cff; }
QToolButton { background: transparent; border: none; }
QToolButton::menu-indicator { image: none; width: 0px; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(255, 255, 255, 70); border-radius: 3px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QMenu { background: #2c2c2e; color: rgba(255, 255, 255, 225); border: 1px solid rgba(255, 255, 255, 30); padding: 4px; }
QMenu::item { padding: 4px 20px 4px 12px; border-radius: 4px; }
QMenu::item:selected { background: #0a84ff; color: #ffffff; }
QMenu::separator { height: 1px; background: rgba(255, 255, 255, 30); margin: 4px 6px; }
QMenuBar { background: #161617; color: rgba(255, 255, 255, 225); }
QMenuBar::item { padding: 3px 9px; background: transparent; }
QMenuBar::item:selected { background: rgba(255, 255, 255, 30); border-radius: 4px; }
)");

} // namespace

// Each Tint has a case. The trailing gray return is reached only for a value outside the
// enumerators.
QColor color(Tint tint)
{
    switch (tint) {
    case Tint::gray:
        return QColor(0x98, 0x98, 0x9d);
    case Tint::green:
        return QColor(0x30, 0xd1, 0x58);
    case Tint::blue:
        return QColor(0x0a, 0x84, 0xff);
    case Tint::orange:
        return QColor(0xff, 0x9f, 0x0a);
    case Tint::indigo:
        return QColor(0x5e, 0x5c, 0xe6);
    case Tint::teal:
        return QColor(0x40, 0xc8, 0xe0);
    case Tint::pink:
        return QColor(0xff, 0x37, 0x5f);
    case Tint::purple:
        return QColor(0xbf, 0x5a, 0xf2);
    case Tint::red:
        return QColor(0xff, 0x45, 0x3a);
    }
    return QColor(0x98, 0x98, 0x9d);
}

QColor windowBackground()
{
    return QColor(0, 0, 0);
}
QColor sidebarBackground()
{
    return QColor(0x16, 0x16, 0x17);
}
QColor cardFill()
{
    return QColor(0x1c, 0x1c, 0x1e);
}
QColor separator()
{
    return rgba(255, 255, 255, 0.12);
}
QColor primaryText()
{
    return rgba(255, 255, 255, 0.88);
}
QColor secondaryText()
{
    return rgba(235, 235, 245, 0.58);
}
// Goes through Tint::blue, whose value #0a84ff is also written literally in the style sheet.
// Changing one without the other would give the palette and the buttons different blues.
QColor accent()
{
    return color(Tint::blue);
}
QColor quaternaryFill()
{
    return rgba(255, 255, 255, 0.16);
}

// Out-of-range section values fall back to gray, like color().
Tint sectionTint(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general:
        return Tint::gray;
    case SettingsSection::planning:
        return Tint::green;
    case SettingsSection::browser:
        return Tint::blue;
    case SettingsSection::data:
        return Tint::orange;
    case SettingsSection::about:
        return Tint::indigo;
    }
    return Tint::gray;
}

// Each name returned must be a key of symbolTable, or drawSymbol() draws nothing. All five are
// present.
QString sectionSymbol(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general:
        return QStringLiteral("gearshape.fill");
    case SettingsSection::planning:
        return QStringLiteral("checklist");
    case SettingsSection::browser:
        return QStringLiteral("globe");
    case SettingsSection::data:
        return QStringLiteral("internaldrive.fill");
    case SettingsSection::about:
        return QStringLiteral("info");
    }
    return {};
}

// Only the browser text uses `planKeys`, spliced mid-sentence. With "Ctrl+P" it reads "...that own
// them so Ctrl+P opens the right page." An out-of-range section gives an empty string.
QString heroSubtitle(SettingsSection section, const QString& planKeys)
{
    switch (section) {
    case SettingsSection::general:
        return QStringLiteral("Configure how the agent launches and the global shortcuts it listens for.");
    case SettingsSection::planning:
        return QStringLiteral("Point the agent at the folder where your planning work lives.");
    case SettingsSection::browser:
        return QStringLiteral("Match browser tabs to the project that owns them so ") + planKeys
            + QStringLiteral(" opens the right page.");
    case SettingsSection::data:
        return QStringLiteral("Clear persisted sessions and browser patterns, or remove the Claude/Codex hooks Havrel "
                              "installed. These actions cannot be undone.");
    case SettingsSection::about:
        return QStringLiteral("Build information and the paths the agent reads and writes.");
    }
    return {};
}

// Only the UI and monospace faces are looked up through fontconfig. The symbol face is always the
// fixed name Symbola, and each empty lookup is replaced by a generic family name.
Families systemFamilies()
{
    Families families { fontconfigFamily("system-ui"), fontconfigFamily("monospace"), QStringLiteral("Symbola") };
    if (families.ui.isEmpty())
        families.ui = QStringLiteral("Sans Serif");
    if (families.mono.isEmpty())
        families.mono = QStringLiteral("Monospace");
    return families;
}

// The first call without an earlier setFamilies() queries fontconfig. Later calls return the
// cached value. Because setFamilies() assigns into the same slot, references returned earlier see
// the new families.
const Families& families()
{
    auto& slot = familiesSlot();
    if (!slot)
        slot = systemFamilies();
    return *slot;
}

// Calling this before any families() call skips the fontconfig query entirely.
void setFamilies(Families families)
{
    familiesSlot() = std::move(families);
}

// The size is rounded to whole pixels (12.6 becomes 13) and set in pixels, so it does not go
// through point-to-DPI conversion.
QFont font(qreal pixelSize, QFont::Weight weight)
{
    QFont f(families().ui);
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(weight);
    return f;
}

// The Monospace style hint lets Qt substitute some fixed-pitch face when the named family is not
// installed.
QFont monoFont(qreal pixelSize, QFont::Weight weight)
{
    QFont f(families().mono);
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(weight);
    return f;
}

// A linear scan that converts each table name before comparing. The first match wins. Two names
// may map to the same text.
std::optional<SymbolGlyph> symbolGlyph(const QString& name)
{
    for (const auto& entry : symbolTable) {
        if (name == QString::fromUtf16(entry.name))
            return SymbolGlyph { QString::fromUtf16(entry.text), entry.face };
    }
    return std::nullopt;
}

void drawSymbol(QPainter& painter, const QRectF& rect, const QString& name, qreal pixelSize, QFont::Weight weight,
    const QColor& color)
{
    auto glyph = symbolGlyph(name);
    if (!glyph)
        return;
    // Only the symbols face honours the caller's weight. The UI and mono faces are always bold.
    // The mono face is also drawn at 90% of the size, so 20 px becomes 18 px.
    QFont f;
    switch (glyph->face) {
    case SymbolGlyph::Face::symbols:
        f = QFont(families().symbols);
        f.setPixelSize(qRound(pixelSize));
        f.setWeight(weight);
        break;
    case SymbolGlyph::Face::ui:
        f = font(pixelSize, QFont::Bold);
        break;
    case SymbolGlyph::Face::mono:
        f = monoFont(pixelSize * 0.9, QFont::Bold);
        break;
    }
    // The save and restore pair leaves the caller's font and pen as they were.
    painter.save();
    painter.setFont(f);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, glyph->text);
    painter.restore();
}

// Runs vertically from the top edge to the bottom edge, so the horizontal position is irrelevant.
// The top is 18% lighter (lighter(118)) and the bottom is the tint itself.
QLinearGradient tintGradient(const QColor& tint, const QRectF& rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, tint.lighter(118));
    gradient.setColorAt(1, tint);
    return gradient;
}

void applyAppearance(QApplication& app)
{
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    // The 17 in the type must match the number of entries. Fewer entries would leave default pairs
    // that set role 0 to an invalid colour, and more would not compile.
    const std::array<std::pair<QPalette::ColorRole, QColor>, 17> roles { {
        { QPalette::Window, windowBackground() },
        { QPalette::WindowText, primaryText() },
        { QPalette::Base, cardFill() },
        { QPalette::AlternateBase, QColor(0x24, 0x24, 0x26) },
        { QPalette::Text, primaryText() },
        { QPalette::PlaceholderText, secondaryText() },
        { QPalette::Button, QColor(0x3a, 0x3a, 0x3c) },
        { QPalette::ButtonText, primaryText() },
        { QPalette::BrightText, QColor(255, 255, 255) },
        { QPalette::Highlight, accent() },
        { QPalette::HighlightedText, QColor(255, 255, 255) },
        { QPalette::ToolTipBase, QColor(0x2c, 0x2c, 0x2e) },
        { QPalette::ToolTipText, QColor(255, 255, 255) },
        { QPalette::Link, accent() },
        { QPalette::Light, QColor(0x4a, 0x4a, 0x4c) },
        { QPalette::Mid, QColor(0x2c, 0x2c, 0x2e) },
        { QPalette::Dark, QColor(0x10, 0x10, 0x10) },
    } };
    // setColor(role, value) sets every colour group. The Disabled overrides below must therefore
    // come after this loop, or the loop would overwrite them.
    for (const auto& [role, value] : roles)
        palette.setColor(role, value);
    palette.setColor(QPalette::Disabled, QPalette::Text, rgba(255, 255, 255, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, rgba(255, 255, 255, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, rgba(255, 255, 255, 0.3));
    app.setPalette(palette);
    // The style sheet goes on after the palette, and the font is set last. font() reads
    // families(), so fontconfig is queried here if nothing filled the slot earlier.
    app.setStyleSheet(styleSheet);
    app.setFont(font(13));
}

} // namespace havrel::settings::theme

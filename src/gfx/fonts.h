// Fonts for text lines: registering the embedded JetBrains Mono faces, finding faces through
// fontconfig, and the faces that draw characters a line's own face lacks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "gfx/glyph_atlas.h"

struct FT_FaceRec_;
struct _FcConfig;
typedef struct hb_font_t hb_font_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace havrel {

// The embedded faces in registration order, with the PostScript names they are asked for by.
struct EmbeddedFont {
    std::string_view file;
    std::string_view postscript_name;
};
inline constexpr std::array<EmbeddedFont, 4> embedded_fonts { {
    { "JetBrainsMono-Regular.ttf", "JetBrainsMono-Regular" },
    { "JetBrainsMono-Medium.ttf", "JetBrainsMono-Medium" },
    { "JetBrainsMono-SemiBold.ttf", "JetBrainsMono-SemiBold" },
    { "JetBrainsMono-Bold.ttf", "JetBrainsMono-Bold" },
} };

// The JetBrains Mono face a weight asks for: "JetBrainsMono-Regular", "-Medium", "-SemiBold".
std::string_view jetbrains_mono_postscript_name(FontWeight weight);

// Where the faces are for an executable: "fonts" beside it (where the bundle install puts
// them beside the installed copies in ~/.claude/bin), else the bundle's
// Contents/Resources/fonts beside Contents/MacOS; the first that holds the regular face,
// the bundle's when neither does.
std::filesystem::path embedded_font_dir(const std::filesystem::path& executable);

// Adds the four faces in `dir` to the process's fontconfig configuration as application
// fonts, once per process (later calls do nothing). A file that cannot be added is skipped
// silently; lines then fall back to the system UI font.
void register_embedded_fonts(const std::filesystem::path& dir);

// One loaded face: FreeType for outlines, HarfBuzz for shaping, cairo for drawing. Metrics in
// font units, unrounded.
class FontFace {
public:
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    const std::string& file() const { return m_file; }
    const std::string& postscript_name() const { return m_postscript_name; }
    int units_per_em() const { return m_units_per_em; }
    int ascender() const { return m_ascender; } // above the baseline, positive
    int descender() const { return m_descender; } // below the baseline, negative as stored
    // Colour faces (emoji) cannot give outlines and are drawn as glyph images; some have
    // bitmaps alone, which cairo scales to the line's size.
    bool has_colour() const { return m_colour; }
    bool has_char(char32_t c) const;

    hb_font_t* shaper() const { return m_shaper; } // scaled to units_per_em
    cairo_font_face_t* drawing() const { return m_drawing; }

private:
    friend class FontLibrary;
    FontFace() = default;

    std::string m_file;
    std::string m_postscript_name;
    int m_units_per_em = 0;
    int m_ascender = 0;
    int m_descender = 0;
    bool m_colour = false;
    FT_FaceRec_* m_ft = nullptr;
    hb_font_t* m_shaper = nullptr;
    cairo_font_face_t* m_drawing = nullptr;
};

// The faces one set of fonts offers, with lookups cached for the process's life. Main thread
// only.
class FontLibrary {
public:
    struct Setup {
        std::vector<std::filesystem::path> files; // the only fonts the library sees
        std::string ui_family; // the family that stands for the system UI font
        std::string symbol_family; // the family tried after it for missing characters
        std::string emoji_family; // colour emoji, tried first for characters shown as emoji
    };

    // The process's fonts: fontconfig's current configuration (with the embedded faces once
    // registered), "system-ui" as the UI font, Symbola for symbols and Noto Color Emoji (Debian's
    // fonts-noto-color-emoji) for emoji where it is installed.
    static FontLibrary& process();
    // A library over exactly the given files, for pictures that must not depend on the
    // fonts installed on the machine.
    static Result<std::unique_ptr<FontLibrary>> create_isolated(const Setup& setup);
    ~FontLibrary();
    FontLibrary(const FontLibrary&) = delete;
    FontLibrary& operator=(const FontLibrary&) = delete;

    // The face whose PostScript name equals `name`, ASCII case ignored; application fonts
    // before system ones. None when no face has that name.
    const FontFace* face_named(std::string_view name);
    // The UI family at the weight: Regular as is, Medium and SemiBold as the closest heavier
    // face the family has, or the regular one when none can be had. None when no face exists.
    const FontFace* system_ui_font(FontWeight weight);
    // The face that draws `c` when a line's own face lacks it: the UI font at the weight, the
    // symbol family, then any face fontconfig offers for it. None when no face has it.
    const FontFace* fallback_face(char32_t c, FontWeight weight);
    // The colour emoji face when the library has one and it draws `c`; none otherwise (lines
    // then draw the character with a monochrome face).
    const FontFace* emoji_face(char32_t c);

private:
    FontLibrary(_FcConfig* config, std::string ui_family, std::string symbol_family, std::string emoji_family);
    const FontFace* load(const std::string& file, int index);
    const FontFace* match_family(const std::string& family, int fc_weight, bool exact_family);

    _FcConfig* m_config;
    std::string m_ui_family;
    std::string m_symbol_family;
    std::string m_emoji_family;
    std::map<std::pair<std::string, int>, std::unique_ptr<FontFace>> m_faces;
    std::unordered_map<std::string, const FontFace*> m_named;
    std::array<std::optional<const FontFace*>, 3> m_ui;
    std::optional<const FontFace*> m_symbol;
    std::optional<const FontFace*> m_emoji;
    std::unordered_map<std::uint64_t, const FontFace*> m_fallback; // (weight << 32 | char)
};

} // namespace havrel

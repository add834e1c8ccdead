// Fonts for text lines: registering the embedded JetBrains Mono faces, finding faces through
// fontconfig, and the faces that draw characters a line's own face lacks.
#include "gfx/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <mutex>
#include <system_error>

#include <cairo-ft.h>
#include <cairo.h>
#include <hb.h>

#include "common/unicode.h"

namespace havrel {

// Maps the weight to the postscript name of an entry in embedded_fonts: Medium to the second,
// SemiBold to the third, and Regular, or any weight the switch does not list, to the first.
std::string_view jetbrains_mono_postscript_name(FontWeight weight)
{
    switch (weight) {
    case FontWeight::Medium:
        return embedded_fonts[1].postscript_name;
    case FontWeight::SemiBold:
        return embedded_fonts[2].postscript_name;
    case FontWeight::Regular:
        break;
    }
    return embedded_fonts[0].postscript_name;
}

// Checks for the first embedded font file in a "fonts" directory beside the executable, with an
// error code so a failing check does not throw. Otherwise it falls back, without checking, to
// Resources/fonts one level above the executable's directory: /x/bin/app gives /x/bin/fonts or
// /x/Resources/fonts.
std::filesystem::path embedded_font_dir(const std::filesystem::path& executable)
{
    const std::filesystem::path beside = executable.parent_path() / "fonts";
    std::error_code error;
    if (std::filesystem::is_regular_file(beside / embedded_fonts[0].file, error))
        return beside;
    return executable.parent_path().parent_path() / "Resources" / "fonts";
}

void register_embedded_fonts(const std::filesystem::path& dir)
{
    // Only the first call in the process adds files, so a later call with another dir does
    // nothing. A file fontconfig cannot add is skipped without notice.
    static std::once_flag once;
    std::call_once(once, [&] {
        FcConfig* config = FcConfigGetCurrent();
        for (const EmbeddedFont& font : embedded_fonts) {
            const std::string path = (dir / font.file).string();
            (void)FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()));
        }
    });
}

// One FreeType library for the process, never released: cairo may keep a face (and so the
// library under it) alive in its font cache past any owner of ours.
static FT_Library freetype()
{
    // Made once, on first use, as a function-local static. If init fails, the null handle is kept,
    // so every later call also returns null; load checks for that.
    static FT_Library library = [] {
        FT_Library made = nullptr;
        if (FT_Init_FreeType(&made) != 0)
            return FT_Library(nullptr);
        return made;
    }();
    return library;
}

// Only its address is used: it tags the user data that ties a FreeType reference to the lifetime
// of a cairo font face.
static const cairo_user_data_key_t ft_face_key {};

// Drops the shaper, the cairo face and this object's own FreeType reference. The reference held
// for cairo is released by the user-data destructor when cairo lets its face go.
FontFace::~FontFace()
{
    hb_font_destroy(m_shaper);
    cairo_font_face_destroy(m_drawing);
    if (m_ft)
        FT_Done_Face(m_ft);
}

bool FontFace::has_char(char32_t c) const
{
    // Glyph index 0 is the missing glyph, so any nonzero index means the face maps the character.
    return FT_Get_Char_Index(m_ft, FT_ULong(c)) != 0;
}

FontLibrary& FontLibrary::process()
{
    // Left alive at exit on purpose: cairo's caches may still refer to its faces.
    static FontLibrary* library = [] {
        FcConfig* config = FcConfigGetCurrent();
        // The extra reference is needed because the library owns its configuration and its
        // destructor destroys it.
        FcConfigReference(config);
        return new FontLibrary(config, "system-ui", "Symbola", "Noto Color Emoji");
    }();
    return *library;
}

Result<std::unique_ptr<FontLibrary>> FontLibrary::create_isolated(const Setup& setup)
{
    // A fresh configuration holds only setup.files. If any file cannot be added, the configuration
    // is destroyed and the error names that file.
    FcConfig* config = FcConfigCreate();
    if (!config)
        return make_error("fontconfig: cannot create a configuration");
    for (const std::filesystem::path& file : setup.files) {
        const std::string path = file.string();
        if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
            FcConfigDestroy(config);
            return make_error("fontconfig: cannot add " + path);
        }
    }
    return std::unique_ptr<FontLibrary>(
        new FontLibrary(config, setup.ui_family, setup.symbol_family, setup.emoji_family));
}

FontLibrary::FontLibrary(FcConfig* config, std::string ui_family, std::string symbol_family, std::string emoji_family)
    : m_config(config)
    , m_ui_family(std::move(ui_family))
    , m_symbol_family(std::move(symbol_family))
    , m_emoji_family(std::move(emoji_family))
{
}

FontLibrary::~FontLibrary()
{
    // Faces are released before the configuration this library owns is destroyed.
    m_faces.clear();
    FcConfigDestroy(m_config);
}

const FontFace* FontLibrary::load(const std::string& file, int index)
{
    // Faces are cached by file and face index. Failures are cached as well.
    auto key = std::make_pair(file, index);
    if (auto it = m_faces.find(key); it != m_faces.end())
        return it->second.get();
    // A null entry is stored before any attempt, so a file that fails at any later step is
    // remembered and not retried. Only full success overwrites it.
    m_faces[key] = nullptr;
    FT_Library library = freetype();
    if (!library)
        return nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(library, file.c_str(), index, &ft) != 0)
        return nullptr;
    // Bitmap-only faces have no outlines to scale to arbitrary sizes, except colour ones (emoji
    // strikes), whose bitmaps cairo scales; FreeType gives them no metrics, HarfBuzz does.
    const bool colour_bitmaps = !FT_IS_SCALABLE(ft) && FT_HAS_COLOR(ft) && FT_HAS_FIXED_SIZES(ft);
    // Keeps scalable faces with a nonzero units per em, and colour bitmap faces. Any other face is
    // closed and rejected.
    if (!(FT_IS_SCALABLE(ft) && ft->units_per_EM != 0) && !colour_bitmaps) {
        FT_Done_Face(ft);
        return nullptr;
    }
    std::unique_ptr<FontFace> face(new FontFace);
    face->m_file = file;
    face->m_ft = ft;
    if (const char* name = FT_Get_Postscript_Name(ft))
        face->m_postscript_name = name;
    face->m_units_per_em = ft->units_per_EM;
    face->m_ascender = ft->ascender;
    face->m_descender = ft->descender;
    face->m_colour = FT_HAS_COLOR(ft);

    // From here on, an early return lets the unique_ptr destroy the partly built face, and its
    // destructor closes the FreeType face it already holds.
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(file.c_str());
    if (!blob)
        return nullptr;
    // The face index packs the face number in its low 16 bits and a named-instance number plus one
    // above them. For example, 0x20001 opens face 1 here and selects named instance 1 below.
    hb_face_t* hb_face = hb_face_create(blob, unsigned(index) & 0xffffu);
    hb_blob_destroy(blob);
    // For colour bitmap faces, units per em comes from HarfBuzz rather than FreeType.
    if (colour_bitmaps)
        face->m_units_per_em = int(hb_face_get_upem(hb_face));
    face->m_shaper = hb_font_create(hb_face);
    hb_face_destroy(hb_face);
    if (const unsigned instance = unsigned(index) >> 16; instance > 0)
        hb_font_set_var_named_instance(face->m_shaper, instance - 1);
    // Positions come out in font units; the line scales them to points itself.
    hb_font_set_scale(face->m_shaper, face->m_units_per_em, face->m_units_per_em);
    if (colour_bitmaps) {
        hb_font_extents_t extents {};
        // Extents are in font units because the scale was just set to units per em. They replace
        // FreeType's ascender and descender for bitmap faces.
        hb_font_get_h_extents(face->m_shaper, &extents);
        face->m_ascender = int(extents.ascender);
        face->m_descender = int(extents.descender);
    }
    // Rejects a face whose units per em is still not positive after HarfBuzz filled it in, since
    // positions are scaled from it.
    if (face->m_units_per_em <= 0)
        return nullptr;

    // Unhinted outlines: the pictures keep the fractional advances that lines are measured by.
    face->m_drawing
        = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING | (face->m_colour ? FT_LOAD_COLOR : 0));
    if (cairo_font_face_status(face->m_drawing) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    // cairo holds its own reference to the FreeType face, dropped with its font face.
    FT_Reference_Face(ft);
    // If attaching fails, the extra reference taken for cairo is dropped here. The face's own
    // reference goes with the FontFace when the unique_ptr is destroyed.
    if (cairo_font_face_set_user_data(
            face->m_drawing, &ft_face_key, ft, [](void* data) { FT_Done_Face(static_cast<FT_Face>(data)); })
        != CAIRO_STATUS_SUCCESS) {
        FT_Done_Face(ft);
        return nullptr;
    }
    // The cache entry becomes the face only here. The map owns it, so the returned pointer lives
    // as long as the library.
    const FontFace* loaded = face.get();
    m_faces[key] = std::move(face);
    return loaded;
}

static std::string string_of(FcPattern* pattern, const char* object)
{
    FcChar8* value = nullptr;
    // A missing or null value gives an empty string, which load then fails to open.
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value)
        return {};
    return reinterpret_cast<const char*>(value);
}

static int int_of(FcPattern* pattern, const char* object)
{
    int value = 0;
    // A missing value gives 0, which for FC_INDEX means the file's first face.
    if (FcPatternGetInteger(pattern, object, 0, &value) != FcResultMatch)
        return 0;
    return value;
}

const FontFace* FontLibrary::face_named(std::string_view name)
{
    // The match is case-insensitive on the postscript name. Application fonts are searched before
    // system fonts, and a match whose load fails lets the search go on to later fonts. The result,
    // null included, is cached under the lowercased name.
    const std::string wanted = ascii_lowercase(name);
    if (auto it = m_named.find(wanted); it != m_named.end())
        return it->second;
    const FontFace* found = nullptr;
    for (FcSetName set : { FcSetApplication, FcSetSystem }) {
        FcFontSet* fonts = FcConfigGetFonts(m_config, set);
        for (int i = 0; fonts && i < fonts->nfont && !found; ++i) {
            FcPattern* pattern = fonts->fonts[i];
            if (ascii_lowercase(string_of(pattern, FC_POSTSCRIPT_NAME)) != wanted)
                continue;
            found = load(string_of(pattern, FC_FILE), int_of(pattern, FC_INDEX));
        }
        if (found)
            break;
    }
    m_named[wanted] = found;
    return found;
}

// The best face of `family` at the fontconfig weight. With `exact_family`, a match of another
// family (fontconfig always offers something) counts as none.
const FontFace* FontLibrary::match_family(const std::string& family, int fc_weight, bool exact_family)
{
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, fc_weight);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Config and default substitutions fill the pattern in before matching, as fontconfig
    // requires.
    FcConfigSubstitute(m_config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(m_config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match)
        return nullptr;
    const FontFace* face = nullptr;
    // Without exact_family any match is accepted. With it, one of the match's family names must
    // equal the requested family, ignoring ASCII case.
    bool family_ok = !exact_family;
    FcChar8* name = nullptr;
    for (int i = 0; !family_ok && FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i)
        family_ok = ascii_lowercase(reinterpret_cast<const char*>(name)) == ascii_lowercase(family);
    if (family_ok)
        face = load(string_of(match, FC_FILE), int_of(match, FC_INDEX));
    FcPatternDestroy(match);
    return face;
}

const FontFace* FontLibrary::system_ui_font(FontWeight weight)
{
    // An empty optional means the weight was never looked up. A held null means it was looked up
    // and nothing was found.
    std::optional<const FontFace*>& slot = m_ui[std::size_t(weight)];
    if (slot)
        return *slot;
    const FontFace* face = nullptr;
    switch (weight) {
    case FontWeight::Regular:
        face = match_family(m_ui_family, FC_WEIGHT_REGULAR, false);
        break;
    case FontWeight::Medium:
        face = match_family(m_ui_family, FC_WEIGHT_MEDIUM, false);
        break;
    case FontWeight::SemiBold:
        face = match_family(m_ui_family, FC_WEIGHT_DEMIBOLD, false);
        break;
    }
    // A missing Medium or SemiBold face falls back to the Regular one, which is then cached under
    // that weight too.
    if (!face && weight != FontWeight::Regular)
        face = system_ui_font(FontWeight::Regular);
    slot = face;
    return face;
}

const FontFace* FontLibrary::emoji_face(char32_t c)
{
    // The emoji face is looked up once, and an empty family name caches null. A face is returned
    // only if it is a colour face that maps c.
    if (!m_emoji)
        m_emoji = m_emoji_family.empty() ? nullptr : match_family(m_emoji_family, FC_WEIGHT_REGULAR, true);
    const FontFace* face = *m_emoji;
    return face && face->has_colour() && face->has_char(c) ? face : nullptr;
}

const FontFace* FontLibrary::fallback_face(char32_t c, FontWeight weight)
{
    // The weight sits in the high 32 bits and the code point in the low ones, so each
    // weight-and-character pair has its own cached answer.
    const std::uint64_t key = (std::uint64_t(weight) << 32) | std::uint64_t(c);
    if (auto it = m_fallback.find(key); it != m_fallback.end())
        return it->second;
    // The search order is: the UI face for the weight, then the symbol family face, then
    // fontconfig's sorted list.
    const FontFace* face = system_ui_font(weight);
    if (!face || !face->has_char(c)) {
        if (!m_symbol)
            m_symbol = m_symbol_family.empty() ? nullptr : match_family(m_symbol_family, FC_WEIGHT_REGULAR, true);
        face = *m_symbol;
    }
    if (!face || !face->has_char(c)) {
        face = nullptr;
        FcPattern* pattern = FcPatternCreate();
        FcCharSet* chars = FcCharSetCreate();
        FcCharSetAddChar(chars, FcChar32(c));
        FcPatternAddCharSet(pattern, FC_CHARSET, chars);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcCharSetDestroy(chars);
        FcConfigSubstitute(m_config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        // With trimming off, the sorted set keeps every font by closeness. The first one whose
        // charset claims c, and whose loaded face really maps it, wins.
        FcFontSet* sorted = FcFontSort(m_config, pattern, FcFalse, nullptr, &result);
        FcPatternDestroy(pattern);
        for (int i = 0; sorted && i < sorted->nfont && !face; ++i) {
            FcCharSet* has = nullptr;
            if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch
                || !FcCharSetHasChar(has, FcChar32(c)))
                continue;
            const FontFace* candidate = load(string_of(sorted->fonts[i], FC_FILE), int_of(sorted->fonts[i], FC_INDEX));
            if (candidate && candidate->has_char(c))
                face = candidate;
        }
        if (sorted)
            FcFontSetDestroy(sorted);
    }
    // Null is cached as well, so repeated lookups for an uncovered character skip the sort.
    m_fallback[key] = face;
    return face;
}

} // namespace havrel

// Registering the embedded faces with the process's fontconfig configuration.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gfx/fonts.h"

namespace havrel {
namespace {

// The faces are found by PostScript name from the copies in resources/, before any copy the
// system has installed, and a second registration changes nothing.
TEST(EmbeddedFonts, RegisteredFacesAreFoundByPostScriptNameFromTheBundleCopies)
{
    const std::filesystem::path dir = std::filesystem::path(HAVREL_SOURCE_DIR) / "resources" / "fonts";
    register_embedded_fonts(dir);
    register_embedded_fonts("/nonexistent");
    for (const EmbeddedFont& font : embedded_fonts) {
        const FontFace* face = FontLibrary::process().face_named(font.postscript_name);
        ASSERT_NE(face, nullptr) << font.postscript_name;
        EXPECT_EQ(std::filesystem::path(face->file()), dir / font.file) << "application fonts come first";
        EXPECT_EQ(face->postscript_name(), font.postscript_name);
    }
    EXPECT_EQ(jetbrains_mono_postscript_name(FontWeight::Regular), "JetBrainsMono-Regular");
    EXPECT_EQ(jetbrains_mono_postscript_name(FontWeight::Medium), "JetBrainsMono-Medium");
    EXPECT_EQ(jetbrains_mono_postscript_name(FontWeight::SemiBold), "JetBrainsMono-SemiBold");
}

} // namespace
} // namespace havrel

// Font libraries for the text tests that see only known files, so measurements and pictures do
// not depend on the fonts installed on the machine.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "gfx/fonts.h"

namespace havrel::testing {

// The embedded faces from resources/, DejaVu Sans (standing in for the system UI font), Symbola
// and Noto Color Emoji, all from the packages scripts/install-deps installs; without the colour
// emoji face, a system that has none.
enum class EmbeddedFaces : std::uint8_t { Present, Absent };
enum class ColourEmoji : std::uint8_t { Present, Absent };

inline const char* const colour_emoji_file = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

inline std::unique_ptr<FontLibrary> make_test_fonts(
    EmbeddedFaces embedded = EmbeddedFaces::Present, ColourEmoji emoji = ColourEmoji::Present)
{
    FontLibrary::Setup setup;
    if (embedded == EmbeddedFaces::Present) {
        for (const EmbeddedFont& font : embedded_fonts)
            setup.files.push_back(std::filesystem::path(HAVREL_SOURCE_DIR) / "resources" / "fonts" / font.file);
    }
    setup.files.push_back("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    setup.files.push_back("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    setup.files.push_back("/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf");
    setup.ui_family = "DejaVu Sans";
    setup.symbol_family = "Symbola";
    if (emoji == ColourEmoji::Present) {
        setup.files.push_back(colour_emoji_file);
        setup.emoji_family = "Noto Color Emoji";
    }
    auto library = FontLibrary::create_isolated(setup);
    EXPECT_TRUE(library.ok()) << library.error() << " (scripts/install-deps installs the test fonts)";
    return library.ok() ? library.release_value() : nullptr;
}

} // namespace havrel::testing

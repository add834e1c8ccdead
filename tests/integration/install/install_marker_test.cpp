// The install marker: its lenient-but-strict reading and its exact written form.
#include <gtest/gtest.h>

#include "integration/install/install_marker.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

TEST(ParseInstallMarker, TableOfDocuments)
{
    // The members in order are source_binary, source_mtime, disabled and installed_at, the same
    // order the array form and the written form use.
    const InstallMarker full { "/Applications/Havrel.app/Contents/MacOS/havrel", 1700000000, true, 1700000100 };
    struct Case {
        const char* text;
        std::optional<InstallMarker> expected;
        const char* why;
    };
    // A short array fills the leading members and leaves the rest at their defaults. A fifth
    // element, a repeated key, trailing text, a negative or fractional time, or a wrongly typed
    // value rejects the whole document.
    const Case cases[] = {
        { "{}", InstallMarker {}, "every member may be missing, so the next start installs" },
        { R"({"installed_at":1700000100,"disabled":true,"source_mtime":1700000000,
              "source_binary":"/Applications/Havrel.app/Contents/MacOS/havrel","extra":[1]})",
            full, "any member order; unknown members are ignored" },
        { R"(["/Applications/Havrel.app/Contents/MacOS/havrel",1700000000,true,1700000100])", full,
            "an array of the values in member order" },
        { R"(["/x"])", InstallMarker { "/x", 0, false, 0 }, "a short array leaves the rest at their defaults" },
        { R"(["/x",1,false,2,3])", std::nullopt, "a longer array is not a marker" },
        { R"({"disabled":true,"disabled":false})", std::nullopt, "a member given twice" },
        { R"({"disabled":true} x)", std::nullopt, "anything after the object" },
        { R"({"source_mtime":-1})", std::nullopt, "a negative time" },
        { R"({"source_mtime":1.0})", std::nullopt, "a time with a fraction" },
        { R"({"disabled":null})", std::nullopt, "null is not a boolean" },
        { R"({"source_binary":7})", std::nullopt, "a path that is not a string" },
        { "\"x\"", std::nullopt, "neither object nor array" },
        { "", std::nullopt, "empty" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_install_marker(c.text), c.expected) << c.why << ": " << c.text;
}

TEST(InstallMarkerFile, WrittenFormAndRoundTrip)
{
    testing::TempHome home;
    // The temporary home holds no marker yet, and a missing file reads as the default record.
    EXPECT_EQ(read_install_marker(), InstallMarker {}) << "no file reads as the default record";
    InstallMarker marker { "/A B/Havrel.app/Contents/MacOS/havrel", 17, false, 42 };
    write_install_marker(marker);
    // The written form uses two-space indentation, the fixed member order, a space in the path
    // kept as it is, and no final line feed.
    EXPECT_EQ(home.read(".havrel/hooks-installed.json"),
        "{\n  \"source_binary\": \"/A B/Havrel.app/Contents/MacOS/havrel\",\n  \"source_mtime\": 17,\n"
        "  \"disabled\": false,\n  \"installed_at\": 42\n}");
    EXPECT_EQ(read_install_marker(), marker);
    // A truncated literal makes the file unreadable, and the reader falls back to the default
    // record exactly as for a missing file.
    home.write(".havrel/hooks-installed.json", "{\"disabled\": tru");
    EXPECT_EQ(read_install_marker(), InstallMarker {}) << "a broken marker behaves like a missing one";
}

} // namespace
} // namespace havrel

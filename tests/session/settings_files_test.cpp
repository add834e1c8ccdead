// The settings files of ~/.havrel: every reader's default on bad input, the exact
// values that select something, and the island position's written form.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session/settings_files.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails. A
// missing path therefore never equals 0600 or 0700.
unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// One reader, its result shown as text so one table covers all of them.
struct Reader {
    // File name under .havrel that this reader loads.
    std::string_view file;
    // Calls the loader and turns its result into text, so every reader fits one table.
    std::function<std::string()> read;
    // Text form of the result the loader gives when it cannot use the file.
    std::string fallback;
    std::string wrong_type; // a well-formed object whose key has the wrong type
};

// Booleans become the same words used in the fallback column, so bool readers compare as text.
std::string show(bool b)
{
    return b ? "true" : "false";
}

// An empty result reads "none". Otherwise the six values are joined with commas. std::to_string
// prints six decimals, so x = 10 shows as "10.000000".
std::string show(const std::optional<StoredRect>& r)
{
    if (!r)
        return "none";
    return std::to_string(r->x) + "," + std::to_string(r->y) + "," + std::to_string(r->w) + "," + std::to_string(r->h)
        + "," + std::to_string(r->screen_w) + "," + std::to_string(r->screen_h);
}

std::vector<Reader> readers()
{
    // The typeface default is "true", the non-system face. The backend loader already returns
    // text, with "iterm" as its default, so it needs no show().
    return {
        { typeface_file_name, [] { return show(load_typeface_config()); }, "true", R"({"name": false})" },
        { demo_mode_file_name, [] { return show(load_demo_mode_config()); }, "false", R"({"enabled": "yes"})" },
        { green_screen_file_name, [] { return show(load_green_screen_config()); }, "false", R"({"enabled": 1})" },
        { terminal_backend_file_name, [] { return load_terminal_backend_config(); }, "iterm",
            R"({"backend": ["havrel-term"]})" },
        { notch_position_file_name, [] { return show(load_notch_position()); }, "none", R"({"body": 5})" },
    };
}

TEST(SettingsFiles, EveryReaderFallsBackToItsDefault)
{
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(std::string(reader.file));
        // A fresh home for each reader keeps files from one reader out of the next.
        TempHome home;
        fs::path relative = fs::path(".havrel") / reader.file;
        EXPECT_EQ(reader.read(), reader.fallback) << "missing state folder";

        // Every entry overwrites the same file in turn. The "text after the object" and "known key
        // given twice" entries hold a valid value for every reader's key. They fail only because
        // of the trailing text or the duplicate key, never because the key is missing.
        const std::vector<std::pair<const char*, std::string>> contents = {
            { "empty", "" },
            { "white space only", " \n" },
            { "invalid", "{\"enabled\": tru" },
            { "not an object", "[true]" },
            { "wrong type", reader.wrong_type },
            { "missing key", R"({"other": true})" },
            { "text after the object", R"({"enabled": true, "name": "system", "backend": "havrel-term"} x)" },
            { "known key given twice",
                R"({"enabled": true, "enabled": true, "name": "system", "name": "system", "backend": "havrel-term", "backend": "havrel-term", "body": null, "body": null})" },
            { "null", R"({"enabled": null, "name": null, "backend": null, "body": null})" },
        };
        for (const auto& [what, text] : contents) {
            home.write(relative, text);
            EXPECT_EQ(reader.read(), reader.fallback) << what << ": a reader never fails, it gives the default";
        }
        // The file is deleted, then a directory is made at its path, so the last read hits a
        // folder and not a file.
        fs::remove(home.path() / relative);
        EXPECT_EQ(reader.read(), reader.fallback) << "missing file";
        fs::create_directories(home.path() / relative);
        EXPECT_EQ(reader.read(), reader.fallback) << "a folder in place of the file";
    }
}

// One file content together with the rendered result expected from reading it. why is streamed
// when the check fails.
struct ValueCase {
    std::string_view file;
    const char* text;
    std::function<std::string()> read;
    std::string expected;
    const char* why;
};

TEST(SettingsFiles, Values)
{
    auto typeface = [] { return show(load_typeface_config()); };
    auto demo = [] { return show(load_demo_mode_config()); };
    auto green = [] { return show(load_green_screen_config()); };
    auto backend = [] { return load_terminal_backend_config(); };
    // For the typeface, "false" means the system font is chosen. Backend text comes back untrimmed
    // and with its case kept. An empty backend string is returned as is, not replaced by "iterm".
    const std::vector<ValueCase> cases = {
        { typeface_file_name, R"({"name": "system"})", typeface, "false", "only \"system\" picks the system font" },
        { typeface_file_name, R"({"name": "System"})", typeface, "true", "the name is compared exactly" },
        { typeface_file_name, R"({"name": "jetbrains-mono"})", typeface, "true", "the embedded face" },
        { typeface_file_name, R"( {"name": "system", "size": 13} )", typeface, "false",
            "unknown keys and surrounding white space are fine" },
        { demo_mode_file_name, R"({"enabled": true})", demo, "true", "" },
        { demo_mode_file_name, R"({"enabled": "yes"})", demo, "false", "a string is not a boolean" },
        { green_screen_file_name, R"({"enabled": true})", green, "true", "" },
        { green_screen_file_name, R"({"enabled": false})", green, "false", "" },
        { terminal_backend_file_name, R"({"backend": "havrel-term"})", backend, "havrel-term", "" },
        { terminal_backend_file_name, R"({"backend": " Havrel-Term "})", backend, " Havrel-Term ",
            "the text comes back as written" },
        { terminal_backend_file_name, R"({"backend": ""})", backend, "", "an empty backend is a value" },
    };
    // One home serves all cases. Each case rewrites its own file right before reading, and each
    // reader opens only its own file, so files left over from earlier rows do not matter.
    TempHome home;
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.text);
        home.write(fs::path(".havrel") / c.file, c.text);
        EXPECT_EQ(c.read(), c.expected) << c.why;
    }
}

TEST(SettingsFiles, BackendSelection)
{
    // Exactly these three spellings select the built-in terminal. Every other value, including
    // case and white-space variants, returns false.
    for (std::string_view own : { "havrelTerm", "havrel-term", "havrel_term" })
        EXPECT_TRUE(selects_havrel_term(own)) << own;
    for (std::string_view other : { "iterm", "Havrel-Term", "", " havrel-term", "havrel-term\n", "havrelterm" })
        EXPECT_FALSE(selects_havrel_term(other)) << "'" << other << "' means iTerm2: the comparison is exact";
}

TEST(SettingsFiles, NotchPositionReading)
{
    TempHome home;
    const fs::path file = ".havrel/notch-position.json";
    // The extra keys "z" and "v" are ignored. Values are stored as floats, so 37.2 is compared
    // with 37.2f and not with the double.
    home.write(file,
        R"({"body": {"x": 10, "y": 0.5, "w": 412.5, "h": 37.2, "screen_w": 1512, "screen_h": 982, "z": 1}, "v": 2})");
    auto rect = load_notch_position();
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (StoredRect { 10.f, 0.5f, 412.5f, 37.2f, 1512.f, 982.f }));

    home.write(file, R"({"body": {"x": 10, "y": 0, "w": 400, "h": 37, "screen_w": 1512}})");
    // screen_h is missing here, so the whole body is rejected.
    EXPECT_FALSE(load_notch_position()) << "all six numbers are required";
    home.write(file, R"({"body": null})");
    EXPECT_FALSE(load_notch_position());
    home.write(file, R"({})");
    EXPECT_FALSE(load_notch_position());
    // 1e39 is larger than the largest float, about 3.4e38. It is rejected, not turned into
    // infinity.
    home.write(file, R"({"body": {"x": 1e39, "y": 0, "w": 400, "h": 37, "screen_w": 1512, "screen_h": 982}})");
    EXPECT_FALSE(load_notch_position()) << "a number beyond the float range is no position";
}

TEST(SettingsFiles, NotchPositionWriting)
{
    TempHome home;
    const fs::path file = home.state_dir() / "notch-position.json";

    save_notch_position(PanelFrame { 100, 0, 412.5f, 37.2f }, ScreenSize { 1512, 982 });
    // The expected form uses a two-space indent, writes whole numbers with a ".0" (100 becomes
    // "100.0"), and has no trailing newline.
    EXPECT_EQ(home.read(".havrel/notch-position.json"),
        "{\n  \"body\": {\n    \"x\": 100.0,\n    \"y\": 0.0,\n    \"w\": 412.5,\n    \"h\": 37.2,\n"
        "    \"screen_w\": 1512.0,\n    \"screen_h\": 982.0\n  }\n}");
    // The file must be readable only by its owner (0600), and the state folder accessible only by
    // its owner (0700).
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(home.state_dir()), 0700u);
    EXPECT_EQ(load_notch_position(), (StoredRect { 100, 0, 412.5f, 37.2f, 1512, 982 }))
        << "what is written reads back as the same floats";

    // 0.1f + 0.2f has no short decimal form. Together with 1e-7f and 3e6f, it checks that very
    // small and very large values round-trip exactly through the text.
    float awkward = 0.1f + 0.2f;
    save_notch_position(PanelFrame { awkward, -3.75f, 1e-7f, 3e6f }, ScreenSize { 1, 2 });
    auto back = load_notch_position();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x, awkward) << "the shortest form must still read back exactly";
    EXPECT_EQ(back->w, 1e-7f);
    EXPECT_EQ(back->h, 3e6f);

    // If either the frame or the screen size is missing, the output is body null.
    save_notch_position(PanelFrame { 1, 2, 3, 4 }, std::nullopt);
    EXPECT_EQ(home.read(".havrel/notch-position.json"), "{\n  \"body\": null\n}") << "no screen size, no body";
    save_notch_position(std::nullopt, ScreenSize { 1512, 982 });
    EXPECT_EQ(home.read(".havrel/notch-position.json"), "{\n  \"body\": null\n}");

    // A NaN x is written as null. On reading, the body then lacks a number for x and is rejected.
    save_notch_position(PanelFrame { std::numeric_limits<float>::quiet_NaN(), 0, 400, 37 }, ScreenSize { 1512, 982 });
    EXPECT_NE(home.read(".havrel/notch-position.json").find("\"x\": null"), std::string::npos);
    EXPECT_FALSE(load_notch_position()) << "a non-finite number makes the next start ignore the position";

    // Every entry left in the state folder must be the position file itself.
    for (const auto& entry : fs::directory_iterator(home.state_dir()))
        EXPECT_EQ(entry.path().filename(), "notch-position.json") << "no temporary file stays behind";
}

} // namespace
} // namespace havrel

// The Codex hooks feature in config.toml: the line rule, the table-aware edit, and finding `codex`.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "integration/install/codex_feature.h"
#include "integration/install/toml_reader.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// Sets PATH for one test and puts it back.
class ScopedPath {
public:
    // Remembers whether PATH was set, and its value, so the destructor can restore or unset it.
    explicit ScopedPath(const std::string& value)
    {
        if (const char* old = std::getenv("PATH"))
            m_old = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath()
    {
        if (m_old)
            setenv("PATH", m_old->c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    std::optional<std::string> m_old;
};

// Adds the shebang line, creates the parent folders and makes the file executable (0755), so it
// can be run as a program.
void write_script(const fs::path& path, const std::string& body)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + body, 0755).ok());
}

// A line sets the key when its first bare word, after ASCII or Unicode whitespace, is exactly the
// key and is followed by whitespace, `=` or the end. Quoted, dotted, prefixed, commented and
// header forms do not count.
TEST(LineSetsKey, TableOfLines)
{
    struct Case {
        const char* line;
        const char* key;
        bool sets;
    };
    const Case cases[] = {
        { "hooks = true", "hooks", true },
        { "hooks=false", "hooks", true },
        { "   hooks = true", "hooks", true },
        { "\thooks\t= true", "hooks", true },
        { "hooks", "hooks", true },
        { "\xE3\x80\x80hooks = 1", "hooks", true }, // U+3000 before the key
        { "hooks\xC2\xA0= 1", "hooks", true }, // U+00A0 after the key
        { "hooks_x = true", "hooks", false },
        { "hooks.x = true", "hooks", false },
        { "# hooks = true", "hooks", false },
        { "codex_hooks = true", "hooks", false },
        { "codex_hooks = true", "codex_hooks", true },
        { "\"hooks\" = true", "hooks", false },
        { "[hooks]", "hooks", false },
        { "", "hooks", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(line_sets_key(c.line, c.key), c.sets) << "'" << c.line << "' with " << c.key;
}

// One edit of a config text, with a name for failure messages.
struct EditCase {
    const char* name;
    const char* before;
    const char* key;
    const char* after; // nullptr: no change
};

// The edge cases of the line rules, and the files where a plain line edit would
// break the file or set the wrong key.
const EditCase edit_cases[] = {
    { "empty file", "", "codex_hooks", "[features]\ncodex_hooks = true\n" },
    { "one other key, no features", "model = \"o3\"", "codex_hooks",
        "model = \"o3\"\n\n[features]\ncodex_hooks = true\n" },
    { "insert right after the header", "[features]\nother = 1\n", "codex_hooks",
        "[features]\ncodex_hooks = true\nother = 1\n" },
    { "already set: untouched", "[features]\ncodex_hooks = true\n", "codex_hooks", nullptr },
    { "indented, no spaces, false", "[features]\n  codex_hooks=false\n", "codex_hooks",
        "[features]\ncodex_hooks = true\n" },
    { "legacy key renamed in place", "[features]\ncodex_hooks = true\nx = 1\n", "hooks",
        "[features]\nhooks = true\nx = 1\n" },
    { "false set, legacy dropped", "[features]\nhooks = false\ncodex_hooks = true\n", "hooks",
        "[features]\nhooks = true\n" },
    { "already true, legacy dropped", "[features]\ncodex_hooks = false\nhooks = true\n", "hooks",
        "[features]\nhooks = true\n" },
    { "hooks = false under another table is not the feature", "[tui]\nhooks = false\n", "hooks",
        "[tui]\nhooks = false\n\n[features]\nhooks = true\n" },
    { "header with a comment and spaces", "[ features ] # flags\nx = 1\n", "hooks",
        "[ features ] # flags\nhooks = true\nx = 1\n" },
    { "dotted form at the top", "a = 1\nfeatures.x = true\nfeatures.y = 2\n\n[tui]\nz = 3\n", "hooks",
        "a = 1\nfeatures.x = true\nfeatures.y = 2\nfeatures.hooks = true\n\n[tui]\nz = 3\n" },
    { "dotted value replaced, comment kept", "features.hooks = false # was off\n", "hooks",
        "features.hooks = true # was off\n" },
    { "dotted legacy key renamed", "features.codex_hooks = false\n[tui]\n", "hooks", "features.hooks = true\n[tui]\n" },
    { "only a sub-table so far", "[features.extra]\nq = 1\n", "hooks",
        "[features.extra]\nq = 1\n\n[features]\nhooks = true\n" },
    { "a header inside a multi-line string is text", "s = \"\"\"\n[features]\n\"\"\"\n", "hooks",
        "s = \"\"\"\n[features]\n\"\"\"\n\n[features]\nhooks = true\n" },
    { "other lines keep their CRLF endings", "a = 1\r\n[features]\r\nx = 1\r\n", "hooks",
        "a = 1\r\n[features]\r\nhooks = true\r\nx = 1\r\n" },
    { "no final line feed", "[features]", "hooks", "[features]\nhooks = true\n" },
    { "profile features are not the top-level ones", "[profiles.w.features]\ncodex_hooks = false\n", "hooks",
        "[profiles.w.features]\ncodex_hooks = false\n\n[features]\nhooks = true\n" },
};

// Each case checks the exact output, then that the output reparses with features.<key> true, then
// that editing it again changes nothing.
TEST(SetCodexFeature, TableOfFiles)
{
    for (const auto& c : edit_cases) {
        // The result is either an error or an optional text, where nullopt means the file needs no
        // write.
        auto edited = set_codex_feature(c.before, c.key);
        ASSERT_TRUE(edited.ok()) << c.name << ": " << edited.error();
        if (!c.after) {
            EXPECT_FALSE(edited.value().has_value()) << c.name << ": an unchanged file is not written";
            continue;
        }
        ASSERT_TRUE(edited.value().has_value()) << c.name;
        EXPECT_EQ(*edited.value(), c.after) << c.name;
        // The oracle: the result is TOML and the feature is on.
        auto reparsed = toml::parse(*edited.value());
        ASSERT_TRUE(reparsed) << c.name << ": " << reparsed.error().description();
        EXPECT_EQ(reparsed.table().at_path(std::string("features.") + c.key).value<bool>(), true) << c.name;
        // Running the edit a second time must give nullopt, so repeated starts leave the file as
        // it is.
        auto again = set_codex_feature(*edited.value(), c.key);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again.value().has_value()) << c.name << ": a second run converges";
    }
}

// Each case is refused with an error whose prefix names the reason: invalid TOML, or a `features`
// or `features.hooks` of a shape the line edit cannot change.
TEST(SetCodexFeature, RefusesWhatItCannotEditSafely)
{
    struct Case {
        const char* text;
        const char* error_prefix;
    };
    const Case cases[] = {
        { "[features]\nx = 1\n[features]\n", "parse: " },
        { "model = \n", "parse: " },
        { "features = 1\n", "features is not a table" },
        { "features = { x = true }\n", "features is an inline table" },
        { "[features.hooks]\nq = 1\n", "features.hooks is a table" },
    };
    for (const auto& c : cases) {
        auto edited = set_codex_feature(c.text, "hooks");
        ASSERT_FALSE(edited.ok()) << c.text;
        EXPECT_EQ(edited.error().rfind(c.error_prefix, 0), 0u) << c.text << " gave " << edited.error();
    }
}

// Turns pairs of hex digits into bytes and skips spaces; a lone last digit is dropped by the `i +
// 1 < size` bound.
std::string from_hex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return bytes;
}

// The TOML library reaches undefined behaviour on these (an unreachable point, an
// assertion); under the sanitizer build a regression ends the test run.
TEST(SetCodexFeature, TextTheTomlLibraryMishandlesIsRefused)
{
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        { from_hex("efbbaf"), "parse: unexpected character U+FEEF at line 1, column 1" },
        { from_hex("66666620 3d207472 75650a74 75696d6f 64656666 66666666 66666666 66666666 66666561 74757265 "
                   "73d28674 68657220 3d207472 75650a6d 6f64656c 203d2022 78220a"),
            "parse: unexpected character U+0486 at line 2, column 31" },
        { "\"k\"\xC3\xA9 = 1\n", "parse: unexpected character U+00E9 at line 1, column 4" },
        { "a = 1\xE3\x80\x81\n", "parse: unexpected character U+3001 at line 1, column 6" },
        { "a = \"\"\"x\\\xC3\xA9\"\"\"\n", "parse: unexpected character U+00E9 at line 1, column 10" },
        { "a = \"x\\\xC3\xA9\"\n", "parse: unexpected character U+00E9 at line 1, column 8" },
        { "a = \"\"\"x\\  \xC3\xA9\n\"\"\"\n",
            "parse: a line continued by a backslash must not go on with a non-ASCII character at line 1, column 12" },
        // Valid TOML, but the library tests the first character of a continued line.
        { "a = \"\"\"x\\\n  \xC3\xA9\"\"\"\n",
            "parse: a line continued by a backslash must not go on with a non-ASCII character at line 2, column 3" },
        { "a = 1 \xFF\n", "parse: invalid UTF-8 at line 1, column 7" },
        // A value that starts like a number is read ahead through quotes and spaces.
        { "a = 0\"x\xCE\xA0\"\n", "parse: unexpected character U+03A0 at line 1, column 8" },
        { "d = [1979-05-27 07:32:\xC3\xA9]\n", "parse: unexpected character U+00E9 at line 1, column 23" },
    };
    // Both keys give the same error, since these texts are rejected before any key is looked at.
    for (const auto& c : cases) {
        for (const char* key : { "hooks", "codex_hooks" }) {
            auto edited = set_codex_feature(c.text, key);
            ASSERT_FALSE(edited.ok()) << c.text;
            EXPECT_EQ(edited.error(), c.error);
        }
    }
}

// The library asserts on these, which a release build of it skips: its checks are
// recorded, and the file is refused as one it cannot read.
TEST(SetCodexFeature, TextThatFailsTheTomlLibrarysChecksIsRefused)
{
    // Each text must be refused with a `parse: ` error.
    for (const char* text : { "model = \"x\"\n[[[[sandbox]]]]\n", "  [ .a]\n", "[\n", "v =[[}\n" }) {
        auto edited = set_codex_feature(text, "hooks");
        ASSERT_FALSE(edited.ok()) << text;
        EXPECT_TRUE(edited.error().starts_with("parse: ")) << text << ": " << edited.error();
    }
}

// A valid document that mixes non-ASCII bytes in comments, strings and quoted keys with multi-line
// strings, escapes, nested arrays, an array of tables and an inline table. The screen must let it
// through unchanged.
TEST(SetCodexFeature, ScreenLetsValidDocumentsThrough)
{
    const std::string text = "\xEF\xBB\xBF# caf\xC3\xA9 \xE3\x80\x81\n"
                             "name = \"caf\xC3\xA9\" # \xEF\xBB\xAF\n"
                             "path = 'C:\\caf\xC3\xA9'\n"
                             "\"cl\xC3\xA9\" = 1\n"
                             "ml = \"\"\"\n\xD2\x86 \\\"\xC3\xA9 \\\\\n  x\\\n  y \xEF\xBB\xAF\"\"\"\"\"\n"
                             "lit = '''\\\n\xC3\xA9'''\n"
                             "arr = [\n  [1, [2]], # [x\n  { a = [3] },\n]\n"
                             "[[\"q\".r]]\n"
                             "key-1=\"\xC3\xA9\"\n"
                             "n = { -b = \"\xC3\xA9\", c = [1, \"\xC3\xA9\"] } # 1 \xC3\xA9\n"
                             "[t]\n"
                             "k = \"\xE2\x80\x83\"\n";
    auto edited = set_codex_feature(text, "hooks");
    ASSERT_TRUE(edited.ok()) << edited.error();
    ASSERT_TRUE(edited.value().has_value());
    // The document has no top-level features table, so the edit only appends one after a blank
    // line.
    EXPECT_EQ(*edited.value(), text + "\n[features]\nhooks = true\n");
}

TEST(SetCodexFeature, CapturedConfigsChangeByTheOneKeyOnly)
{
    // Captured config files from real use are read from the fixtures folder.
    for (const char* name : { "codex/config.after-hook-trust.toml", "codex/config.exec.toml" }) {
        auto text = read_file(fs::path(HAVREL_FIXTURES_DIR) / name);
        ASSERT_TRUE(text.ok()) << text.error();
        auto with_hooks = set_codex_feature(text.value(), "hooks");
        ASSERT_TRUE(with_hooks.ok()) << with_hooks.error();
        // Both files already set features.hooks, so the edit returns nullopt.
        EXPECT_FALSE(with_hooks.value().has_value()) << name << " already sets features.hooks";

        auto with_legacy = set_codex_feature(text.value(), "codex_hooks");
        ASSERT_TRUE(with_legacy.ok()) << with_legacy.error();
        ASSERT_TRUE(with_legacy.value().has_value());
        auto before = toml::parse(text.value());
        auto after = toml::parse(*with_legacy.value());
        ASSERT_TRUE(before && after) << name;
        toml::table expected = before.table();
        // The expected table is the original plus `features.codex_hooks = true`. Table equality
        // then proves that no other value moved or changed.
        expected.get_as<toml::table>("features")->insert_or_assign("codex_hooks", true);
        EXPECT_TRUE(after.table() == expected) << name << ": only features.codex_hooks differs";
        // The new key goes right after the `[features]` header, ahead of the `hooks` line already
        // there.
        EXPECT_NE(with_legacy.value()->find("[features]\ncodex_hooks = true\nhooks = true\n"), std::string::npos)
            << *with_legacy.value();
    }
}

TEST(CodexFeatureKey, ReadsTheFeatureList)
{
    TempDir dir;
    write_script(dir.path() / "lists-hooks", "printf 'apply_patch   stable  true\\n  hooks  experimental  false\\n'\n");
    write_script(dir.path() / "lists-other", "printf 'hooks_v2 x\\nweb_search stable\\n'\n");
    write_script(dir.path() / "fails", "echo hooks; exit 3\n");
    // Runs the given program and returns `hooks` when some line's first word, after leading
    // spaces, is exactly `hooks`.
    EXPECT_EQ(codex_feature_key((dir.path() / "lists-hooks").string()), "hooks");
    // `hooks_v2` does not count, so the result falls back to `codex_hooks`.
    EXPECT_EQ(codex_feature_key((dir.path() / "lists-other").string()), "codex_hooks")
        << "the first word must be exact";
    // A nonzero exit discards the output, even though it printed `hooks`.
    EXPECT_EQ(codex_feature_key((dir.path() / "fails").string()), "codex_hooks") << "a failed run lists nothing";
    EXPECT_EQ(codex_feature_key((dir.path() / "missing").string()), "codex_hooks");
    EXPECT_EQ(codex_feature_key(std::nullopt), "codex_hooks");
}

TEST(FindCodexProgram, OnlyAbsolutePathEntries)
{
    TempHome home;
    TempDir dir;
    write_script(dir.path() / "bin/codex", "exit 0\n");
    {
        // A relative entry that resolves to a codex from the working folder is skipped.
        fs::path old = fs::current_path();
        fs::current_path(dir.path());
        ScopedPath path("bin");
        EXPECT_EQ(find_codex_program(home.path()), std::nullopt);
        fs::current_path(old);
    }
    // The leading `:` adds an empty entry, which is also relative and skipped, so the match comes
    // from the absolute entry.
    ScopedPath path(":" + (dir.path() / "bin").string());
    EXPECT_EQ(find_codex_program(home.path()), (dir.path() / "bin/codex").string());
}

TEST(FindCodexProgram, FallsBackToTheHomeFolder)
{
    TempHome home;
    TempDir empty;
    ScopedPath path(empty.path().string());
    // With nothing on PATH, `~/.cargo/bin/codex` is found.
    write_script(home.path() / ".cargo/bin/codex", "exit 0\n");
    EXPECT_EQ(find_codex_program(home.path()), (home.path() / ".cargo/bin/codex").string());
    // Once `~/.local/bin/codex` exists, it is chosen over the cargo one.
    write_script(home.path() / ".local/bin/codex", "exit 0\n");
    EXPECT_EQ(find_codex_program(home.path()), (home.path() / ".local/bin/codex").string());
}

TEST(EnableCodexHooksFeature, CreatesOrLeavesTheFile)
{
    TempHome home;
    TempDir empty;
    ScopedPath path(empty.path().string());
    // With no config and no `codex`, the file is created using the fallback key `codex_hooks`.
    ASSERT_TRUE(enable_codex_hooks_feature(home.path()).ok());
    EXPECT_EQ(home.read(".codex/config.toml"), "[features]\ncodex_hooks = true\n") << "no config and no codex";

    // The duplicate-header file is refused and left byte for byte as it was.
    home.write(".codex/config.toml", "[features]\nx = 1\n[features]\n");
    auto broken = enable_codex_hooks_feature(home.path());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("parse: ", 0), 0u) << broken.error();
    EXPECT_EQ(home.read(".codex/config.toml"), "[features]\nx = 1\n[features]\n")
        << "a file Codex would refuse is not made worse";

    // Invalid UTF-8 fails at the read stage, with a `read: ` prefix distinct from parse errors.
    home.write(".codex/config.toml", "model = \"\xFF\"\n");
    auto binary = enable_codex_hooks_feature(home.path());
    ASSERT_FALSE(binary.ok());
    EXPECT_EQ(binary.error().rfind("read: ", 0), 0u) << binary.error();
}

TEST(EnableCodexHooksFeature, ReadOnlyFileIsLeftAlone)
{
    TempHome home;
    TempDir empty;
    ScopedPath path(empty.path().string());
    const fs::path file = home.path() / ".codex/config.toml";
    home.write(".codex/config.toml", "model = \"o3\"\n");
    // The file is made read-only for its owner, so an edit that needs a write must fail.
    fs::permissions(file, fs::perms::owner_read);
    auto result = enable_codex_hooks_feature(home.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "write: the file is read-only");
    EXPECT_EQ(home.read(".codex/config.toml"), "model = \"o3\"\n");
    // The file's permissions are left as they were too.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read);

    // Write permission is added back only so the fixture can write a text that already sets the
    // key, then removed again.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    home.write(".codex/config.toml", "[features]\ncodex_hooks = true\n");
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_TRUE(enable_codex_hooks_feature(home.path()).ok()) << "a file that needs no change is no failure";
}

TEST(EnableCodexHooksFeature, UsesTheKeyTheInstalledCodexLists)
{
    TempHome home;
    TempDir bin;
    write_script(bin.path() / "codex", "[ \"$1 $2\" = 'features list' ] && echo 'hooks experimental true'\n");
    ScopedPath path(bin.path().string());
    home.write("dotfiles/config.toml", "[features]\ncodex_hooks = true\n");
    fs::create_directories(home.path() / ".codex");
    // The config is a symlink to a dotfiles copy. The edit must change the linked file and leave
    // the link in place.
    fs::create_symlink(home.path() / "dotfiles/config.toml", home.path() / ".codex/config.toml");
    ASSERT_TRUE(enable_codex_hooks_feature(home.path()).ok());
    EXPECT_TRUE(fs::is_symlink(home.path() / ".codex/config.toml"));
    // The listed key is `hooks`, so the legacy `codex_hooks` line is renamed in place.
    EXPECT_EQ(home.read("dotfiles/config.toml"), "[features]\nhooks = true\n");
}

} // namespace
} // namespace havrel

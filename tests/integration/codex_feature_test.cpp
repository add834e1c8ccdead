// The Codex hooks feature in config.toml: the line rule, the table-aware edit, and finding `codex`.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include "common/atomic_file.h"
#include "integration/codex_feature.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// Sets PATH for one test and puts it back.
class ScopedPath {
public:
    // PATH is saved only when it is set, so the destructor can tell an unset PATH from an empty
    // one.
    explicit ScopedPath(const std::string& value)
    {
        if (const char* old = std::getenv("PATH"))
            m_old = old;
        // Overwrite flag 1 replaces any current value for the whole process until the destructor
        // runs.
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath()
    {
        // Restores the old value, or unsets PATH when there was none before.
        if (m_old)
            setenv("PATH", m_old->c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    // Empty when PATH was unset at construction.
    std::optional<std::string> m_old;
};

void write_script(const fs::path& path, const std::string& body)
{
    fs::create_directories(path.parent_path());
    // ASSERT_TRUE in a void helper returns only from the helper; mode 0755 and the "#!/bin/sh"
    // line make the file runnable as a program.
    ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + body, 0755).ok());
}

TEST(LineSetsKey, TableOfLines)
{
    struct Case {
        const char* line;
        const char* key;
        bool sets;
    };
    // A line counts only when the exact bare key comes first (after any whitespace, including
    // U+3000 and U+00A0) and is followed by whitespace, '=' or the end of the line; longer names,
    // dotted keys, comments, quoted keys and headers do not.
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

// One edit: the text before, the feature key to set and the exact text expected afterwards.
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

// Beyond the exact text, each result must parse as TOML with the feature true, and a second run
// must leave it unchanged.
TEST(SetCodexFeature, TableOfFiles)
{
    for (const auto& c : edit_cases) {
        // The result holds an optional: empty when the file needs no change, else the new text.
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
        // at_path gives a node whose value<bool>() is an optional, so a missing or non-boolean key
        // fails the comparison with true.
        EXPECT_EQ(reparsed.table().at_path(std::string("features.") + c.key).value<bool>(), true) << c.name;
        auto again = set_codex_feature(*edited.value(), c.key);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again.value().has_value()) << c.name << ": a second run converges";
    }
}

// A duplicate table or a key without a value fails in the parser; a features that is not a plain
// table, or a features.hooks that is a table, is refused by name; nothing is edited in any case.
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
        // rfind(prefix, 0) == 0 is a check that the error starts with the prefix.
        EXPECT_EQ(edited.error().rfind(c.error_prefix, 0), 0u) << c.text << " gave " << edited.error();
    }
}

TEST(SetCodexFeature, CapturedConfigsChangeByTheOneKeyOnly)
{
    // Each captured config already sets features.hooks, so asking for hooks must change nothing.
    for (const char* name : { "codex/config.after-hook-trust.toml", "codex/config.exec.toml" }) {
        auto text = read_file(fs::path(HAVREL_FIXTURES_DIR) / name);
        ASSERT_TRUE(text.ok()) << text.error();
        auto with_hooks = set_codex_feature(text.value(), "hooks");
        ASSERT_TRUE(with_hooks.ok()) << with_hooks.error();
        EXPECT_FALSE(with_hooks.value().has_value()) << name << " already sets features.hooks";

        // Setting the legacy key must change the parsed tables by only that key: expected is the
        // original with features.codex_hooks = true added.
        auto with_legacy = set_codex_feature(text.value(), "codex_hooks");
        ASSERT_TRUE(with_legacy.ok()) << with_legacy.error();
        ASSERT_TRUE(with_legacy.value().has_value());
        auto before = toml::parse(text.value());
        auto after = toml::parse(*with_legacy.value());
        ASSERT_TRUE(before && after) << name;
        toml::table expected = before.table();
        expected.get_as<toml::table>("features")->insert_or_assign("codex_hooks", true);
        EXPECT_TRUE(after.table() == expected) << name << ": only features.codex_hooks differs";
        // In the text, the new line goes right after the header, before the existing hooks line.
        EXPECT_NE(with_legacy.value()->find("[features]\ncodex_hooks = true\nhooks = true\n"), std::string::npos)
            << *with_legacy.value();
    }
}

TEST(CodexFeatureKey, ReadsTheFeatureList)
{
    TempDir dir;
    // The scripts print their list whatever the arguments; the key is "hooks" only when a line's
    // first word is exactly hooks, leading spaces allowed.
    write_script(dir.path() / "lists-hooks", "printf 'apply_patch   stable  true\\n  hooks  experimental  false\\n'\n");
    write_script(dir.path() / "lists-other", "printf 'hooks_v2 x\\nweb_search stable\\n'\n");
    write_script(dir.path() / "fails", "echo hooks; exit 3\n");
    EXPECT_EQ(codex_feature_key((dir.path() / "lists-hooks").string()), "hooks");
    EXPECT_EQ(codex_feature_key((dir.path() / "lists-other").string()), "codex_hooks")
        << "the first word must be exact";
    // The script prints hooks but exits with 3, so its output is not used and the legacy key is
    // returned.
    EXPECT_EQ(codex_feature_key((dir.path() / "fails").string()), "codex_hooks") << "a failed run lists nothing";
    EXPECT_EQ(codex_feature_key((dir.path() / "missing").string()), "codex_hooks");
    // No program at all also gives the legacy key.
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
        // From this working folder the relative PATH entry "bin" would reach the script, yet it
        // must not be used.
        fs::current_path(dir.path());
        ScopedPath path("bin");
        EXPECT_EQ(find_codex_program(home.path()), std::nullopt);
        // The working folder is put back before the ScopedPath restores PATH at the end of the
        // block.
        fs::current_path(old);
    }
    // The leading colon adds an empty entry, which is not absolute either; the absolute entry
    // after it is the one found.
    ScopedPath path(":" + (dir.path() / "bin").string());
    EXPECT_EQ(find_codex_program(home.path()), (dir.path() / "bin/codex").string());
}

TEST(FindCodexProgram, FallsBackToTheHomeFolder)
{
    TempHome home;
    TempDir empty;
    // PATH holds only an empty folder, so no codex is found there.
    ScopedPath path(empty.path().string());
    write_script(home.path() / ".cargo/bin/codex", "exit 0\n");
    EXPECT_EQ(find_codex_program(home.path()), (home.path() / ".cargo/bin/codex").string());
    write_script(home.path() / ".local/bin/codex", "exit 0\n");
    // Once both exist, the one under .local/bin is returned ahead of the one under .cargo/bin.
    EXPECT_EQ(find_codex_program(home.path()), (home.path() / ".local/bin/codex").string());
}

TEST(EnableCodexHooksFeature, CreatesOrLeavesTheFile)
{
    TempHome home;
    TempDir empty;
    ScopedPath path(empty.path().string());
    // With no config and no codex on PATH, the file is created with the legacy key codex_hooks.
    ASSERT_TRUE(enable_codex_hooks_feature(home.path()).ok());
    EXPECT_EQ(home.read(".codex/config.toml"), "[features]\ncodex_hooks = true\n") << "no config and no codex";

    // A duplicated [features] table fails to parse, so the error is returned and the file keeps
    // its bytes.
    home.write(".codex/config.toml", "[features]\nx = 1\n[features]\n");
    auto broken = enable_codex_hooks_feature(home.path());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("parse: ", 0), 0u) << broken.error();
    EXPECT_EQ(home.read(".codex/config.toml"), "[features]\nx = 1\n[features]\n")
        << "a file Codex would refuse is not made worse";

    // 0xFF is not valid UTF-8, so the error comes from reading the file, before any parse.
    home.write(".codex/config.toml", "model = \"\xFF\"\n");
    auto binary = enable_codex_hooks_feature(home.path());
    ASSERT_FALSE(binary.ok());
    EXPECT_EQ(binary.error().rfind("read: ", 0), 0u) << binary.error();
}

TEST(EnableCodexHooksFeature, UsesTheKeyTheInstalledCodexLists)
{
    TempHome home;
    TempDir bin;
    // The script prints a line only when called with "features list"; its first word, hooks,
    // becomes the key.
    write_script(bin.path() / "codex", "[ \"$1 $2\" = 'features list' ] && echo 'hooks experimental true'\n");
    ScopedPath path(bin.path().string());
    home.write("dotfiles/config.toml", "[features]\ncodex_hooks = true\n");
    fs::create_directories(home.path() / ".codex");
    // The config is a symlink into dotfiles: the edit must land in the target, keep the link a
    // link, and rename the legacy key to hooks.
    fs::create_symlink(home.path() / "dotfiles/config.toml", home.path() / ".codex/config.toml");
    ASSERT_TRUE(enable_codex_hooks_feature(home.path()).ok());
    EXPECT_TRUE(fs::is_symlink(home.path() / ".codex/config.toml"));
    EXPECT_EQ(home.read("dotfiles/config.toml"), "[features]\nhooks = true\n");
}

} // namespace
} // namespace havrel

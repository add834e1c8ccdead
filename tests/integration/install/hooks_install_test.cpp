// The agent's hook entries in the coding agents' documents: own-entry tests, install, removal, safe writes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json.h"
#include "integration/install/hooks_install.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Parses test text, recording a failed parse as a non-fatal failure that shows the offending text.
// It then returns a default Json so the test goes on and fails at its own checks instead of
// stopping here.
Json parse(std::string_view text)
{
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error() << " in " << text;
    return parsed.ok() ? parsed.release_value() : Json();
}

// Lists the sibling files whose names begin with "<name>.bak.". For settings.json the prefix is
// "settings.json.bak.", so "settings.json.bak.1700000000" matches and a file merely named
// settings.json does not.
std::vector<std::string> backups_of(const fs::path& file)
{
    std::vector<std::string> names;
    std::string prefix = file.filename().string() + ".bak.";
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        std::string name = entry.path().filename().string();
        // rfind with a start position of 0 can only match at index 0, so this is a starts-with
        // test.
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    // Directory iteration order is unspecified, so the names are sorted to give the callers a
    // stable, comparable list.
    std::sort(names.begin(), names.end());
    return names;
}

// All the first hook commands of one event array, in order.
std::vector<std::string> commands(const Json& document, const std::string& event)
{
    std::vector<std::string> out;
    for (const auto& entry : document["hooks"][event]) {
        for (const auto& hook : entry["hooks"])
            out.push_back(hook.value("command", std::string("<none>")));
    }
    return out;
}

// One row of the ownership table: the entry's JSON text, the expected answer of the Claude test,
// the expected answer of the Codex test, and the reason printed when the row fails.
struct OwnCase {
    const char* entry;
    bool claude;
    bool codex;
    const char* why;
};

// The rows pin the two predicates apart. The Claude test judges only the first hook object's
// string command, while the Codex test looks past non-object elements and joins the commands of
// every hook object. Both tests reject wrong-case text, the arguments alone, the name alone,
// non-string commands and malformed entries.
TEST(OwnHookTests, TableOfEntries)
{
    const OwnCase cases[] = {
        { R"({"hooks":[{"type":"command","command":"\"$HOME/.claude/bin/havrel\" hook --source claude"}]})", true,
            false, "the quoted command this version writes" },
        { R"({"hooks":[{"type":"command","command":"$HOME/.claude/bin/havrel hook --source claude"}]})", true, false,
            "the unquoted command of earlier versions" },
        { R"({"hooks":[{"command":"\"$HOME/.claude/bin/havrel\" plan-update --source claude"}]})", true, false,
            "the plan-update command" },
        { R"({"hooks":[{"command":"\"$HOME/.claude/scripts/havrel.sh\" 'Stopped'"}]})", true, false,
            "the wrapper script" },
        { R"({"hooks":[{"command":"/opt/x/claude-notify.sh"}]})", true, false, "any path of the legacy notify script" },
        { R"({"hooks":[{"command":"python3 ~/claude-havrel-state.py"}]})", true, false, "the legacy state script" },
        { R"({"hooks":[{"command":"claude-notify hook --source claude"}]})", true, false,
            "the legacy program name with the hook arguments" },
        { R"({"hooks":[{"command":"\"$HOME/.claude/bin/havrel\" hook --source codex"}]})", false, true,
            "the Codex hook command" },
        { R"({"hooks":[{"command":"\"$HOME/.claude/bin/havrel\" plan-update --source codex"}]})", false, true,
            "the Codex plan-update command" },
        { R"({"hooks":[{"command":"~/.codex/hooks/codex-notify.sh"}]})", false, true, "the legacy Codex script" },
        { R"({"hooks":[{"command":"codex-havrel-state.py"}]})", false, true, "the legacy Codex state script" },
        { R"({"hooks":[{"command":"havrel hook --source Claude"}]})", false, false, "the test is case-sensitive" },
        { R"({"hooks":[{"command":"mytool hook --source claude"}]})", false, false,
            "the hook arguments alone are not enough" },
        { R"({"hooks":[{"command":"echo havrel"}]})", false, false, "the name alone is not enough" },
        { R"({"hooks":[{"command":"user.sh"},{"command":"\"$HOME/.claude/bin/havrel\" hook --source claude"}]})", false,
            false, "Claude looks at the first hook object only" },
        { R"({"hooks":[{"command":"user.sh"},{"command":"\"$HOME/.claude/bin/havrel\" hook --source codex"}]})", false,
            true, "Codex looks at every hook object" },
        { R"({"hooks":[{"command":"echo havrel"},{"command":"x hook --source codex"}]})", false, true,
            "Codex joins the commands before testing" },
        { R"({"hooks":[7,{"command":"\"$HOME/.claude/bin/havrel\" hook --source codex"}]})", false, true,
            "Codex skips hook elements that are not objects" },
        { R"({"hooks":[7,{"command":"\"$HOME/.claude/bin/havrel\" hook --source claude"}]})", false, false,
            "Claude needs the first element to be an object" },
        { R"({"hooks":[{"command":42}]})", false, false, "a command that is not a string" },
        { R"({"hooks":[]})", false, false, "no hook object" },
        { R"({"hooks":{"command":"havrel.sh"}})", false, false, "hooks that is not an array" },
        { R"({"command":"havrel.sh"})", false, false, "no hooks member" },
        { R"(["havrel.sh"])", false, false, "an entry that is not an object" },
    };
    // Each row is checked against both predicates, so a row meant for one agent also proves that
    // the other agent's test rejects it.
    for (const auto& c : cases) {
        Json entry = parse(c.entry);
        EXPECT_EQ(is_own_claude_hook(entry), c.claude) << c.why << ": " << c.entry;
        EXPECT_EQ(is_own_codex_hook(entry), c.codex) << c.why << ": " << c.entry;
    }
}

TEST(EntryCommand, FirstHookCommandOnly)
{
    // Only hooks[0] is consulted. A first hook without a command gives nullopt even though the
    // second hook has one, and an empty hooks array gives nullopt as well.
    EXPECT_EQ(entry_command(parse(R"({"hooks":[{"command":"a"},{"command":"b"}]})")), "a");
    EXPECT_EQ(entry_command(parse(R"({"hooks":[{"type":"command"},{"command":"b"}]})")), std::nullopt);
    EXPECT_EQ(entry_command(parse(R"({"hooks":[]})")), std::nullopt);
}

TEST(AddHookEntryOnce, SkipsAnEntryWithTheSameCommand)
{
    // The existing Stop entry carries an extra timeout, yet the new entry with the same command
    // still counts as a duplicate, so the match is by command and not by the whole object.
    Json hooks = parse(R"({"Stop":[{"hooks":[{"command":"x","timeout":1}]}],"Bad":{}})");
    ASSERT_TRUE(add_hook_entry_once(hooks, "Stop", parse(R"({"hooks":[{"command":"x"}]})")).ok());
    EXPECT_EQ(hooks["Stop"].size(), 1u) << "the same command is not added twice";
    // An entry with an empty hooks array and one with no hooks member both count as the empty
    // command. The first of them is appended, taking Stop from 1 to 2 entries, and the second is
    // then skipped as a duplicate.
    ASSERT_TRUE(add_hook_entry_once(hooks, "Stop", parse(R"({"hooks":[]})")).ok());
    ASSERT_TRUE(add_hook_entry_once(hooks, "Stop", parse(R"({})")).ok());
    EXPECT_EQ(hooks["Stop"].size(), 2u) << "two entries without a command count as the same (empty) command";
    // The event member must already be an array: an object ("Bad") and an absent member ("None")
    // both fail with the event's name, and neither gets an array created for it.
    EXPECT_EQ(add_hook_entry_once(hooks, "Bad", parse("{}")).error(), "Bad array missing");
    EXPECT_EQ(add_hook_entry_once(hooks, "None", parse("{}")).error(), "None array missing");
}

TEST(StripOwnHooks, KeepsTheUsersCommandsInASharedEntry)
{
    // The first entry loses only its own hook and keeps its matcher and the user's command. The
    // second entry is all own hooks, so it goes. The third entry matches the Codex test only as a
    // joined whole, and none of its hook objects is own on its own, so it stays whole.
    Json codex = parse(R"([
        {"hooks":[{"command":"notify-send done"},{"command":"\"$HOME/.claude/bin/havrel\" hook --source codex"}],"matcher":"*"},
        {"hooks":[{"command":"\"$HOME/.claude/bin/havrel\" hook --source codex"}]},
        {"hooks":[{"command":"echo havrel"},{"command":"x hook --source codex"}]},
        {"hooks":[{"command":"mine"}]}])");
    // The true result reports that something was removed.
    EXPECT_TRUE(strip_own_hooks(codex, HookAgent::Codex));
    EXPECT_EQ(codex, parse(R"([
        {"hooks":[{"command":"notify-send done"}],"matcher":"*"},
        {"hooks":[{"command":"echo havrel"},{"command":"x hook --source codex"}]},
        {"hooks":[{"command":"mine"}]}])"))
        << "only the agent's hook objects go; an entry goes only when nothing of the user's is left in it";

    // For Claude only the first hook is judged. An own first hook is removed while "say hi" stays,
    // and an own hook in second place leaves its entry untouched.
    Json claude = parse(R"([
        {"hooks":[{"command":"\"$HOME/.claude/bin/havrel\" hook --source claude"},{"command":"say hi"}]},
        {"hooks":[{"command":"say first"},{"command":"\"$HOME/.claude/bin/havrel\" hook --source claude"}]}])");
    EXPECT_TRUE(strip_own_hooks(claude, HookAgent::Claude));
    EXPECT_EQ(claude, parse(R"([
        {"hooks":[{"command":"say hi"}]},
        {"hooks":[{"command":"say first"},{"command":"\"$HOME/.claude/bin/havrel\" hook --source claude"}]}])"))
        << "an own first hook no longer takes the user's second hook with it; a foreign first hook keeps the entry "
           "whole";

    // Elements that are not objects pass through as they are. With nothing removed the call
    // returns false and the array compares equal to its input.
    Json untouched = parse(R"([{"hooks":[{"command":"mine"}]}, 3, "x"])");
    EXPECT_FALSE(strip_own_hooks(untouched, HookAgent::Claude));
    EXPECT_EQ(untouched, parse(R"([{"hooks":[{"command":"mine"}]}, 3, "x"])"));
}

TEST(InstallClaudeHooks, MissingFileGetsTheThirteenEntriesAndNoBackup)
{
    TempHome home;
    ASSERT_TRUE(install_claude_hooks(home.path()).ok());
    // No settings file exists yet, so the install creates it holding a single "hooks" member with
    // ten event arrays.
    fs::path path = home.path() / ".claude/settings.json";
    Json document = parse(home.read(".claude/settings.json"));
    ASSERT_EQ(document.size(), 1u);
    ASSERT_EQ(document["hooks"].size(), 10u);
    // Within an event the entries appear in a fixed order, here wrapper, hook, then plan-update
    // for Stop.
    EXPECT_EQ(commands(document, "Stop"),
        (std::vector<std::string> { std::string(claude_wrapper_stopped_command), std::string(claude_hook_command),
            std::string(claude_plan_update_command) }));
    EXPECT_EQ(commands(document, "Notification"),
        (std::vector<std::string> {
            std::string(claude_wrapper_needs_input_command), std::string(claude_hook_command) }));
    EXPECT_EQ(document["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"], 86400);
    // PreToolUse's hook is written without a timeout key, so a timeout is set only on the events
    // that carry one, such as PermissionRequest.
    EXPECT_FALSE(document["hooks"]["PreToolUse"][0]["hooks"][0].contains("timeout"));
    EXPECT_TRUE(backups_of(path).empty()) << "there was nothing to back up";
    // The mode is read with stat; masking with 0777 leaves the permission bits, which must be
    // owner read and write only.
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new settings file may come to hold secrets";
    std::string text = home.read(".claude/settings.json");
    EXPECT_NE(text.back(), '\n') << "written without a final line feed";
    // Keys are sorted by bytes: "PermissionRequest" and "PostCompact" first differ at their second
    // byte, where 'e' (0x65) is lower than 'o' (0x6F).
    EXPECT_LT(text.find("\"PermissionRequest\""), text.find("\"PostCompact\"")) << "keys in byte order";
}

TEST(InstallClaudeHooks, EmptyFileCountsAsEmptyDocument)
{
    // An empty file and a whitespace-only file both read as an empty object. Because a file did
    // exist, exactly one backup holds its bytes unchanged.
    for (const char* content : { "", " \n\t\r\n" }) {
        TempHome home;
        home.write(".claude/settings.json", content);
        ASSERT_TRUE(install_claude_hooks(home.path()).ok());
        EXPECT_EQ(parse(home.read(".claude/settings.json"))["hooks"].size(), 10u);
        auto backups = backups_of(home.path() / ".claude/settings.json");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(home.read(".claude/" + backups[0]), content) << "the previous bytes are kept beside the file";
    }
}

TEST(InstallClaudeHooks, RefusesDocumentsItCannotWriteBackFaithfully)
{
    struct Case {
        const char* content;
        const char* error_prefix;
        const char* why;
    };
    // The document is well formed apart from its depth: 100000 opening brackets closed by 100000
    // closing brackets. Only the nesting limit can reject it.
    const std::string too_deep
        = "{\"model\":\"opus\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Parse failures carry the "parse: " prefix. The wrong-type cases for hooks and Stop report
    // the member's name instead; those documents parse, and only their shape is refused.
    const Case cases[] = {
        { "{\"model\": \"opus\",}", "parse: ", "a trailing comma: the user is mid-edit, their file must survive" },
        { too_deep.c_str(), "parse: nesting deeper than 512 levels", "nesting beyond the readers' limit" },
        { "{\"hooks\": {}, \"hooks\": {\"Stop\": []}}", "parse: duplicate key \"hooks\"",
            "a repeated key has no faithful sorted form" },
        { "[1, 2]", "parse: the document is not a JSON object", "an array is not replaced by an empty object" },
        { "\xEF\xBB\xBF{}", "parse: ", "a byte order mark is not JSON" },
        { "{\"hooks\": []}", "hooks not object", "hooks of the wrong type" },
        { "{\"hooks\": null}", "hooks not object", "null is not an object either" },
        { "{\"hooks\": {\"Stop\": \"x\"}}", "Stop not array", "an event of the wrong type" },
    };
    for (const auto& c : cases) {
        TempHome home;
        home.write(".claude/settings.json", c.content);
        auto result = install_claude_hooks(home.path());
        ASSERT_FALSE(result.ok()) << c.why;
        // A starts-with check. Where only "parse: " is given, the rest of the parser's message is
        // left free.
        EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.why << ": " << result.error();
        EXPECT_EQ(home.read(".claude/settings.json"), c.content) << c.why;
        EXPECT_TRUE(backups_of(home.path() / ".claude/settings.json").empty())
            << c.why << ": nothing was written, so nothing needs a backup";
        auto removed = uninstall_hooks(home.path());
        // Only a document that does not parse has to make the removal fail too, and that failure
        // must not create the Codex document. Every case, however, must leave the settings bytes
        // as they were after the removal attempt.
        if (std::string_view(c.error_prefix).rfind("parse: ", 0) == 0) {
            EXPECT_FALSE(removed.ok()) << c.why << ": the removal fails the same way";
            EXPECT_FALSE(fs::exists(home.path() / ".codex/hooks.json"));
        }
        EXPECT_EQ(home.read(".claude/settings.json"), c.content) << c.why;
    }
}

TEST(InstallClaudeHooks, DeepestReadableDocumentRoundTrips)
{
    TempHome home;
    // One level for the enclosing object plus max_json_depth - 1 arrays reaches exactly the depth
    // the reader still accepts. The written document must therefore read back whole and not trip
    // the limit on re-reading.
    std::string deep = std::string(max_json_depth - 1, '[') + std::string(max_json_depth - 1, ']');
    home.write(".claude/settings.json", "{\"x\":" + deep + "}");
    ASSERT_TRUE(install_claude_hooks(home.path()).ok());
    Json written = parse(home.read(".claude/settings.json"));
    EXPECT_EQ(to_compact(written["x"]), deep) << "the written document reads back whole";
}

TEST(InstallHooks, ReadOnlyDocumentsAreLeftAlone)
{
    struct Case {
        const char* relative;
        // Function pointers drop default arguments, so every call through this field passes
        // system_clock() explicitly, unlike the one-argument calls elsewhere.
        Result<void> (*install)(const fs::path&, const Clock&);
    };
    const Case cases[] = {
        { ".claude/settings.json", install_claude_hooks },
        { ".codex/hooks.json", install_codex_hooks },
    };
    for (const auto& c : cases) {
        TempHome home;
        const std::string content = R"({"model":"opus"})";
        home.write(c.relative, content);
        const fs::path file = home.path() / c.relative;
        // Mode 0444 leaves no write bit anywhere. The install must fail with a fixed message and
        // leave the content, the mode and the backups untouched.
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        auto result = c.install(home.path(), system_clock());
        ASSERT_FALSE(result.ok()) << c.relative;
        EXPECT_EQ(result.error(), "write: the file is read-only") << c.relative;
        EXPECT_EQ(home.read(c.relative), content) << c.relative;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read)
            << c.relative << ": the user's chmod stands";
        EXPECT_TRUE(backups_of(file).empty()) << c.relative << ": nothing was written, so nothing needs a backup";

        // Once the user lets it be written, the install goes through; made read-only
        // again, a document that needs no change is no failure.
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        ASSERT_TRUE(c.install(home.path(), system_clock()).ok()) << c.relative;
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove);
        EXPECT_TRUE(c.install(home.path(), system_clock()).ok()) << c.relative;
        // The document now holds the agent's hooks, so removing them needs a write and runs into
        // the read-only file again.
        auto removed = uninstall_hooks(home.path());
        ASSERT_FALSE(removed.ok()) << c.relative;
        EXPECT_EQ(removed.error(), "write: the file is read-only") << c.relative;
    }
}

TEST(InstallClaudeHooks, SecondRunChangesNothingAndLeavesNoBackup)
{
    TempHome home;
    home.write(".claude/settings.json", R"({"model":"opus","hooks":{"Stop":[{"hooks":[{"command":"say done"}]}]}})");
    // A manual clock lets the second run happen in a later second. If that run rewrote the file,
    // its backup would get a new name and the count would reach two.
    ManualClock clock;
    ASSERT_TRUE(install_claude_hooks(home.path(), clock).ok());
    std::string once = home.read(".claude/settings.json");
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(install_claude_hooks(home.path(), clock).ok());
    EXPECT_EQ(home.read(".claude/settings.json"), once);
    EXPECT_EQ(backups_of(home.path() / ".claude/settings.json").size(), 1u)
        << "an unchanged document is not rewritten, so backups do not pile up";
    // The install appends after the user's existing entries, so "say done" keeps the first place
    // in Stop.
    EXPECT_EQ(commands(parse(once), "Stop").front(), "say done") << "the user's Stop entry stays first";
}

TEST(InstallClaudeHooks, SymlinkedSettingsKeepTheirLink)
{
    TempHome home;
    home.write("dotfiles/claude-settings.json", R"({"model":"opus"})");
    fs::create_directories(home.path() / ".claude");
    // The link's target is given relative to the .claude folder. The install must write through
    // the link to the file in dotfiles and leave .claude/settings.json a link.
    fs::create_symlink("../dotfiles/claude-settings.json", home.path() / ".claude/settings.json");
    ASSERT_TRUE(install_claude_hooks(home.path()).ok());
    EXPECT_TRUE(fs::is_symlink(home.path() / ".claude/settings.json")) << "a dotfile manager's link must survive";
    Json target = parse(home.read("dotfiles/claude-settings.json"));
    EXPECT_EQ(target["model"], "opus");
    EXPECT_EQ(target["hooks"].size(), 10u) << "the link's target holds the merged document";
}

TEST(BackupSettingsFile, SameSecondKeepsTheFirstBackup)
{
    TempHome home;
    home.write("s.json", "x");
    // The fixed UTC time of 1700000000 seconds names the backup "s.json.bak.1700000000". The
    // backed-up text is the content argument, not the file's current "x".
    ManualClock clock(MonoTime {}, utc_from_unix(1700000000));
    fs::path path = home.path() / "s.json";
    backup_settings_file(path, "original", clock);
    // The second call brings the same bytes in the same second and adds nothing. The third brings
    // different bytes in that second and takes the ".1" suffix instead of overwriting the first
    // backup.
    backup_settings_file(path, "original", clock);
    backup_settings_file(path, "second", clock);
    EXPECT_EQ(home.read("s.json.bak.1700000000"), "original") << "the user's original must not be overwritten";
    EXPECT_EQ(home.read("s.json.bak.1700000000.1"), "second");
    EXPECT_EQ(backups_of(path).size(), 2u) << "the same bytes again need no second copy";
}

TEST(InstallCodexHooks, CreatesTheFolderAndDeletesTheLegacyScript)
{
    TempHome home;
    // There is no .codex folder yet, and the install creates it along with hooks.json.
    ASSERT_TRUE(install_codex_hooks(home.path()).ok());
    Json document = parse(home.read(".codex/hooks.json"));
    EXPECT_EQ(commands(document, "Stop"),
        (std::vector<std::string> { std::string(codex_hook_command), std::string(codex_plan_update_command) }));
    const Json& start = document["hooks"]["SessionStart"][0];
    EXPECT_EQ(start["matcher"], "startup|resume");
    EXPECT_EQ(start["hooks"][0]["statusMessage"], "Registering Codex session");
    std::string text = home.read(".codex/hooks.json");
    // The search for the hooks array starts at SessionStart, and that array must be written before
    // the entry's matcher key.
    EXPECT_LT(text.find("\"hooks\": [", text.find("SessionStart")), text.find("\"matcher\"")) << "hooks before matcher";

    // The legacy script is deleted on a re-install too, even though the document already holds
    // every hook.
    home.write(".codex/hooks/codex-notify.sh", "#!/bin/sh\n");
    ASSERT_TRUE(install_codex_hooks(home.path()).ok());
    EXPECT_FALSE(fs::exists(home.path() / ".codex/hooks/codex-notify.sh"));
}

TEST(UninstallHooks, TakesOutOnlyTheAgentsHooks)
{
    TempHome home;
    // The string member "Odd" does not stop the install, since only the events the install writes
    // to must be arrays.
    home.write(".claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"say done"}]}],"Odd":"keep me"}})");
    home.write(".claude/scripts/havrel.sh", "#!/bin/sh\n");
    ASSERT_TRUE(install_claude_hooks(home.path()).ok());
    ASSERT_TRUE(install_codex_hooks(home.path()).ok());
    ASSERT_TRUE(uninstall_hooks(home.path()).ok());
    Json claude = parse(home.read(".claude/settings.json"));
    EXPECT_EQ(claude["hooks"]["Odd"], "keep me") << "a member that is not an array is left alone";
    EXPECT_EQ(commands(claude, "Stop"), std::vector<std::string> { "say done" });
    // A user's Stop entry survives the removal, while an event that held only the agent's entries
    // remains as an empty array instead of being deleted.
    EXPECT_EQ(claude["hooks"]["PreToolUse"], Json::array()) << "an emptied event stays as an empty array";
    Json codex = parse(home.read(".codex/hooks.json"));
    for (const auto& [event, entries] : codex["hooks"].items())
        EXPECT_TRUE(entries.empty()) << event;
    // The removal also deletes the legacy wrapper script under .claude/scripts.
    EXPECT_FALSE(fs::exists(home.path() / ".claude/scripts/havrel.sh"));

    // Without a home folder the removal fails before touching any file.
    EXPECT_EQ(uninstall_hooks(std::nullopt).error(), "no $HOME");
}

TEST(UninstallHooks, MissingDocumentsStayMissing)
{
    TempHome home;
    // With neither document present the removal succeeds and creates neither file.
    ASSERT_TRUE(uninstall_hooks(home.path()).ok());
    EXPECT_FALSE(fs::exists(home.path() / ".claude/settings.json"));
    EXPECT_FALSE(fs::exists(home.path() / ".codex/hooks.json"));
}

// Every entry of the original document is still there, in its order, after an install.
void expect_entries_kept(const Json& original, const Json& installed, const char* name)
{
    // Keys other than hooks must be equal to the original. Under hooks, each original event's
    // entries must remain as the leading entries, so an install may only append after them.
    // ASSERT_GE returns from this helper only, not from the calling test.
    for (auto it = original.begin(); it != original.end(); ++it) {
        if (it.key() != "hooks") {
            EXPECT_EQ(installed[it.key()], it.value()) << name << ": top-level key " << it.key();
            continue;
        }
        for (const auto& [event, entries] : it.value().items()) {
            const Json& now = installed["hooks"][event];
            ASSERT_GE(now.size(), entries.size()) << name << " " << event;
            for (std::size_t i = 0; i < entries.size(); ++i)
                EXPECT_EQ(now[i], entries[i]) << name << " " << event << " entry " << i;
        }
    }
}

TEST(CapturedDocuments, SurviveInstallAndRemoval)
{
    struct Captured {
        const char* fixture;
        const char* target;
        Result<void> (*install)(const fs::path&, const Clock&);
    };
    const Captured documents[] = {
        { "claude/settings.json", ".claude/settings.json", install_claude_hooks },
        { "codex/hooks.json", ".codex/hooks.json", install_codex_hooks },
    };
    for (const auto& captured : documents) {
        // HAVREL_FIXTURES_DIR is a macro holding the fixtures folder; each fixture is copied into
        // the temporary home as the agent's real document.
        auto original_text = read_file(fs::path(HAVREL_FIXTURES_DIR) / captured.fixture);
        ASSERT_TRUE(original_text.ok()) << original_text.error();
        Json original = parse(original_text.value());
        TempHome home;
        home.write(captured.target, original_text.value());
        ASSERT_TRUE(captured.install(home.path(), system_clock()).ok()) << captured.fixture;
        Json installed = parse(home.read(captured.target));
        expect_entries_kept(original, installed, captured.fixture);
        ASSERT_TRUE(uninstall_hooks(home.path()).ok());
        // The documents are compared after parsing, so the key order and whitespace of the sorted
        // rewrite do not count. Every value, foreign keys included, must match.
        EXPECT_EQ(parse(home.read(captured.target)), original)
            << captured.fixture << ": removal gives back the captured document, every foreign key intact";
    }
}

} // namespace
} // namespace havrel

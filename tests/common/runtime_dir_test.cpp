// Tests of the private runtime folder: which folder the environment names, and what is refused as one.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/runtime_dir.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::make_other_users_folder;
using testing::TempDir;
using testing::TempHome;

// The other test account's user id, used below as the new owner when a folder is handed to that
// user with chown.
constexpr uid_t nobody = testing::other_user;

// Reads the path itself and not what a symbolic link points to, because lstat does not follow
// links. Returns 0 when the path cannot be examined, so a missing folder never matches an expected
// mode such as 0700.
unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type bits, so a folder made 0700 compares equal to 0700u.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each case gives private_runtime_folder a value for XDG_RUNTIME_DIR and a home folder. Only a
// usable value yields its own havrel subfolder; every refused value falls back to run inside the
// state folder under home.
TEST(PrivateRuntimeFolder, XdgRuntimeDirOnlyWhenItIsTheUsersOwn)
{
    TempDir dir;
    const fs::path own = dir.path() / "own";
    const fs::path shared = dir.path() / "shared";
    const fs::path link = dir.path() / "link";
    fs::create_directory(own);
    fs::create_directory(shared);
    ::chmod(own.c_str(), 0700);
    ::chmod(shared.c_str(), 0755);
    // The link points at own, the one acceptable folder, so its refusal shows that the link itself
    // is rejected, whatever its target.
    fs::create_directory_symlink(own, link);
    const fs::path home = dir.path() / "home";
    // Expected for every refused value. home is never created in this test, so the fallback is
    // chosen from the path alone, without the folder existing.
    const fs::path fallback = home / ".havrel" / "run";
    struct Case {
        // nullopt stands for an unset variable, which the cases keep apart from a variable set to
        // the empty string.
        std::optional<std::string> value;
        fs::path folder;
        const char* why;
    };
    const Case cases[] = {
        { own.string(), own / "havrel", "the user's own runtime folder" },
        { link.string(), fallback, "a symbolic link, even to the user's folder" },
        { std::nullopt, fallback, "unset" },
        { "", fallback, "empty" },
        { "relative/run", fallback, "not an absolute path" },
        { (dir.path() / "missing").string(), fallback, "no such folder" },
        { shared.string(), fallback, "others may enter it" },
        { (dir.path() / "file").string(), fallback, "not a folder" },
    };
    // The plain file for the "not a folder" case is written after the table, which only holds its
    // path; it exists before the loop runs.
    std::ofstream(dir.path() / "file") << "x";
    for (const Case& c : cases) {
        // The call takes a string_view, so a view of the case's own string is made only when a
        // value is present, keeping unset distinct from empty.
        std::optional<std::string_view> value;
        if (c.value)
            value = *c.value;
        EXPECT_EQ(private_runtime_folder(value, home), c.folder) << c.why;
    }
    // With neither a variable nor a home folder, the result is /tmp/havrel- followed by the
    // effective user id, for example /tmp/havrel-1000 for uid 1000.
    EXPECT_EQ(private_runtime_folder(std::nullopt, std::nullopt), "/tmp/havrel-" + std::to_string(::geteuid()))
        << "only without a home folder does it fall back to /tmp";
}

// A 0700 folder owned by someone else passes every mode test, so only its owner can send the
// choice to the fallback.
TEST(PrivateRuntimeFolder, NotAnotherUsersXdgRuntimeDir)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    TempDir dir;
    const fs::path theirs = dir.path() / "theirs";
    // ASSERT_NO_FATAL_FAILURE ends the test here if the helper's own assertions failed, so the
    // call below never sees a half-made folder.
    ASSERT_NO_FATAL_FAILURE(make_other_users_folder(theirs, 0700));
    EXPECT_EQ(private_runtime_folder(theirs.string(), dir.path() / "home"), dir.path() / "home" / ".havrel" / "run");
}

// Without a usable XDG_RUNTIME_DIR the folder used to be /tmp/havrel-<uid>, which any other user
// could make first (a folder, a link, a file) and so switch hook intake off. The fallback is now
// made in the state folder, where only the user can create anything.
TEST(PrivateRuntimeFolder, FallbackIsMadeInTheHomeFolderWhateverOthersPutInTmp)
{
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directory(home);
    // home exists but has no .havrel yet; the path is chosen first, and only make_runtime_folder
    // creates anything.
    const fs::path folder = private_runtime_folder(std::nullopt, home);
    EXPECT_EQ(folder, home / ".havrel" / "run");
    // One call makes both .havrel and run, each with mode 0700, as the two checks that follow
    // show.
    ASSERT_TRUE(make_runtime_folder(folder, home).ok()) << "the state folder is made on the way";
    EXPECT_EQ(mode_of(home / ".havrel"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    // Folders already in place are accepted as they are, so the folder can be made on every start.
    ASSERT_TRUE(make_runtime_folder(folder, home).ok()) << "and found again";
}

TEST(MakePrivateFolder, CreatesOrTightensTheUsersFolderAndRefusesEverythingElse)
{
    TempDir dir;
    const fs::path created = dir.path() / "created";
    // created does not exist yet; only its parent, the temporary folder, does.
    ASSERT_TRUE(make_private_folder(created).ok());
    EXPECT_EQ(mode_of(created), 0700u) << "created private";

    const fs::path loose = dir.path() / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0777);
    // A folder the user owns is tightened from 0777 to 0700 rather than refused.
    ASSERT_TRUE(make_private_folder(loose).ok());
    EXPECT_EQ(mode_of(loose), 0700u) << "the user's own folder loses the rights of others";

    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(target, link);
    // target stays 0755, so any tightening done through the link would show as a changed mode
    // below.
    auto linked = make_private_folder(link);
    ASSERT_FALSE(linked.ok()) << "a symbolic link is refused, even to the user's own folder";
    // The message names the path as given, the link, not its target.
    EXPECT_EQ(linked.error(), link.string() + " is no folder of its own (a symbolic link or a file)");
    EXPECT_EQ(mode_of(target), 0755u) << "nothing behind a link is changed";

    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "user data";
    EXPECT_FALSE(make_private_folder(file).ok());
    // The file keeps its nine bytes of "user data", so the refusal neither truncated nor replaced
    // it.
    EXPECT_EQ(fs::file_size(file), 9u);

    // no-parent does not exist, and the call fails rather than creating the missing parent.
    EXPECT_FALSE(make_private_folder(dir.path() / "no-parent" / "folder").ok());
}

TEST(MakePrivateFolder, RefusesAnotherUsersFolder)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    TempDir dir;
    const fs::path foreign = dir.path() / "foreign";
    // The foreign folder is left at 0777; the check below shows that the refusal does not change
    // its mode either.
    ASSERT_NO_FATAL_FAILURE(make_other_users_folder(foreign, 0777));
    auto refused = make_private_folder(foreign);
    ASSERT_FALSE(refused.ok()) << "another user's folder is refused";
    EXPECT_EQ(refused.error(), foreign.string() + " belongs to another user");
    EXPECT_EQ(mode_of(foreign), 0777u);
}

// ~/.havrel itself a symbolic link to another user's open folder: only the last folder, run,
// was checked, so the socket, the caches (and the state files) went into the other user's
// folder. The state folder is checked first, and nothing is made behind it.
TEST(MakeRuntimeFolder, ALinkedStateFolderIsRefusedAndNothingIsMadeBehindIt)
{
    TempHome temp_home; // HOME, for the agent's own form below
    TempDir dir;
    const fs::path home = temp_home.path();
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0777);
    // The state folder .havrel is itself a link to a world-writable folder, and run beneath it
    // does not exist.
    fs::create_directory_symlink(elsewhere, home / ".havrel");
    const fs::path folder = private_runtime_folder(std::nullopt, home);
    // The path is still chosen as home/.havrel/run; the link is only caught when the folder is
    // made or checked.
    ASSERT_EQ(folder, home / ".havrel" / "run");

    // Both forms, one with home given and one taking it from HOME, must refuse with the same
    // message, which names .havrel rather than run.
    for (auto made : { make_runtime_folder(folder, home), make_runtime_folder(folder) }) {
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error(), (home / ".havrel").string() + " is no folder of its own (a symbolic link or a file)");
    }
    // check_runtime_folder only inspects, and it refuses the linked state folder with the same
    // message.
    auto checked = check_runtime_folder(folder, home);
    ASSERT_FALSE(checked.ok()) << "the hook command refuses it as well";
    EXPECT_EQ(checked.error(), (home / ".havrel").string() + " is no folder of its own (a symbolic link or a file)");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is made in the folder behind the link";
    EXPECT_EQ(mode_of(elsewhere), 0777u) << "nor is it changed";
}

// What the hook command, which changes nothing, accepts as its runtime folder and the state
// folder holding it.
TEST(CheckRuntimeFolder, AcceptsOnlyFoldersOfTheUsersOwnThatNoOneElseMayChange)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> make;
        std::optional<std::string> error; // with the folder's path before it
        const char* folder; // the folder named in the error
    };
    // Makes .havrel with state_mode and, only when run_mode is given, run beneath it. Each mode is
    // set with chmod after creation so the umask cannot narrow it.
    auto folder_of = [](const fs::path& home, unsigned state_mode, std::optional<unsigned> run_mode) {
        fs::create_directory(home / ".havrel");
        ::chmod((home / ".havrel").c_str(), state_mode);
        if (run_mode) {
            fs::create_directory(home / ".havrel" / "run");
            ::chmod((home / ".havrel" / "run").c_str(), *run_mode);
        }
    };
    // Missing folders pass, and so do read and enter rights for others. Write rights for the group
    // or others, a link and a file for run all fail, and the error names the first folder that
    // fails.
    const Case cases[] = {
        { "nothing made yet", [](const fs::path&) {}, std::nullopt, "" },
        { "no run yet", [&](const fs::path& home) { folder_of(home, 0700, std::nullopt); }, std::nullopt, "" },
        { "as the agent makes them", [&](const fs::path& home) { folder_of(home, 0700, 0700); }, std::nullopt, "" },
        { "others may read", [&](const fs::path& home) { folder_of(home, 0755, 0755); }, std::nullopt, "" },
        { "others may write the state folder", [&](const fs::path& home) { folder_of(home, 0777, 0700); },
            " may be changed by other users", ".havrel" },
        { "the group may write run", [&](const fs::path& home) { folder_of(home, 0700, 0770); },
            " may be changed by other users", ".havrel/run" },
        { "a linked state folder",
            [&](const fs::path& home) { fs::create_directory_symlink(dir.path() / "target", home / ".havrel"); },
            " is no folder of its own (a symbolic link or a file)", ".havrel" },
        { "a linked run",
            [&](const fs::path& home) {
                folder_of(home, 0700, std::nullopt);
                fs::create_directory_symlink(dir.path() / "target", home / ".havrel" / "run");
            },
            " is no folder of its own (a symbolic link or a file)", ".havrel/run" },
        { "a file for run",
            [&](const fs::path& home) {
                folder_of(home, 0700, std::nullopt);
                std::ofstream(home / ".havrel" / "run") << "x";
            },
            " is no folder of its own (a symbolic link or a file)", ".havrel/run" },
    };
    // The target of both link cases is a proper 0700 folder, so those cases fail because of the
    // link alone.
    fs::create_directory(dir.path() / "target");
    ::chmod((dir.path() / "target").c_str(), 0700);
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own folder, home0, home1 and so on, so nothing one case makes affects
        // the next.
        const fs::path home = dir.path() / ("home" + std::to_string(n++));
        fs::create_directory(home);
        c.make(home);
        auto checked = check_runtime_folder(home / ".havrel" / "run", home);
        // ok() must be false exactly when the case expects an error.
        EXPECT_EQ(checked.ok(), !c.error) << c.name;
        if (c.error) {
            // The expected message is the failing folder's full path followed by the case's text,
            // for example home6/.havrel followed by " is no folder of its own (a symbolic link or
            // a file)".
            EXPECT_EQ(checked.error(), (home / c.folder).string() + *c.error) << c.name;
        }
    }
    // With no home given, no state folder is checked, so even a folder that does not exist,
    // outside any home, is accepted.
    EXPECT_TRUE(check_runtime_folder(dir.path() / "home-elsewhere" / "havrel", std::nullopt).ok())
        << "a runtime folder elsewhere stands alone";
}

TEST(CheckRuntimeFolder, RefusesAnotherUsersStateFolder)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".havrel" / "run");
    ::chmod((home / ".havrel").c_str(), 0700);
    ::chmod((home / ".havrel" / "run").c_str(), 0700);
    // Only .havrel is handed to the other user. run stays this user's at 0700, so the refusal
    // comes from the state folder's owner alone.
    ASSERT_EQ(::chown((home / ".havrel").c_str(), nobody, nobody), 0);
    auto checked = check_runtime_folder(home / ".havrel" / "run", home);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), (home / ".havrel").string() + " belongs to another user");
    // make_runtime_folder gives the same refusal, so it checks the state folder's owner before
    // making anything.
    auto made = make_runtime_folder(home / ".havrel" / "run", home);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), (home / ".havrel").string() + " belongs to another user");
}

} // namespace
} // namespace havrel

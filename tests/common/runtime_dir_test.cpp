// Tests of the private runtime folder: which folder the environment names, and what is refused as one.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/runtime_dir.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t nobody = 65534;

unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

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
    fs::create_directory_symlink(own, link);
    const fs::path home = dir.path() / "home";
    const fs::path fallback = home / ".havrel" / "run";
    struct Case {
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
    std::ofstream(dir.path() / "file") << "x";
    for (const Case& c : cases) {
        std::optional<std::string_view> value;
        if (c.value)
            value = *c.value;
        EXPECT_EQ(private_runtime_folder(value, home), c.folder) << c.why;
    }
    EXPECT_EQ(private_runtime_folder(std::nullopt, std::nullopt), "/tmp/havrel-" + std::to_string(::geteuid()))
        << "only without a home folder does it fall back to /tmp";
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);
        EXPECT_EQ(private_runtime_folder(own.string(), home), fallback) << "another user's folder";
    }
}

// Without a usable XDG_RUNTIME_DIR the folder used to be /tmp/havrel-<uid>, which any other user
// could make first (a folder, a link, a file) and so switch hook intake off. The fallback is now
// made in the state folder, where only the user can create anything.
TEST(PrivateRuntimeFolder, FallbackIsMadeInTheHomeFolderWhateverOthersPutInTmp)
{
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directory(home);
    const fs::path folder = private_runtime_folder(std::nullopt, home);
    EXPECT_EQ(folder, home / ".havrel" / "run");
    ASSERT_TRUE(make_runtime_folder(folder).ok()) << "the state folder is made on the way";
    EXPECT_EQ(mode_of(home / ".havrel"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    ASSERT_TRUE(make_runtime_folder(folder).ok()) << "and found again";
}

TEST(MakePrivateFolder, CreatesOrTightensTheUsersFolderAndRefusesEverythingElse)
{
    TempDir dir;
    const fs::path created = dir.path() / "created";
    ASSERT_TRUE(make_private_folder(created).ok());
    EXPECT_EQ(mode_of(created), 0700u) << "created private";

    const fs::path loose = dir.path() / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0777);
    ASSERT_TRUE(make_private_folder(loose).ok());
    EXPECT_EQ(mode_of(loose), 0700u) << "the user's own folder loses the rights of others";

    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(target, link);
    auto linked = make_private_folder(link);
    ASSERT_FALSE(linked.ok()) << "a symbolic link is refused, even to the user's own folder";
    EXPECT_EQ(linked.error(), link.string() + " is no folder of its own (a symbolic link or a file)");
    EXPECT_EQ(mode_of(target), 0755u) << "nothing behind a link is changed";

    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "user data";
    EXPECT_FALSE(make_private_folder(file).ok());
    EXPECT_EQ(fs::file_size(file), 9u);

    EXPECT_FALSE(make_private_folder(dir.path() / "no-parent" / "folder").ok());

    if (::geteuid() == 0) {
        const fs::path foreign = dir.path() / "foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0777);
        ASSERT_EQ(::chown(foreign.c_str(), nobody, nobody), 0);
        auto refused = make_private_folder(foreign);
        ASSERT_FALSE(refused.ok()) << "another user's folder is refused";
        EXPECT_EQ(refused.error(), foreign.string() + " belongs to another user");
        EXPECT_EQ(mode_of(foreign), 0777u);
    }
}

} // namespace
} // namespace havrel

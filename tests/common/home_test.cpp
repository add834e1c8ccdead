// Tests for the home folder lookup and umask-proof folder creation.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/home.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// Sets the process umask for the life of a scope and restores the earlier one on destruction, so
// that a test's umask of 0777 cannot reach later tests in the same process.
class ScopedUmask {
public:
    // umask returns the mask it replaces, and that mask is kept in m_old for the destructor.
    explicit ScopedUmask(mode_t mask)
        : m_old(umask(mask))
    {
    }
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

// Returns only the permission bits, including setuid, setgid and sticky: 07777 drops the file type
// bits, so a folder with st_mode 040700 gives 0700. A failed stat records a test failure and
// yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The answer home_dir must give when HOME is unusable: the home from the password entry of the
// real user id. It is none when there is no entry, no home, or a home that is not an absolute
// path.
std::optional<fs::path> password_home()
{
    passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(entry->pw_dir);
}

TEST(HomeDir, PrefersAbsoluteHome)
{
    TempHome home;
    // home_dir must return the temporary home unchanged, and state_dir must be .havrel directly
    // beneath it.
    EXPECT_EQ(home_dir(), home.path());
    EXPECT_EQ(state_dir(), home.path() / ".havrel");
}

TEST(HomeDir, EmptyOrRelativeHomeFallsBackToPasswordEntry)
{
    TempHome home; // restores HOME afterwards
    // An empty HOME, a relative HOME and a literal tilde are all refused. The tilde is not
    // expanded. Each must give exactly what password_home gives, including none.
    for (const char* value : { "", "relative/home", "~" }) {
        setenv("HOME", value, 1);
        EXPECT_EQ(home_dir(), password_home()) << "HOME=\"" << value << "\" names no usable folder";
    }
    // An unset HOME takes the same fallback as an unusable one.
    unsetenv("HOME");
    EXPECT_EQ(home_dir(), password_home()) << "unset HOME";
}

TEST(StateDir, CreatedWith0700UnderAnyUmask)
{
    TempHome home;
    // HOME points two levels below the temporary home, so the folders a and a/b must both be
    // created before .havrel.
    fs::path nested = home.path() / "a" / "b";
    setenv("HOME", nested.c_str(), 1);
    // Under this mask only a mode applied whatever the umask can yield 0700.
    ScopedUmask mask(0777); // mkdir alone would give mode 0000
    auto made = ensure_state_dir();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), nested / ".havrel");
    EXPECT_EQ(mode_of(nested / ".havrel"), 0700u);
    EXPECT_EQ(mode_of(home.path() / "a"), 0700u) << "missing parents are created private too";
    EXPECT_EQ(mode_of(nested), 0700u);
}

TEST(StateDir, ExistingFolderIsTightened)
{
    TempHome home;
    // The folder already exists with 0755, so the test checks that it is tightened to 0700 rather
    // than accepted as it is.
    fs::create_directory(home.state_dir());
    ASSERT_EQ(chmod(home.state_dir().c_str(), 0755), 0);
    auto made = ensure_state_dir();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(mode_of(home.state_dir()), 0700u) << "a world-readable state folder leaks session data";
}

TEST(StateDir, FileInTheWayIsAnError)
{
    TempHome home;
    // A regular file named .havrel takes the state folder's place.
    home.write(".havrel", "not a folder");
    auto made = ensure_state_dir();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), home.state_dir().string() + " is no folder of its own (a symbolic link or a file)");
    // The file's content is unchanged, so the refusal comes before anything is written to that
    // path.
    EXPECT_EQ(home.read(".havrel"), "not a folder");
}

// ~/.havrel a symbolic link to another user's open folder: the state files went there. Nothing is
// written before the state folder is found to be the user's own, and a link is not, even to a
// folder of the user's.
TEST(StateDir, ALinkIsRefusedAndNothingBehindItChanges)
{
    TempHome home;
    TempDir elsewhere;
    // The target is made world-writable, so any change made through the link would show as a
    // changed mode or as a new entry in the folder.
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0777), 0);
    fs::create_directory_symlink(elsewhere.path(), home.state_dir());
    auto made = ensure_state_dir();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), home.state_dir().string() + " is no folder of its own (a symbolic link or a file)");
    EXPECT_EQ(mode_of(elsewhere.path()), 0777u) << "the folder behind the link is not changed";
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::is_symlink(home.state_dir())) << "nor is the user's link";
}

TEST(StateDir, AnotherUsersFolderIsRefused)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    TempHome home;
    fs::create_directory(home.state_dir());
    // The folder is opened wide and then given away. Under POSIX, handing a file to another owner
    // needs privilege and a second account, which the macro above guards.
    ASSERT_EQ(chmod(home.state_dir().c_str(), 0777), 0);
    ASSERT_EQ(chown(home.state_dir().c_str(), testing::other_user, testing::other_user), 0);
    auto made = ensure_state_dir();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), home.state_dir().string() + " belongs to another user");
    // The refused folder keeps its 0777 mode: ownership is checked before anything is tightened.
    EXPECT_EQ(mode_of(home.state_dir()), 0777u);
}

TEST(CreateDirs, CreatesMissingParentsWithModeAndKeepsExistingOnes)
{
    TempDir dir;
    // The existing parent gets 0755, so it can be told apart from the 0750 that create_dirs gives
    // to the folders it makes.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ScopedUmask mask(0777);
    fs::path target = dir.path() / "x" / "y" / "z";
    // The three levels x, y and z are all missing, and each must get 0750 despite the 0777 umask.
    auto made = create_dirs(target, 0750);
    ASSERT_TRUE(made.ok()) << made.error();
    for (const fs::path& p : { dir.path() / "x", dir.path() / "x" / "y", target })
        EXPECT_EQ(mode_of(p), 0750u) << p << " must get the requested mode whatever the umask";
    EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing parent must not be changed";
    EXPECT_TRUE(create_dirs(target, 0700).ok()) << "an existing folder is success";
    EXPECT_EQ(mode_of(target), 0750u) << "an existing folder keeps its mode";
    // Appending an empty component to a path adds a trailing separator, so the last element of the
    // path is empty.
    EXPECT_TRUE(create_dirs(dir.path() / "x" / "y" / "w" / "", 0700).ok()) << "a trailing separator is allowed";
}

TEST(CreateDirs, FileInThePathIsAnError)
{
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // The parent named "file" is a regular file, so nothing can be created beneath it. The message
    // is the system's wording for ENOTDIR.
    auto made = create_dirs(dir.path() / "file" / "sub", 0700);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "Not a directory");
}

} // namespace
} // namespace havrel

// Tests for atomic file replacement and bounded reads.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;

// Sets the process-wide umask for as long as the object lives; umask() returns the mask it
// replaces, which is kept so the destructor can put it back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_old(umask(mask))
    {
    }
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

class AtomicFileTest : public ::testing::Test {
protected:
    fs::path at(const fs::path& relative) const { return m_dir.path() / relative; }

    // Reads in binary mode so every byte, including zero bytes, comes back unchanged.
    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The chmod() sets the exact mode, because the mode an open creates a file with is narrowed by
    // the umask. A failed ASSERT here returns from put() only, not from the calling test.
    static void put(const fs::path& path, std::string_view content, mode_t mode = 0644)
    {
        std::ofstream(path, std::ios::binary) << content;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // Keeps the permission bits and the setuid, setgid and sticky bits, and drops the file-type
    // bits: a regular file with st_mode 0100600 gives 0600.
    static unsigned mode_of(const fs::path& path)
    {
        struct stat st { };
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Every name in a folder: a leftover temporary file shows up here.
    static std::set<std::string> names_in(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    testing::TempDir m_dir;
};

// With umask 0, nothing narrows the mode of a newly created file, so the 0600 it gets must come
// from the write itself.
TEST_F(AtomicFileTest, CreatesFileWithExactModeUnderPermissiveUmask)
{
    ScopedUmask mask(0);
    auto written = write_file_atomic(at("state.json"), "{}\n");
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(contents(at("state.json")), "{}\n");
    EXPECT_EQ(mode_of(at("state.json")), 0600u) << "files in the state folder must never be group or world readable";
    EXPECT_EQ(names_in(m_dir.path()), std::set<std::string> { "state.json" }) << "no temporary file may stay behind";
}

// An applied umask of 077 would turn 0644 into 0600, so reading back 0644 shows the requested mode
// is set explicitly.
TEST_F(AtomicFileTest, RequestedModeIsNotNarrowedByUmask)
{
    ScopedUmask mask(077);
    ASSERT_TRUE(write_file_atomic(at("settings.json"), "x", 0644).ok());
    EXPECT_EQ(mode_of(at("settings.json")), 0644u);
}

// Three cases: Replace over an existing file, Keep over an existing file, and Keep where no file
// exists yet.
TEST_F(AtomicFileTest, ReplaceAndKeepModes)
{
    put(at("replace"), "old", 0644);
    ASSERT_TRUE(write_file_atomic(at("replace"), "new", 0600, ExistingMode::Replace).ok());
    EXPECT_EQ(contents(at("replace")), "new");
    EXPECT_EQ(mode_of(at("replace")), 0600u) << "Replace gives the new file the requested mode";

    put(at("keep"), "old", 0640);
    ASSERT_TRUE(write_file_atomic(at("keep"), "new", 0600, ExistingMode::Keep).ok());
    EXPECT_EQ(contents(at("keep")), "new");
    EXPECT_EQ(mode_of(at("keep")), 0640u) << "Keep carries a user's permission bits over";

    ASSERT_TRUE(write_file_atomic(at("fresh"), "new", 0604, ExistingMode::Keep).ok());
    EXPECT_EQ(mode_of(at("fresh")), 0604u) << "Keep with no existing file uses the requested mode";
    EXPECT_EQ(names_in(m_dir.path()), (std::set<std::string> { "fresh", "keep", "replace" }));
}

TEST_F(AtomicFileTest, EmptyAndLargeContentRoundTrip)
{
    ASSERT_TRUE(write_file_atomic(at("empty"), "").ok());
    EXPECT_EQ(read_file(at("empty")).value(), "");
    // 3 << 20 is 3,145,728 bytes. The byte formula mixes i * 31 with i / 4096, so the content
    // varies and includes zero bytes; a write that stopped early, or at a NUL, would fail the
    // comparison.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 4096);
    ASSERT_TRUE(write_file_atomic(at("big"), big).ok());
    auto back = read_file(at("big"));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), big) << "every byte must arrive, through partial writes if need be";
}

// One symbolic-link layout, the file the write must end up in, and whether that file exists before
// the write.
struct LinkCase {
    const char* why;
    // Links as (name, target text) in the folder links/; "@x" stands for the absolute
    // path of x. The write goes to links/entry.
    std::vector<std::pair<std::string, std::string>> links;
    const char* real_file; // the file that must receive the content
    bool real_file_exists;
};

TEST_F(AtomicFileTest, SymbolicLinksSurviveAndTheirTargetIsReplaced)
{
    const LinkCase cases[] = {
        { "absolute link", { { "entry", "@data/real" } }, "data/real", true },
        { "relative link is read from the link's own folder", { { "entry", "../data/real" } }, "data/real", true },
        { "chain of links", { { "entry", "hop" }, { "links/hop", "../data/real" } }, "data/real", true },
        { "dangling link: its target is created", { { "entry", "../data/missing" } }, "data/missing", false },
    };
    // Each case rebuilds links/ and data/ from scratch, so files left by an earlier case never
    // appear in names_in().
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(at("links"));
        fs::remove_all(at("data"));
        fs::create_directories(at("links"));
        fs::create_directories(at("data"));
        if (c.real_file_exists)
            put(at(c.real_file), "old", 0640);
        for (const auto& [name, target] : c.links) {
            // An "@x" target becomes the absolute path of x inside the temporary folder; any other
            // target is used as relative link text.
            std::string text = target[0] == '@' ? (m_dir.path() / target.substr(1)).string() : target;
            // Only the last name component is used, so "links/hop" creates the link hop inside
            // links/.
            fs::create_symlink(text, at("links") / fs::path(name).filename());
        }
        auto written = write_file_atomic(at("links/entry"), "new", 0600, ExistingMode::Keep);
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_TRUE(fs::is_symlink(at("links/entry"))) << "the link must not be replaced by a plain file";
        EXPECT_EQ(contents(at(c.real_file)), "new");
        // Keep carries over the existing target's 0640; a dangling link's target is created fresh
        // and gets the requested 0600.
        EXPECT_EQ(mode_of(at(c.real_file)), c.real_file_exists ? 0640u : 0600u);
        EXPECT_EQ(contents(at("links/entry")), "new");
        EXPECT_EQ(names_in(at("data")), std::set<std::string> { fs::path(c.real_file).filename().string() })
            << "the temporary file belongs in the target's folder and must be gone";
    }
}

// a and b point at each other. The write must fail with the loop error text and leave only the two
// links in the folder.
TEST_F(AtomicFileTest, LinkLoopIsAnError)
{
    fs::create_symlink("b", at("a"));
    fs::create_symlink("a", at("b"));
    auto written = write_file_atomic(at("a"), "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Too many levels of symbolic links");
    EXPECT_EQ(names_in(m_dir.path()), (std::set<std::string> { "a", "b" }));
}

TEST_F(AtomicFileTest, FailureLeavesTargetUntouchedAndNoTemporaryFile)
{
    // Conditions that hold even for root, which CI runs as.
    auto missing = write_file_atomic(at("no-such-folder/file"), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(at("no-such-folder")));

    // The target is a folder that holds a file, so the test can show that neither the folder nor
    // its contents change.
    fs::create_directories(at("target"));
    put(at("target/inside"), "keep me");
    auto over_folder = write_file_atomic(at("target"), "x");
    ASSERT_FALSE(over_folder.ok()) << "a folder must never be replaced by a file";
    EXPECT_EQ(over_folder.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(at("target")));
    EXPECT_EQ(contents(at("target/inside")), "keep me");
    EXPECT_EQ(names_in(m_dir.path()), std::set<std::string> { "target" }) << "the temporary file must be removed";

    fs::create_symlink("target", at("link-to-folder"));
    ASSERT_FALSE(write_file_atomic(at("link-to-folder"), "x").ok());
    EXPECT_TRUE(fs::is_symlink(at("link-to-folder")));
    EXPECT_EQ(names_in(m_dir.path()), (std::set<std::string> { "link-to-folder", "target" }));
}

TEST_F(AtomicFileTest, ReadFileRefusesWhatIsNotABoundedRegularFile)
{
    put(at("ten"), "0123456789");
    // The bound is inclusive: ten bytes pass a bound of 10 and fail a bound of 9.
    EXPECT_EQ(read_file(at("ten"), 10).value(), "0123456789") << "exactly at the bound is allowed";
    auto too_big = read_file(at("ten"), 9);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error(), "File too large");

    auto missing = read_file(at("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    auto folder = read_file(m_dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");

    // Opening a FIFO for reading blocks until a writer appears, so the expected error shows the
    // call refuses it instead of waiting.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    auto fifo = read_file(at("fifo"));
    ASSERT_FALSE(fifo.ok()) << "a FIFO must be refused, not waited on";
    EXPECT_EQ(fifo.error(), "Not a regular file");

    fs::create_symlink("ten", at("link"));
    EXPECT_EQ(read_file(at("link")).value(), "0123456789") << "a link to a regular file is read through";
}

} // namespace
} // namespace havrel

// Standard-error lines: exact prefixes, and whole lines from concurrent writers.
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

// Sends fd 2 into a file while it lives.
class StderrCapture {
public:
    // Saves a duplicate of the current fd 2 before pointing fd 2 at the file, so the original
    // standard error can be put back later; the file's own descriptor is then closed because fd 2
    // now holds the open file.
    explicit StderrCapture(const std::filesystem::path& file)
        : m_file(file)
    {
        // O_TRUNC starts each capture empty, and O_APPEND makes every write land at the current
        // end, so writes from several threads add to the file instead of overwriting each other.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Restoring in the destructor puts fd 2 back even when an ASSERT leaves the test early.
    ~StderrCapture() { restore(); }

    // Restores fd 2 before reading, so gtest's own messages go to the real standard error and not
    // into the file being read.
    std::string finish()
    {
        restore();
        std::ifstream in(m_file);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    void restore()
    {
        // A value of -1 marks the descriptor as already restored, so finish followed by the
        // destructor restores and closes only once.
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    std::filesystem::path m_file;
    int m_saved = -1;
};

TEST(Log, PrefixesAndLineFeed)
{
    testing::TempDir dir;
    StderrCapture capture(dir.path() / "stderr");
    log_havrel("agent started");
    log_island("window shown");
    log_diag("tokens");
    log_line("", "");
    // Each call ends with exactly one line feed; with an empty tag no ": " separator is written
    // either, so log_line("", "") adds a lone "\n".
    EXPECT_EQ(capture.finish(), "Havrel: agent started\nIsland: window shown\nhavrel: tokens\n\n");
}

TEST(Log, LinesFromManyThreadsNeverInterleave)
{
    testing::TempDir dir;
    StderrCapture capture(dir.path() / "stderr");
    constexpr int thread_count = 8;
    constexpr int lines_each = 300;
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([i] {
            // Thread i repeats one letter ('a' for thread 0 through 'h' for thread 7), so every
            // captured line can be traced to its writer.
            std::string text(200, static_cast<char>('a' + i));
            for (int n = 0; n < lines_each; ++n)
                log_havrel(text);
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::istringstream lines(capture.finish());
    std::map<char, int> counts;
    std::string line;
    while (std::getline(lines, line)) {
        // 208 is the 8 bytes of "Havrel: " plus the 200 letters; any other length means a write
        // was cut or joined to another.
        ASSERT_EQ(line.size(), 208u) << "a line was split or merged with another: " << line;
        ASSERT_EQ(line.substr(0, 8), "Havrel: ");
        // Every byte after the prefix must equal the first letter, or bytes of two writers were
        // mixed inside one line.
        ASSERT_EQ(line.find_first_not_of(line[8], 8), std::string::npos) << "bytes of two lines mixed: " << line;
        ++counts[line[8]];
    }
    // Eight letters with 300 lines each means all 2400 lines arrived and none was lost.
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(thread_count));
    for (auto [letter, count] : counts)
        EXPECT_EQ(count, lines_each) << letter;
}

} // namespace
} // namespace havrel

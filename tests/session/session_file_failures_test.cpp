// sessions.json when things go wrong: a file that cannot be read is kept aside before any save
// replaces it, and saves that fail are said, once as they start to fail and once as they work again.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "session/session_file.h"
#include "session_file_support.h"

namespace havrel {
namespace {

using namespace havrel::session_file_testing;

// A file the agent cannot read at all was replaced by the next save without a word: it is moved
// aside first, byte for byte, under a name no later one takes.
TEST_F(SessionFileTest, AnUnreadableFileIsKeptAsideBeforeAnythingReplacesIt)
{
    SessionList sessions;
    for (int i = 1; i <= 8; ++i)
        sessions.push_back(make_session("s" + std::to_string(i), unix_epoch(), unix_epoch()));
    const std::string eight = serialize_sessions(sessions);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* problem;
    };
    const Case cases[] = {
        { "over the read cap",
            [&](const fs::path& path) {
                // Eight sessions and white space after them, one byte past 64 MiB.
                const std::size_t size = (std::size_t(64) << 20) + 1;
                std::ofstream(path, std::ios::binary) << eight << std::string(size - eight.size(), ' ');
            },
            "File too large" },
        { "cut short",
            [&](const fs::path& path) { std::ofstream(path, std::ios::binary) << eight.substr(0, eight.size() - 40); },
            "not valid JSON" },
        { "not JSON at all", [&](const fs::path& path) { std::ofstream(path, std::ios::binary) << "sessions"; },
            "not valid JSON" },
    };
    ManualClock clock;
    clock.set_utc(*parse_rfc3339("2025-03-01T08:15:30.250Z"));
    const fs::path kept = m_home.state_dir() / "sessions.json.unreadable-20250301T081530Z";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home.state_dir());
        fs::create_directories(m_home.state_dir());
        c.make(file());
        const std::uintmax_t size = fs::file_size(file());
        const std::string head = read_text(file()).substr(0, 4096);

        SessionStore store(clock);
        store.replace_sessions(one_list("sentinel"));
        ::testing::internal::CaptureStderr();
        const auto unreadable = load_sessions(store);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(unreadable);
        EXPECT_EQ(unreadable->problem, c.problem);
        ASSERT_EQ(unreadable->kept_as, kept);
        EXPECT_EQ(ids_of(*store.all_sessions()), std::vector<std::string> { "sentinel" }) << "the store is untouched";
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(fs::file_size(kept), size) << "kept byte for byte";
        EXPECT_EQ(read_text(kept).substr(0, 4096), head);
        EXPECT_EQ(mode_of(kept), 0600u);
        if (unreadable->problem == "File too large") {
            auto whole = read_file(kept, SIZE_MAX);
            ASSERT_TRUE(whole);
            auto records = parse_sessions(whole.value());
            ASSERT_TRUE(records) << records.error();
            EXPECT_EQ(records.value().size(), 8u) << "the eight sessions are all there";
        }
        EXPECT_EQ(said, "Havrel: " + unreadable_file_text(*unreadable) + "\n") << "said once";
        EXPECT_TRUE(said.starts_with("Havrel: could not read \"" + file().string()
            + "\", kept it as \"sessions.json.unreadable-20250301T081530Z\": " + c.problem))
            << said;

        // A second unreadable file in the same second takes the next name; the first stays.
        write_file("second");
        const auto second = load_sessions(store);
        ASSERT_TRUE(second && second->kept_as);
        EXPECT_EQ(*second->kept_as, kept.string() + "-2");
        EXPECT_EQ(fs::file_size(kept), size);
        EXPECT_EQ(read_text(*second->kept_as), "second");

        // The next save writes a new file beside them.
        save_store(store);
        EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "sentinel" });
        EXPECT_EQ(fs::file_size(kept), size);
    }
}

// Only a file that cannot be read is kept: a missing one has nothing to keep, JSON that holds a
// bad session is refused and replaced as before, and a folder in the file's place is left alone.
TEST_F(SessionFileTest, OnlyAnUnreadableRegularFileIsKept)
{
    const std::string bad_session = R"([{"id": "a", "cwd": "", "phase": {"kind": "idle"}}])";
    for (const std::string& text : { std::string(), bad_session }) {
        fs::remove_all(m_home.state_dir());
        if (!text.empty())
            write_file(text);
        SessionStore store;
        EXPECT_FALSE(load_sessions(store));
        EXPECT_EQ(fs::exists(file()), !text.empty());
    }
    fs::remove_all(m_home.state_dir());
    fs::create_directories(file());
    SessionStore store;
    EXPECT_FALSE(load_sessions(store));
    EXPECT_TRUE(fs::is_directory(file()));
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(m_home.state_dir())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "nothing kept beside a file that was not unreadable";
}

// A save that failed said nothing, however long saves went on failing. It is said once as it
// starts to fail and once as it works again; save_failure tells the island why meanwhile.
TEST_F(SessionSaverTest, SavingThatStartsToFailIsSaidOnceAndOnceMoreWhenItWorksAgain)
{
    fs::create_directories(file()); // a folder where the file should go: every write fails
    ::testing::internal::CaptureStderr();
    for (const char* id : { "a", "b", "c" }) {
        m_saver.save_in_background(one_list(id));
        m_saver.wait_for_idle();
        EXPECT_EQ(m_saver.save_failure(), "Is a directory");
    }
    const std::string failing = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failing, "Havrel: could not save sessions to \"" + file().string() + "\": Is a directory\n");

    fs::remove(file());
    ::testing::internal::CaptureStderr();
    m_saver.save_in_background(one_list("d"));
    m_saver.wait_for_idle();
    m_saver.save_in_background(one_list("e"));
    m_saver.wait_for_idle();
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(), "Havrel: sessions saved again to \"" + file().string() + "\"\n");
    EXPECT_EQ(m_saver.save_failure(), std::nullopt);
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "e" });
}

// The final save that failed let the agent end as if all were saved.
TEST_F(SessionSaverTest, AFinalSaveThatFailsSaysSo)
{
    EXPECT_TRUE(m_saver.persist_sessions_if_dirty(DemoMode::Off)) << "nothing to write is no failure";
    fs::create_directories(file());
    m_store.replace_sessions(one_list("last"));
    m_store.mark_changed();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m_saver.persist_sessions_if_dirty(DemoMode::Off));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: could not save sessions to \"" + file().string() + "\" before quitting: Is a directory\n");
    EXPECT_EQ(m_saver.save_failure(), "Is a directory");
}

// An unreadable file that could not be moved aside at the start (every kept name taken here; a
// read-only folder in life) is never written over: each write first tries to move it again.
TEST_F(SessionSaverTest, AnUnreadableFileThatCouldNotBeMovedAsideIsNeverReplaced)
{
    write_file("unreadable");
    const std::string base = file().string() + unreadable_suffix(m_clock.utc_now());
    for (int i = 1; i <= 100; ++i)
        std::ofstream(base + (i == 1 ? "" : "-" + std::to_string(i))) << "taken";
    const auto unreadable = load_sessions(m_store);
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->kept_as);
    EXPECT_EQ(unreadable->keep_error, "File exists");
    m_saver.keep_aside_before_writing(unreadable->path);

    m_saver.save_in_background(one_list("a"));
    m_saver.wait_for_idle();
    EXPECT_EQ(read_text(file()), "unreadable") << "not replaced while it cannot be kept";
    ASSERT_TRUE(m_saver.save_failure());
    EXPECT_NE(m_saver.save_failure()->find("cannot be kept aside: File exists"), std::string::npos)
        << *m_saver.save_failure();

    fs::remove(base + "-7");
    m_saver.save_in_background(one_list("b"));
    m_saver.wait_for_idle();
    EXPECT_EQ(read_text(base + "-7"), "unreadable");
    EXPECT_EQ(saved_ids(file()), std::vector<std::string> { "b" });
    EXPECT_EQ(m_saver.save_failure(), std::nullopt);
}

} // namespace
} // namespace havrel

// The fixtures of the session file's tests: a throwaway HOME, a store on a manual clock and
// its saver, and the small readers the tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/clock.h"
#include "session/session_file.h"
#include "support/temp_home.h"

namespace havrel::session_file_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

inline SessionState make_session(std::string id, UtcTime created, UtcTime updated)
{
    SessionState s;
    s.id = std::move(id);
    s.cwd = "/w";
    s.created_at = created;
    s.last_update = updated;
    return s;
}

// The ids of a list, in order.
inline std::vector<std::string> ids_of(const SessionList& list)
{
    std::vector<std::string> ids;
    for (const auto& s : list)
        ids.push_back(s.id);
    return ids;
}

class SessionFileTest : public ::testing::Test {
protected:
    fs::path file() const { return m_home.state_dir() / "sessions.json"; }
    void write_file(std::string_view text) const { m_home.write(".havrel/sessions.json", text); }

    // Saves the store's current list the way the quit does.
    std::string save_store(SessionStore& store)
    {
        store.mark_changed();
        SessionSaver saver(store);
        saver.persist_sessions_if_dirty(DemoMode::Off);
        return read_text(file());
    }

    TempHome m_home;
};

// A gate that a test opens once; waiting on it never times out by itself.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    std::once_flag opened;
    void open()
    {
        std::call_once(opened, [this] { promise.set_value(); });
    }
    void wait() const { future.wait(); }
};

// Guards a wait that only a broken saver would leave hanging.
inline bool arrives(const std::shared_future<void>& f)
{
    return f.wait_for(30s) == std::future_status::ready;
}

inline SessionList one_list(std::string_view id)
{
    return { make_session(std::string(id), unix_epoch(), unix_epoch()) };
}

inline std::vector<std::string> saved_ids(const fs::path& file)
{
    auto list = parse_sessions(read_text(file));
    EXPECT_TRUE(list) << list.error();
    return list ? ids_of(list.value()) : std::vector<std::string> {};
}

class SessionSaverTest : public SessionFileTest {
protected:
    // A failed assertion must not leave the worker blocked for the saver's join.
    ~SessionSaverTest() override { m_release.open(); }

    // Blocks the first write until `release` opens; `entered` opens when it starts.
    void hold_first_write()
    {
        m_saver.set_test_hooks({
            .before_write =
                [this] {
                    if (m_writes++ == 0) {
                        m_entered.open();
                        m_release.wait();
                    }
                },
            .on_wait = [this] { m_waiting.open(); },
        });
    }

    ManualClock m_clock;
    SessionStore m_store { m_clock };
    std::atomic<int> m_writes { 0 };
    Gate m_entered;
    Gate m_release;
    Gate m_waiting;
    SessionSaver m_saver { m_store };
};

} // namespace havrel::session_file_testing

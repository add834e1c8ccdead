// The desktop's appearance (dark or light), probed in the background at most every 10 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/program_runner.h"

namespace havrel {

inline constexpr std::chrono::milliseconds appearance_probe_interval { 10000 };

// The GNOME setting as gsettings prints it: "'prefer-dark'" is dark, anything else light.
bool gsettings_reads_dark(std::string_view answer);

// The identity of a file or folder: replacing or writing it gives it a new stamp.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file or folder at `path`; none when it is missing or cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

// The dconf databases behind the GNOME settings: the user's ($XDG_CONFIG_HOME, or ~/.config,
// then dconf/user) and the folder of the system's.
std::vector<std::string> dconf_databases();

// The GNOME colour-scheme setting through gsettings, which runs only when the stamps of the
// databases differ from those taken before its last run (or it never ran); meanwhile its last
// answer stands. A run that could not start or timed out is tried again at the next call. One
// caller at a time.
class GnomeColourScheme {
public:
    using StampReader = std::function<std::optional<FileStamp>(const std::string& path)>;

    GnomeColourScheme(
        std::shared_ptr<ProgramRunner> runner, std::vector<std::string> databases, StampReader stamp = file_stamp);

    bool is_dark();

private:
    std::shared_ptr<ProgramRunner> m_runner;
    std::vector<std::string> m_databases;
    StampReader m_stamp;
    std::optional<std::vector<std::optional<FileStamp>>> m_stamps_of_run;
    bool m_dark = false;
};

// The portal's colour scheme (`portal`: its setting, none when it gives no answer) decides when
// it answers: 1, "prefer dark", is dark, any other value light. Without an answer the GNOME
// setting decides.
bool read_dark_mode(const std::function<std::optional<std::uint32_t>()>& portal, GnomeColourScheme& gnome);

// The cached appearance with its throttled refresh: the first call probes on the calling thread;
// a later call at least 10 s after the last probe starts one detached probe thread unless one is
// in flight, and returns the flag held until it reports.
class AppearanceProbe {
public:
    using Reader = std::function<bool()>;
    using ThreadStarter = std::function<void(std::function<void()>)>;

    AppearanceProbe(const Clock& clock, Reader reader, ThreadStarter start_thread);

    bool is_dark_mode();

private:
    std::int64_t elapsed_ms() const;

    struct Shared {
        std::atomic<bool> dark { false };
        std::atomic<std::int64_t> last_probe_ms { -1 }; // -1: never probed
        std::atomic<bool> in_flight { false };
    };

    const Clock& m_clock;
    Reader m_reader;
    ThreadStarter m_start_thread;
    MonoTime m_start;
    std::shared_ptr<Shared> m_shared;
};

} // namespace havrel

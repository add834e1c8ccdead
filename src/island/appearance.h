// The desktop's appearance (dark or light), probed in the background at most every 10 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/program_runner.h"

namespace havrel {

inline constexpr std::chrono::milliseconds appearance_probe_interval { 10000 };

// The colour-scheme preference from the XDG desktop portal's Settings.Read answer, as gdbus
// prints it, e.g. "(<<uint32 1>>,)": 1 is "prefer dark", 2 "prefer light", 0 "no preference".
// None when the text holds no such value.
std::optional<bool> portal_reads_dark(std::string_view answer);

// The GNOME setting as gsettings prints it: "'prefer-dark'" is dark, anything else light.
bool gsettings_reads_dark(std::string_view answer);

// Asks the portal over the session bus, then gsettings; dark when the first that answers says
// dark, light on any failure. Blocks for the children (at most a few seconds).
bool read_dark_mode(ProgramRunner& runner);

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

// The process-wide probe over the desktop's setting, created on first use.
bool is_dark_mode();

} // namespace havrel

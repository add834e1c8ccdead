// The program's clocks, monotonic and wall, behind one interface that tests can set.
#pragma once

#include <chrono>
#include <mutex>

#include "common/time.h"

namespace havrel {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime mono_now() const = 0;
    virtual UtcTime utc_now() const = 0;
};

// The real clocks.
const Clock& system_clock();

// A clock that stands still until a test moves it. Safe to read from any thread.
class ManualClock final : public Clock {
public:
    // Starts at one hour past the steady clock's epoch and at 2025-01-01T00:00:00Z,
    // so that neither reading looks like an unset zero.
    ManualClock();
    ManualClock(MonoTime mono, UtcTime utc);

    MonoTime mono_now() const override;
    UtcTime utc_now() const override;

    void set_utc(UtcTime t);
    void set_mono(MonoTime t);
    // Moves both clocks forward by d.
    void advance(std::chrono::nanoseconds d);

private:
    mutable std::mutex m_mutex;
    MonoTime m_mono;
    UtcTime m_utc;
};

} // namespace havrel

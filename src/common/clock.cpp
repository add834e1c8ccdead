// The real clocks and the manual test clock.
#include "common/clock.h"

namespace havrel {

namespace {

class SystemClock final : public Clock {
public:
    // Reads the steady clock, so intervals measured with it do not jump when the wall clock is
    // set.
    MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() const override
    {
        // The cast gives the time point a nanosecond tick, whatever the period of system_clock is.
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    }
};

} // namespace

const Clock& system_clock()
{
    // Never destroyed: detached workers may read it while the process exits.
    static const SystemClock* const clock = new SystemClock;
    return *clock;
}

ManualClock::ManualClock()
    : ManualClock(MonoTime { std::chrono::hours(1) }, utc_from_unix(1'735'689'600))
{
}

ManualClock::ManualClock(MonoTime mono, UtcTime utc)
    : m_mono(mono)
    , m_utc(utc)
{
}

MonoTime ManualClock::mono_now() const
{
    // Each read takes the lock, so a time set from a test thread is seen whole by readers on other
    // threads.
    std::lock_guard lock(m_mutex);
    return m_mono;
}

UtcTime ManualClock::utc_now() const
{
    std::lock_guard lock(m_mutex);
    return m_utc;
}

void ManualClock::set_utc(UtcTime t)
{
    std::lock_guard lock(m_mutex);
    m_utc = t;
}

void ManualClock::set_mono(MonoTime t)
{
    std::lock_guard lock(m_mutex);
    m_mono = t;
}

void ManualClock::advance(std::chrono::nanoseconds d)
{
    std::lock_guard lock(m_mutex);
    // Both readings move by the same amount under one lock, so no reader sees one clock advanced
    // and the other not.
    m_mono += d;
    m_utc += d;
}

} // namespace havrel

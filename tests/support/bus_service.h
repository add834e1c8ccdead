// A stand-in service on the test's session bus.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

namespace havrel::testing {

// One object under a well-known name on the session bus, served on a thread of its own until
// destroyed. Declared last in its owner, it stops serving before the state its handlers reach.
class BusService {
public:
    BusService(const char* name, const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata)
    {
        if (sd_bus_open_user(&m_bus) < 0)
            return;
        sd_bus_add_object_vtable(m_bus, nullptr, path, interface, vtable, userdata);
        m_owned = sd_bus_request_name(m_bus, name, 0) >= 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const int r = sd_bus_process(m_bus, nullptr);
                if (r > 0)
                    continue;
                if (r < 0)
                    break;
                sd_bus_wait(m_bus, 20'000);
            }
        });
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;
    ~BusService()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }

    // Whether the name was taken: another owner (or no bus) leaves the object unreachable.
    bool owned() const { return m_owned; }
    // The connection's unique name (":1.42"); empty without a bus.
    std::string unique_name() const
    {
        const char* name = nullptr;
        return m_bus && sd_bus_get_unique_name(m_bus, &name) >= 0 && name ? name : "";
    }

private:
    sd_bus* m_bus = nullptr;
    bool m_owned = false;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace havrel::testing

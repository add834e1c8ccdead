// The portal's colour scheme read over the test's private session bus, from a stand-in portal
// that answers Settings.Read as the test says.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "platform/desktop_settings.h"

namespace havrel::testing {
namespace {

using namespace std::chrono_literals;

// org.freedesktop.portal.Desktop on the session bus with only Settings.Read, which `answer`
// replies to or, returning 1 without a reply, leaves unanswered.
class FakePortal {
public:
    using Answer = std::function<int(sd_bus_message* call)>;

    explicit FakePortal(Answer answer)
        : m_answer(std::move(answer))
    {
        if (sd_bus_open_user(&m_bus) < 0)
            return;
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Read", "ss", "v", read, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus_add_object_vtable(
            m_bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", vtable, this);
        m_owned = sd_bus_request_name(m_bus, "org.freedesktop.portal.Desktop", 0) >= 0;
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
    ~FakePortal()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }
    bool owned() const { return m_owned; }
    std::vector<std::pair<std::string, std::string>> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    static int read(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto& self = *static_cast<FakePortal*>(userdata);
        const char* name_space = nullptr;
        const char* key = nullptr;
        if (sd_bus_message_read(m, "ss", &name_space, &key) >= 0) {
            std::lock_guard lock(self.m_mutex);
            self.m_requests.emplace_back(name_space, key);
        }
        return self.m_answer(m);
    }

    Answer m_answer;
    sd_bus* m_bus = nullptr;
    bool m_owned = false;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_requests;
};

TEST(PortalSettings, TheColourSchemeIsReadFromThePortalsAnswer)
{
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
    struct Case {
        const char* what;
        FakePortal::Answer answer;
        std::optional<std::uint32_t> read;
    };
    const auto nested = [](std::uint32_t value) {
        return [value](sd_bus_message* m) { return sd_bus_reply_method_return(m, "v", "v", "u", value); };
    };
    const Case cases[] = {
        { "prefer dark", nested(1), 1 },
        { "prefer light", nested(2), 2 },
        { "no preference", nested(0), 0 },
        { "the setting's variant without the outer one",
            [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "v", "u", 1u); }, 1 },
        { "a value of another type",
            [](sd_bus_message* m) { return sd_bus_reply_method_return(m, "v", "v", "s", "dark"); }, std::nullopt },
        { "an error",
            [](sd_bus_message* m) {
                return sd_bus_reply_method_errorf(m, "org.freedesktop.portal.Error.NotFound", "no such setting");
            },
            std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal portal(c.answer);
        ASSERT_TRUE(portal.owned());
        EXPECT_EQ(portal_colour_scheme(2s), c.read);
        EXPECT_EQ(portal.requests(),
            (std::vector<std::pair<std::string, std::string>> { { "org.freedesktop.appearance", "color-scheme" } }));
    }
}

TEST(PortalSettings, NoAnswerWithoutAPortalOrABus)
{
    EXPECT_EQ(portal_colour_scheme(2s), std::nullopt) << "no portal on the bus";
    {
        // Handled without a reply (0 would make the bus answer that no such method exists).
        FakePortal silent([](sd_bus_message*) { return 1; });
        ASSERT_TRUE(silent.owned());
        EXPECT_EQ(portal_colour_scheme(200ms), std::nullopt) << "a portal that does not answer";
        EXPECT_EQ(silent.requests().size(), 1u);
    }
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    EXPECT_EQ(portal_colour_scheme(2s), std::nullopt) << "no session bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

} // namespace
} // namespace havrel::testing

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
#include "support/bus_service.h"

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
    }
    bool owned() const { return m_service.owned(); }
    // Returns a copy taken under the same mutex that read() locks while recording, so callers
    // never see the vector mid-append.
    std::vector<std::pair<std::string, std::string>> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Records the namespace and key only when both strings parse, then lets the test's answer
    // decide the reply; its return value is the handler's result.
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

    // One static table shared by every FakePortal; Read takes two strings and replies with a
    // variant.
    static const sd_bus_vtable* vtable()
    {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Read", "ss", "v", read, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    Answer m_answer;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_requests;
    // Declared last so that m_answer, m_mutex and m_requests exist before the service registers
    // `this` with the read handler, and still exist while it is torn down.
    BusService m_service { "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", vtable(), this };
};

TEST(PortalSettings, TheColourSchemeIsReadFromThePortalsAnswer)
{
    // Every case needs a private session bus; without the variable, BusService and the portal
    // lookup would have no bus to use.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
    struct Case {
        const char* what;
        FakePortal::Answer answer;
        std::optional<std::uint32_t> read;
    };
    // Builds an answer that wraps the uint32 in two variants, e.g. nested(1) replies
    // variant(variant(uint32 1)).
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
        // A fresh portal per case, so each case's request list starts empty and the name is owned
        // anew.
        FakePortal portal(c.answer);
        ASSERT_TRUE(portal.owned());
        EXPECT_EQ(portal_colour_scheme(2s), c.read);
        // Exactly one Read per lookup, for the appearance namespace's color-scheme key, whatever
        // the answer was.
        EXPECT_EQ(portal.requests(),
            (std::vector<std::pair<std::string, std::string>> { { "org.freedesktop.appearance", "color-scheme" } }));
    }
}

TEST(PortalSettings, NoAnswerWithoutAPortalOrABus)
{
    // No FakePortal exists yet, so nothing owns the portal name on the bus.
    EXPECT_EQ(portal_colour_scheme(2s), std::nullopt) << "no portal on the bus";
    {
        // Handled without a reply (0 would make the bus answer that no such method exists).
        FakePortal silent([](sd_bus_message*) { return 1; });
        ASSERT_TRUE(silent.owned());
        // A short timeout keeps this case quick; the request must still reach the portal once.
        EXPECT_EQ(portal_colour_scheme(200ms), std::nullopt) << "a portal that does not answer";
        EXPECT_EQ(silent.requests().size(), 1u);
    }
    // Copied into a string because setenv may invalidate getenv's pointer; restored afterwards so
    // later tests find the bus again.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    EXPECT_EQ(portal_colour_scheme(2s), std::nullopt) << "no session bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

} // namespace
} // namespace havrel::testing

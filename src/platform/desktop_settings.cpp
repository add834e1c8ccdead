// Reading the portal's settings with sd-bus.
#include "platform/desktop_settings.h"

#include <string_view>

#include <systemd/sd-bus.h>

namespace havrel {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";

struct Reply {
    bool done = false;
    std::optional<std::uint32_t> value;
};

// Settings.Read answers a variant that holds the setting's variant; a portal that answers
// the setting's variant itself is read too.
std::optional<std::uint32_t> read_uint32_setting(sd_bus_message* m)
{
    for (int depth = 0; depth < 2; ++depth) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT || !contents)
            return std::nullopt;
        const std::string_view inner(contents);
        if (inner != "u" && inner != "v")
            return std::nullopt;
        if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) <= 0)
            return std::nullopt;
        if (inner == "u") {
            std::uint32_t value = 0;
            if (sd_bus_message_read(m, "u", &value) <= 0)
                return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& reply = *static_cast<Reply*>(userdata);
    reply.done = true;
    if (!sd_bus_message_is_method_error(m, nullptr))
        reply.value = read_uint32_setting(m);
    return 0;
}

} // namespace

std::optional<std::uint32_t> portal_colour_scheme(std::chrono::milliseconds timeout)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto timeout_usec = std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    Reply reply;
    sd_bus_slot* slot = nullptr;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, portal_name, portal_path, settings_interface, "Read");
    if (r >= 0)
        r = sd_bus_message_append(call, "ss", "org.freedesktop.appearance", "color-scheme");
    if (r >= 0)
        r = sd_bus_call_async(bus, &slot, call, on_reply, &reply, timeout_usec);
    sd_bus_message_unref(call);
    // The connection's authentication and Hello run here too, so the deadline bounds them as
    // well as the call (sd_bus_call would wait for a stalled authentication without a limit).
    while (r >= 0 && !reply.done) {
        r = sd_bus_process(bus, nullptr);
        if (r != 0)
            continue;
        const auto left
            = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        r = sd_bus_wait(bus, std::uint64_t(left.count()));
    }
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
    return reply.value;
}

} // namespace havrel

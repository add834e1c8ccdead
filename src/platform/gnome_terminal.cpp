// GNOME Terminal's search provider over sd-bus.
#include "platform/gnome_terminal.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

namespace havrel {

namespace {

constexpr std::uint64_t call_timeout_usec = 2'000'000;
constexpr const char* provider_path = "/org/gnome/Terminal/SearchProvider";
constexpr const char* provider_interface = "org.gnome.Shell.SearchProvider2";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

std::string failure(const char* what, const sd_bus_error& error, int r)
{
    std::string text = std::string(what) + ": ";
    if (error.message)
        text += error.message;
    else
        text += std::strerror(-r);
    return text;
}

// Calls a method whose arguments `append` adds; the reply, or an error naming `what`.
template<typename Append>
Result<Message> call(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* member,
    const char* what, Append append)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
    Message request(raw);
    if (r >= 0)
        r = append(request.get());
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0)
        r = sd_bus_call(bus, request.get(), call_timeout_usec, &error, &reply);
    if (r < 0) {
        std::string text = failure(what, error, r);
        sd_bus_error_free(&error);
        return make_error(text);
    }
    return Message(reply);
}

int append_ids(sd_bus_message* message, const std::string& uuid)
{
    return sd_bus_message_append(message, "as", 1, uuid.c_str());
}

} // namespace

Result<void> present_gnome_terminal_screen(const std::string& service, const std::string& uuid,
    std::span<const std::int32_t> ancestors, std::uint32_t timestamp)
{
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_user(&raw); r < 0)
        return make_error(std::string("no session bus: ") + std::strerror(-r));
    Bus bus(raw);

    Message owner = TRY(call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", "the terminal's process",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", service.c_str()); }));
    std::uint32_t pid = 0;
    if (sd_bus_message_read(owner.get(), "u", &pid) < 0)
        return make_error("the terminal's process: unreadable answer");
    if (std::find(ancestors.begin(), ancestors.end(), static_cast<std::int32_t>(pid)) == ancestors.end())
        return make_error("the bus name belongs to another process");

    // The search provider describes only the tabs it has.
    Message metas = TRY(call(bus.get(), service.c_str(), provider_path, provider_interface, "GetResultMetas",
        "the terminal's tabs", [&](sd_bus_message* m) { return append_ids(m, uuid); }));
    int entries = 0;
    if (sd_bus_message_enter_container(metas.get(), 'a', "a{sv}") >= 0) {
        while (sd_bus_message_skip(metas.get(), "a{sv}") > 0)
            ++entries;
    }
    if (entries == 0)
        return make_error("the terminal has no such tab");

    (void)TRY(call(bus.get(), service.c_str(), provider_path, provider_interface, "ActivateResult", "showing the tab",
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "s", uuid.c_str());
            if (r >= 0)
                r = sd_bus_message_append(m, "as", 0);
            if (r >= 0)
                r = sd_bus_message_append(m, "u", timestamp);
            return r;
        }));
    return {};
}

} // namespace havrel

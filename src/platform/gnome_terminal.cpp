// GNOME Terminal's search provider over sd-bus.
#include "platform/gnome_terminal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <systemd/sd-bus.h>

namespace havrel {

namespace {

// The limit each bus call waits for its reply, in microseconds as sd_bus_call takes it: two
// seconds.
constexpr std::uint64_t call_timeout_usec = 2'000'000;
constexpr const char* provider_path = "/org/gnome/Terminal/SearchProvider";
constexpr const char* provider_interface = "org.gnome.Shell.SearchProvider2";

// Flushes what is still queued on the connection before closing it and dropping the reference.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Prefers the bus error's own message. Otherwise it describes r, a negative errno as sd-bus
// returns it, hence -r.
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
    // Each step runs only when the one before succeeded. A failure to build or fill the request
    // skips the call and is reported through the errno text.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
    Message request(raw);
    if (r >= 0)
        r = append(request.get());
    sd_bus_message* reply = nullptr;
    // Must be freed on the error path. The text is copied out first, since failure reads
    // error.message.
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

// An "as" array given its length, 1, then that one string.
int append_ids(sd_bus_message* message, const std::string& uuid)
{
    return sd_bus_message_append(message, "as", 1, uuid.c_str());
}

// A connection to the session bus on which `service` is owned by one of `ancestors`; nothing
// is sent to `service` before this check.
Result<Bus> terminal_bus(const std::string& service, std::span<const std::int32_t> ancestors)
{
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_user(&raw); r < 0)
        return make_error(std::string("no session bus: ") + std::strerror(-r));
    Bus bus(raw);
    // The bus daemon names the process that owns the bus name `service`.
    Message owner = TRY(call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", "the terminal's process",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", service.c_str()); }));
    std::uint32_t pid = 0;
    if (sd_bus_message_read(owner.get(), "u", &pid) < 0)
        return make_error("the terminal's process: unreadable answer");
    // A pid of 0 is never accepted. Otherwise the owner must appear among the caller's ancestors,
    // e.g. pid 4242 in { 1, 900, 4242 }.
    if (pid == 0 || std::find(ancestors.begin(), ancestors.end(), static_cast<std::int32_t>(pid)) == ancestors.end())
        return make_error("the bus name belongs to another process");
    return bus;
}

// The "id" and "name" of each result of GetResultMetas.
struct ResultMeta {
    std::string id;
    std::string name;
};

// Walks the aa{sv} reply. Each dictionary becomes one ResultMeta, filled from its "id" and "name"
// string variants. Other keys and values that cannot be read as strings are skipped. A failure to
// skip or leave a container ends the walk, keeping the entries read so far.
std::vector<ResultMeta> read_metas(sd_bus_message* m)
{
    std::vector<ResultMeta> metas;
    if (sd_bus_message_enter_container(m, 'a', "a{sv}") < 0)
        return metas;
    // Entering returns 0 at the end of the outer array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        ResultMeta meta;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0)
                return metas;
            // Only "id" and "name" have a field to fill. Any other key gets null and its value is
            // skipped.
            std::string* field = std::strcmp(key, "id") == 0 ? &meta.id
                : std::strcmp(key, "name") == 0              ? &meta.name
                                                             : nullptr;
            const char* text = nullptr;
            if (field && sd_bus_message_read(m, "v", "s", &text) >= 0 && text)
                *field = text;
            else if (sd_bus_message_skip(m, "v") < 0)
                return metas;
            if (sd_bus_message_exit_container(m) < 0)
                return metas;
        }
        if (sd_bus_message_exit_container(m) < 0)
            return metas;
        metas.push_back(std::move(meta));
    }
    return metas;
}

} // namespace

Result<void> present_gnome_terminal_screen(const std::string& service, const std::string& uuid,
    std::span<const std::int32_t> ancestors, std::uint32_t timestamp)
{
    Bus bus = TRY(terminal_bus(service, ancestors));

    // The search provider describes only the tabs it has.
    Message metas = TRY(call(bus.get(), service.c_str(), provider_path, provider_interface, "GetResultMetas",
        "the terminal's tabs", [&](sd_bus_message* m) { return append_ids(m, uuid); }));
    // Only the number of result dictionaries matters here, so each is skipped unread.
    int entries = 0;
    if (sd_bus_message_enter_container(metas.get(), 'a', "a{sv}") >= 0) {
        while (sd_bus_message_skip(metas.get(), "a{sv}") > 0)
            ++entries;
    }
    // An empty answer means the provider lists no tab with this UUID.
    if (entries == 0)
        return make_error("the terminal has no such tab");

    (void)TRY(call(bus.get(), service.c_str(), provider_path, provider_interface, "ActivateResult", "showing the tab",
        [&](sd_bus_message* m) {
            // ActivateResult takes the result's identifier, an empty array of search terms and the
            // request's time stamp, appended in that order.
            int r = sd_bus_message_append(m, "s", uuid.c_str());
            if (r >= 0)
                r = sd_bus_message_append(m, "as", 0);
            if (r >= 0)
                r = sd_bus_message_append(m, "u", timestamp);
            return r;
        }));
    return {};
}

Result<std::optional<std::string>> gnome_terminal_tab_titled(
    const std::string& service, const std::string& title, std::span<const std::int32_t> ancestors)
{
    // An empty title matches nothing, so no connection is opened.
    if (title.empty())
        return std::optional<std::string> {};
    Bus bus = TRY(terminal_bus(service, ancestors));
    // The search matches the terms against the tabs' titles; the names say which match whole.
    Message found = TRY(call(bus.get(), service.c_str(), provider_path, provider_interface, "GetInitialResultSet",
        "the terminal's tabs", [&](sd_bus_message* m) { return sd_bus_message_append(m, "as", 1, title.c_str()); }));
    // The strings come back allocated with malloc. Each is copied and then freed, and after them
    // the array.
    char** ids = nullptr;
    if (sd_bus_message_read_strv(found.get(), &ids) < 0)
        return make_error("the terminal's tabs: unreadable answer");
    std::vector<std::string> matches;
    for (char** id = ids; id && *id; ++id) {
        matches.emplace_back(*id);
        std::free(*id);
    }
    std::free(ids);
    if (matches.empty())
        return std::optional<std::string> {};
    Message metas = TRY(call(bus.get(), service.c_str(), provider_path, provider_interface, "GetResultMetas",
        "the terminal's tabs", [&](sd_bus_message* m) {
            // The number of matches is known only at run time, so the array is opened and filled
            // one string at a time.
            int r = sd_bus_message_open_container(m, 'a', "s");
            for (std::size_t i = 0; r >= 0 && i < matches.size(); ++i)
                r = sd_bus_message_append(m, "s", matches[i].c_str());
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            return r;
        }));
    std::optional<std::string> titled;
    for (const ResultMeta& meta : read_metas(metas.get())) {
        // The search may match a title only in part, so the name must equal the title exactly. An
        // entry without an id is of no use.
        if (meta.name != title || meta.id.empty())
            continue;
        // A second exact match makes the title ambiguous: two tabs titled "build" give none.
        if (titled)
            return std::optional<std::string> {};
        titled = meta.id;
    }
    return titled;
}

} // namespace havrel

// Readers and the island-position writer of the settings files in ~/.havrel.
#include "session/settings_files.h"

#include <utility>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json.h"

namespace havrel {

namespace {

// Settings files are a few bytes; anything larger is not one of ours.
constexpr std::size_t settings_file_max_bytes = 1u << 20;

// The file's one JSON object, or none for any failure.
std::optional<Json> read_settings_object(std::string_view name)
{
    // Returns none when there is no home, the read fails (including a file over the 1 MiB cap),
    // the text is not JSON, or the root is not an object.
    auto path = settings_file_path(name);
    if (!path)
        return std::nullopt;
    auto text = read_file(*path, settings_file_max_bytes);
    if (!text)
        return std::nullopt;
    auto json = parse_json(text.value());
    if (!json || !json.value().is_object())
        return std::nullopt;
    return json.release_value();
}

// Reads the file again on every call. A missing file, a missing key or a value of the wrong type
// all give none.
template<typename T> std::optional<T> read_setting(std::string_view file, std::string_view key)
{
    auto json = read_settings_object(file);
    if (!json)
        return std::nullopt;
    auto obj = JsonObject::from(*json);
    if (!obj)
        return std::nullopt;
    auto value = obj.value().required<T>(key);
    if (!value)
        return std::nullopt;
    return value.release_value();
}

// All six keys are required; the first one missing or not a number fails the rect.
Result<StoredRect> decode_stored_rect(const Json& value)
{
    JsonObject obj = TRY(JsonObject::from(value));
    StoredRect r;
    r.x = TRY(obj.required<float>("x"));
    r.y = TRY(obj.required<float>("y"));
    r.w = TRY(obj.required<float>("w"));
    r.h = TRY(obj.required<float>("h"));
    r.screen_w = TRY(obj.required<float>("screen_w"));
    r.screen_h = TRY(obj.required<float>("screen_h"));
    return r;
}

} // namespace

// Without a state folder there is no path; otherwise the name is joined to that folder.
std::optional<std::filesystem::path> settings_file_path(std::string_view name)
{
    auto dir = state_dir();
    if (!dir)
        return std::nullopt;
    return *dir / name;
}

// True unless the name is exactly "system"; a missing file or key also gives true.
bool load_typeface_config()
{
    auto name = read_setting<std::string>(typeface_file_name, "name");
    return !(name && *name == "system");
}

// False unless the file holds "enabled": true.
bool load_demo_mode_config()
{
    return read_setting<bool>(demo_mode_file_name, "enabled").value_or(false);
}

bool load_green_screen_config()
{
    return read_setting<bool>(green_screen_file_name, "enabled").value_or(false);
}

// Any failure to read the backend gives default_terminal_backend.
std::string load_terminal_backend_config()
{
    return read_setting<std::string>(terminal_backend_file_name, "backend")
        .value_or(std::string(default_terminal_backend));
}

// Accepts three spellings of the name, differing only in capitalisation and separator.
bool selects_havrel_term(std::string_view backend)
{
    return backend == "havrelTerm" || backend == "havrel-term" || backend == "havrel_term";
}

// An absent or null body means no stored position, as does a body that fails to decode.
std::optional<StoredRect> load_notch_position()
{
    auto json = read_settings_object(notch_position_file_name);
    if (!json)
        return std::nullopt;
    auto obj = JsonObject::from(*json);
    if (!obj)
        return std::nullopt;
    auto body = obj.value().find("body");
    if (!body || !body.value() || body.value()->is_null())
        return std::nullopt;
    auto rect = decode_stored_rect(*body.value());
    if (!rect)
        return std::nullopt;
    return rect.value();
}

// Nothing is written without a home or when the state folder cannot be ensured. Unless both frame
// and screen are given, body is written as null, which load_notch_position reads as no position.
// Write errors are discarded.
void save_notch_position(std::optional<PanelFrame> frame, std::optional<ScreenSize> screen)
{
    auto path = settings_file_path(notch_position_file_name);
    if (!path || !ensure_state_dir().ok())
        return;

    OrderedJson doc = OrderedJson::object();
    if (frame && screen) {
        OrderedJson body = OrderedJson::object();
        body["x"] = json_f32(frame->x);
        body["y"] = json_f32(frame->y);
        body["w"] = json_f32(frame->w);
        body["h"] = json_f32(frame->h);
        body["screen_w"] = json_f32(screen->width);
        body["screen_h"] = json_f32(screen->height);
        doc["body"] = std::move(body);
    } else {
        doc["body"] = nullptr;
    }
    (void)write_file_atomic(*path, to_pretty(doc), 0600, ExistingMode::Replace);
}

} // namespace havrel

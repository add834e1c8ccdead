// Reading and writing the install marker.
#include "integration/install/install_marker.h"

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json.h"

namespace havrel {

namespace {

constexpr const char* marker_file = "hooks-installed.json";
// Cap handed to read_file: 1 << 20 is 1048576 bytes.
constexpr std::size_t max_marker_bytes = 1 << 20;

// Reads one member's value; a wrong type makes the whole record invalid.
template<typename T> bool read_member(const Json& value, T& out)
{
    // Converts to the member's own type; on failure out keeps its old value and the caller drops
    // the whole record.
    auto typed = json_as<T>(value);
    if (!typed.ok())
        return false;
    out = typed.release_value();
    return true;
}

std::optional<InstallMarker> from_object(const Json& value)
{
    auto object = JsonObject::from(value);
    if (!object.ok())
        return std::nullopt;
    // A missing member takes the default given here, but a present one of the wrong type fails its
    // result, e.g. "disabled": 1 turns the whole record to none.
    auto source_binary = object.value().value_or<std::string>("source_binary", "");
    auto source_mtime = object.value().value_or<uint64_t>("source_mtime", 0);
    auto disabled = object.value().value_or<bool>("disabled", false);
    auto installed_at = object.value().value_or<uint64_t>("installed_at", 0);
    if (!source_binary.ok() || !source_mtime.ok() || !disabled.ok() || !installed_at.ok())
        return std::nullopt;
    return InstallMarker { source_binary.release_value(), source_mtime.release_value(), disabled.release_value(),
        installed_at.release_value() };
}

std::optional<InstallMarker> from_array(const Json& value)
{
    // Fewer than four values leave the trailing members at their defaults: ["x", 5] gives
    // source_binary "x", source_mtime 5, disabled false, installed_at 0.
    if (value.size() > 4)
        return std::nullopt;
    InstallMarker marker;
    bool ok = true;
    // ok && stops reading at the first mismatched value.
    if (value.size() > 0)
        ok = ok && read_member(value[0], marker.source_binary);
    if (value.size() > 1)
        ok = ok && read_member(value[1], marker.source_mtime);
    if (value.size() > 2)
        ok = ok && read_member(value[2], marker.disabled);
    if (value.size() > 3)
        ok = ok && read_member(value[3], marker.installed_at);
    if (!ok)
        return std::nullopt;
    return marker;
}

} // namespace

std::optional<InstallMarker> parse_install_marker(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed.ok())
        return std::nullopt;
    const Json& value = parsed.value();
    // Any other top-level JSON value, such as a string or a number, gives none.
    if (value.is_object())
        return from_object(value);
    if (value.is_array())
        return from_array(value);
    return std::nullopt;
}

std::string install_marker_text(const InstallMarker& marker)
{
    OrderedJson document = OrderedJson::object();
    document["source_binary"] = marker.source_binary;
    document["source_mtime"] = marker.source_mtime;
    document["disabled"] = marker.disabled;
    document["installed_at"] = marker.installed_at;
    return to_pretty(document);
}

InstallMarker read_install_marker()
{
    auto dir = state_dir();
    if (!dir)
        return {};
    auto text = read_file(*dir / marker_file, max_marker_bytes);
    if (!text.ok())
        return {};
    // An unparsable file reads as the default record, the same as no file at all, so disabled
    // comes back false.
    return parse_install_marker(text.value()).value_or(InstallMarker {});
}

void write_install_marker(const InstallMarker& marker)
{
    auto dir = ensure_state_dir();
    // Without the state folder nothing is written; the write's own result is dropped too.
    if (!dir.ok())
        return;
    (void)write_file_atomic(dir.value() / marker_file, install_marker_text(marker));
}

} // namespace havrel

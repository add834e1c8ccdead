// The strict JSON reader and the two writers: whatever parses is written back to
// text that parses to the same document, however deep or odd.
#include "common/json.h"
#include "fuzz_support.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    auto parsed = parse_json(fuzz::as_text(data, size));
    if (!parsed.ok())
        return 0;
    const Json& value = parsed.value();
    // Typed reads never fail in any way but an error.
    (void)json_as<std::string>(value);
    (void)json_as<double>(value);
    (void)json_as<float>(value);
    (void)json_as<uint8_t>(value);
    (void)json_as<UtcTime>(value);
    if (auto object = JsonObject::from(value); object.ok()) {
        for (const char* key : { "a", "id", "x" }) {
            (void)object.value().optional<int64_t>(key);
            (void)object.value().value_or<bool>(key, false);
        }
    }
    if (fuzz::holds_repeated_key(value))
        return 0;
    for (const std::string& text : { to_compact(value), to_pretty(value) }) {
        auto again = parse_json(text);
        fuzz::check(again.ok(), "a written document parses");
        fuzz::check(again.value() == value, "a written document reads back the same");
    }
    return 0;
}

// sessions.json: whatever loads is saved as text that loads to the same list.
#include "fuzz_support.h"
#include "session/session_file.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    auto records = parse_sessions(fuzz::as_text(data, size));
    if (!records.ok())
        return 0;
    std::string text = serialize_sessions(records.value());
    auto again = parse_sessions(text);
    fuzz::check(again.ok(), "a saved file loads");
    fuzz::check(serialize_sessions(again.value()) == text, "a saved file saves the same");
    SessionMap map = sessions_from_records(records.release_value());
    (void)map;
    return 0;
}

// The HTTP request bodies and the Content-Type check.
#include "fuzz_support.h"
#include "intake/http_bodies.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view body = fuzz::as_text(data, size);
    (void)check_json_content_type(body);
    (void)parse_tabs_payload(body);
    (void)parse_ht_snapshot(body);
    (void)parse_ht_bell(body);
    // Only the notify body has a writer, so only it gets a round trip. The other parsers above are
    // only run on the bytes.
    auto notify = parse_notify_request(body);
    if (notify.ok()) {
        // Parsed values are compared, not the written text against the input bytes.
        auto again = parse_notify_request(write_notify_request(notify.value()));
        fuzz::check(again.ok() && again.value() == notify.value(), "a written notify body reads back the same");
    }
    return 0;
}

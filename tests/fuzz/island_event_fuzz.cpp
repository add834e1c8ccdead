// The hook socket's reading of one connection: the object scan that decides when to
// parse never misses an event, and the event parser takes any bytes.
#include <algorithm>

#include "fuzz_support.h"
#include "intake/socket_server.h"
#include "session/island_event.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view bytes = fuzz::as_text(data, size);
    auto event = parse_island_event(bytes);
    if (event.ok())
        normalize_island_event_ids(event.value());

    // Feed the bytes in pieces as the reader receives them; the pieces' sizes come
    // from the bytes themselves so each input keeps its cuts.
    JsonObjectScan scan;
    std::string buffer;
    bool taken = false;
    std::size_t at = 0;
    while (at < bytes.size() && !taken) {
        std::size_t piece = 1 + static_cast<unsigned char>(bytes[at]) % 7;
        buffer.append(bytes.substr(at, std::min(piece, bytes.size() - at)));
        at += piece;
        if (scan.closed_by(buffer))
            taken = parse_island_event(buffer).ok();
    }
    // Bytes that form an event are taken as soon as its object closes, without
    // waiting for an end-of-file that the hook command never sends.
    if (event.ok())
        fuzz::check(taken, "the scan let a complete event pass");
    return 0;
}

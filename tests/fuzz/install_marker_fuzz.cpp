// ~/.havrel/hooks-installed.json: whatever reads as a marker is written back as the same.
#include "fuzz_support.h"
#include "integration/install/install_marker.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    auto marker = parse_install_marker(fuzz::as_text(data, size));
    if (!marker)
        return 0;
    auto again = parse_install_marker(install_marker_text(*marker));
    fuzz::check(again && *again == *marker, "a written marker reads back the same");
    return 0;
}

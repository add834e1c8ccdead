// ~/.codex/config.toml through the feature edit, with the TOML library's assertions
// on: no text may reach its undefined behaviour, and an edit converges.
#include "fuzz_support.h"
#include "integration/install/codex_feature.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    for (std::string_view key : { "hooks", "codex_hooks" }) {
        (void)line_sets_key(text, key);
        auto edited = set_codex_feature(text, key);
        if (!edited.ok() || !edited.value())
            continue;
        auto again = set_codex_feature(*edited.value(), key);
        fuzz::check(again.ok() && !again.value(), "a second edit finds nothing to change");
    }
    return 0;
}

// The small settings files of ~/.havrel, each read from the same bytes.
#include "fuzz_support.h"
#include "session/settings_files.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    // The same bytes go under every settings file name in .havrel below the scratch home, which
    // scratch_home sets as HOME, so each loader below reads this input.
    for (std::string_view name : { typeface_file_name, demo_mode_file_name, green_screen_file_name,
             terminal_backend_file_name, notch_position_file_name })
        fuzz::scratch_file(std::filesystem::path(".havrel") / name, text);
    (void)load_typeface_config();
    (void)load_demo_mode_config();
    (void)load_green_screen_config();
    (void)selects_havrel_term(load_terminal_backend_config());
    (void)load_notch_position();
    return 0;
}

// Lines on standard error, each with its exact prefix and written in one call.
#pragma once

#include <string_view>

namespace havrel {

// Writes prefix, text and a line feed with a single write(2) so lines from
// several threads never interleave.
void log_line(std::string_view prefix, std::string_view text);

inline void log_havrel(std::string_view text)
{
    log_line("Havrel: ", text);
}
inline void log_island(std::string_view text)
{
    log_line("Island: ", text);
}
// The token thread's and island scene's diagnostics.
inline void log_diag(std::string_view text)
{
    log_line("havrel: ", text);
}

} // namespace havrel

// toml++, the TOML library shipped by the system, read safely: every file that
// includes toml++ includes it through this header, so that the library's internal
// checks are the same everywhere and record a failure instead of asserting or
// letting the optimiser assume them.
#pragma once

#include <string_view>

#include <toml++/impl/preprocessor.h>

#include "common/result.h"

namespace havrel {

// Where one of the library's own checks fails: marks the parse running on this
// thread as failed (parse_toml reports it). The library then goes on as a release
// build of it would, and stops at its own error.
void note_toml_check_failed() noexcept;

} // namespace havrel

#undef TOML_ASSERT
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT(expr) (static_cast<bool>(expr) ? static_cast<void>(0) : ::havrel::note_toml_check_failed())
#define TOML_ASSERT_ASSUME(expr) TOML_ASSERT(expr)

#include <toml++/toml.h>

namespace havrel {

// Parses a TOML document. Errors "parse: <what> at line L, column C" for a text the
// library refuses or must not see (see toml_reader.cpp), and "parse: ..." when one
// of the library's checks failed while reading it.
Result<toml::table> parse_toml(std::string_view text);

} // namespace havrel

// For bench/usage/claude_line_bench: a Claude line's usage fields read straight from its text, in one scalar pass.
#pragma once

#include <string_view>

#include "integration/usage_scan/usage_claude_fields.h"

namespace havrel {

// The fields of a line read from its text in one pass, without building its parsed
// form: for a line in a plain subset of JSON (no \u escapes, no escaped key or
// needed text, integers of up to 18 digits, decimals without an exponent, nesting
// up to 32 deep). True when the line is in that subset: it then parses, and
// claude_usage_fields gives the same. False for any other line, valid or not, which
// is left to the parser; `into` is then unspecified. The line must lie in a padded
// buffer (SIMDJSON_PADDING bytes past its end readable); a line not followed by its
// line feed or a zero byte is left to the parser too.
bool scan_claude_usage_fields(std::string_view line, ClaudeUsageFields& into);

} // namespace havrel

// Unicode white space and case mapping over UTF-8 text, without ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace havrel {

// The White_Space property (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// Removes leading and trailing Unicode white space. Bytes that are not valid UTF-8
// count as other characters.
std::string_view trim_unicode_whitespace(std::string_view text);

// Only ASCII A-Z / a-z change.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool contains_ascii_lowercase(std::string_view text);

// Full Unicode case mapping (one character may become several, "ß" -> "SS"); the
// lower-case mapping applies the final-sigma rule. Input must be valid UTF-8;
// invalid bytes are copied unchanged.
std::string unicode_lowercase(std::string_view text);
std::string unicode_uppercase(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the scalar value starting at text[pos] and advances pos past it. None
// (pos advanced by one byte) for an invalid sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

} // namespace havrel

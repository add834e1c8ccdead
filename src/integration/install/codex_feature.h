// Switching on the Codex CLI's hooks feature in ~/.codex/config.toml.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace havrel {

// How long `codex features list` may take before it is killed.
inline constexpr int codex_features_timeout_seconds = 10;

// Whether the line, after its leading white space, begins with key followed by the
// end of the line, "=" or a white-space character (Unicode White_Space). A longer
// name ("hooks_x", "hooks.x") and a comment line do not set it.
bool line_sets_key(std::string_view line, std::string_view key);

// The installed `codex`: over the absolute entries of PATH, then
// /opt/homebrew/bin, /usr/local/bin, and ~/.local/bin, ~/.cargo/bin, ~/.volta/bin.
std::optional<std::string> find_codex_program(const std::optional<std::filesystem::path>& home);

// "hooks" when `program features list` (run with a time-out) exits with 0 and some
// line's first word is "hooks"; "codex_hooks" in every other case, also without
// a program.
std::string codex_feature_key(const std::optional<std::string>& program);

// The text of a config.toml in which features.<key> is true, or none when the text
// already has it (and, for the key "hooks", no legacy features.codex_hooks). The
// key is set where the file keeps its features: in place of its current value, or
// after the [features] header, or as "features.<key> = true" beside the dotted
// keys the file already uses; a file without features gets a [features] table at
// its end. Every other line keeps its bytes, line ending included. The result is
// parsed again and must equal the original with that one change. Errors: "parse:
// ..." for a text that is not TOML, and a message when features cannot be edited
// (not a table, an inline table, the key itself a table).
Result<std::optional<std::string>> set_codex_feature(std::string_view text, std::string_view key);

// Makes ~/.codex/config.toml set the key that the installed Codex CLI knows.
// Errors: "mkdir: {}", "read: {}", "write: {}" ("write: the file is read-only"
// when its owner made it so and it needs the change), and those of
// set_codex_feature; the file is then left as it was.
Result<void> enable_codex_hooks_feature(const std::filesystem::path& home);

} // namespace havrel

// The one way the program writes files: never a half-written file on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace havrel {

enum class ExistingMode {
    Replace, // the new file gets the given mode
    // The user's file: an existing file's permission bits carry over, and a file they
    // make read-only is not replaced (see check_file_writable); a new file gets the
    // given mode.
    Keep,
};

// Writes content to a temporary file in the target's folder (O_EXCL, close-on-exec),
// fsyncs it, renames it over the target and fsyncs the folder. When path is a
// symbolic link the link is resolved first and its final target is replaced, so the
// link survives. The folder must exist. Errors carry strerror text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600,
    ExistingMode existing = ExistingMode::Replace);

// Whether the file at path (the final target of a symbolic link) may be replaced
// as its permission bits say: an error "the file is read-only" when the process may
// not write it, also for the superuser when no write bit is set at all, since the
// rename would otherwise replace a file that its owner made read-only. A missing
// file may be written.
Result<void> check_file_writable(const std::filesystem::path& path);

// Removes the temporary files that write_file_atomic left beside `path` when its
// process was killed mid-write. Only call it while no write to `path` can run.
void remove_stale_temp_files(const std::filesystem::path& path);

// Copies a regular file's content to path the way write_file_atomic writes it
// (temporary file, fsync, rename; a symlinked path has its target replaced), in
// the kernel, without holding the content in memory.
Result<void> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& path, unsigned mode);

// Moves the file at path (the final target of a symbolic link, so the link survives) to a new
// name in its folder, the target's name followed by `suffix` ("sessions.json" + ".x" gives
// "sessions.json.x", then "sessions.json.x-2", "-3", ... while those are taken), and gives it
// `mode`. Never replaces another file. Returns the new path; errors carry strerror text.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view suffix, unsigned mode);

// Reads a whole regular file; an error when it is missing, unreadable or larger
// than max_bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

} // namespace havrel

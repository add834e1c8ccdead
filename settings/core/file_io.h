// Whole-file reads and the settings application's one way of writing a file: never a
// half-written file on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace havrel::settings {

// Reads a whole regular file; none when it is missing, unreadable, not a regular file
// or larger than maxBytes.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);

// Writes content to a temporary file in the target's folder (O_EXCL, close-on-exec),
// fsyncs it, renames it over the target and fsyncs the folder. When path is a
// symbolic link the link is resolved first and its final target is replaced, so the
// link survives. A new file gets mode 0600; an existing one keeps its permission bits.
// The folder must exist. False on any failure, with the reason in *error when given;
// the target is then unchanged and no temporary file is left.
bool writeFileAtomic(const std::filesystem::path& path, std::string_view content, std::string* error = nullptr);

// Creates a folder and its missing parents; the folders it creates get `mode` exactly
// (no umask), or the umask-reduced 0777 when mode is none. True when the folder
// exists afterwards.
bool createDirectories(const std::filesystem::path& dir, std::optional<unsigned> mode);

// Removes a file; a missing file or any other failure is ignored.
void removeFile(const std::filesystem::path& path);

} // namespace havrel::settings

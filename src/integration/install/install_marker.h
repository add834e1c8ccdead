// The install marker ~/.havrel/hooks-installed.json: what the start-up install installed from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace havrel {

struct InstallMarker {
    std::string source_binary; // the executable installed from, as lossy UTF-8
    uint64_t source_mtime = 0; // its modification time, whole Unix seconds
    bool disabled = false; // hooks removed on request: never reinstalled automatically
    uint64_t installed_at = 0; // Unix seconds of the install

    bool operator==(const InstallMarker&) const = default;
};

// Reads the record from its JSON text: an object whose four members may come in
// any order or be missing (default values), other members ignored; or an array
// of up to four values in member order. None for anything else, a member given
// twice, or anything but white space after the value.
std::optional<InstallMarker> parse_install_marker(std::string_view text);

// Two-space indented, members in declaration order, no final line feed.
std::string install_marker_text(const InstallMarker& marker);

// The marker on disk; the default record when there is no home folder, no file or
// no valid record in it. Never fails.
InstallMarker read_install_marker();

// Writes the marker, creating ~/.havrel when missing. Failures are not reported.
void write_install_marker(const InstallMarker& marker);

} // namespace havrel

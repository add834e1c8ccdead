// What a hook command records about the terminal it runs in, so that the agent can bring that
// terminal forward later: cheap facts from the environment and the process tree, no lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace havrel {

// At most this many ancestors are recorded (and read back): a process tree deeper than this
// holds no terminal worth finding.
inline constexpr std::size_t max_terminal_ancestors = 32;
// The longest text fact read back: a socket path (at most 108 bytes on Linux), a remote-control
// address, a bus name or an object path; anything longer names nothing a terminal uses.
inline constexpr std::size_t max_terminal_text_bytes = 4096;

struct TerminalFacts {
    // WINDOWID of the terminal (xterm, kitty, Konsole and others export it): the X window of
    // the terminal's widget or of its top-level window.
    std::optional<std::uint32_t> window_id {};
    // The hook's parent process, its parent and so on, nearest first, without pid 1. The
    // terminal emulator is among them unless a multiplexer's server stands between.
    std::vector<std::int32_t> ancestors {};
    // When each ancestor started (clock ticks after boot, 0 when unread), and the boot they
    // ran in: after a restart of the agent, or of the machine, a pid that now names another
    // process is told apart from the one the hook saw.
    std::vector<std::uint64_t> ancestor_starts {};
    std::optional<std::string> boot_id {};
    // Inside tmux: the server's socket (the first field of TMUX) and the pane ("%3").
    std::optional<std::string> tmux_socket {};
    std::optional<std::string> tmux_pane {};
    // Inside kitty: its window id and remote-control address (KITTY_WINDOW_ID, KITTY_LISTEN_ON).
    std::optional<std::string> kitty_window_id {};
    std::optional<std::string> kitty_listen_on {};
    // Inside WezTerm: the pane and the multiplexer's socket (WEZTERM_PANE, WEZTERM_UNIX_SOCKET).
    std::optional<std::string> wezterm_pane {};
    std::optional<std::string> wezterm_socket {};
    // Inside GNOME Terminal: the tab's object path (GNOME_TERMINAL_SCREEN) and the unique bus
    // name of the terminal server that owns it (GNOME_TERMINAL_SERVICE).
    std::optional<std::string> gnome_terminal_screen {};
    std::optional<std::string> gnome_terminal_service {};

    bool empty() const
    {
        return !window_id && ancestors.empty() && !tmux_socket && !tmux_pane && !kitty_window_id && !kitty_listen_on
            && !wezterm_pane && !wezterm_socket && !gnome_terminal_screen && !gnome_terminal_service;
    }
    bool operator==(const TerminalFacts&) const = default;
};

// The two spellings of the facts' members: the hook socket's snake_case and the session
// file's camelCase.
enum class FactKeys { Wire, File };

// An object with the members window_id (number), ancestors and ancestor_starts (arrays of
// numbers), boot_id, tmux_socket, tmux_pane, kitty_window_id, kitty_listen_on, wezterm_pane,
// wezterm_socket, gnome_terminal_screen and gnome_terminal_service (texts), in that order
// (in the file: windowId, ancestors, ancestorStarts, bootId, tmuxSocket, ...); absent facts
// are left out.
OrderedJson terminal_facts_json(const TerminalFacts& facts, FactKeys keys = FactKeys::Wire);

// Reads that form. Unknown members are ignored; a member of the wrong type, a repeated
// member, a text longer than max_terminal_text_bytes, more than max_terminal_ancestors
// ancestors or start times that do not pair with the ancestors is an error. The ancestors
// count only with their start times and the boot id: without them they are dropped, and so
// are the window id and GNOME Terminal's bus name and tab, which are used only as the
// window or the bus name of one of those processes.
Result<TerminalFacts> parse_terminal_facts(const Json& value, FactKeys keys = FactKeys::Wire);

// What a session's card says when a click found no terminal window to bring forward: none
// exists any more (or none was recorded), or the terminal runs several windows and nothing
// tells which one is the session's, so none was raised.
inline constexpr std::string_view terminal_not_found_text = "Terminal not found";
inline constexpr std::string_view terminal_windows_match_text = "Several windows match";
inline bool is_terminal_note(std::string_view text)
{
    return text == terminal_not_found_text || text == terminal_windows_match_text;
}

// Checks made before a recorded fact is handed to an outside program or an X request. The
// facts come from the hook socket, which only this user can reach, but they still name
// programs' targets and must not be read as options or reach beyond what they name.
bool is_tmux_pane_id(std::string_view pane); // '%' and 1 to 9 digits
bool is_decimal_id(std::string_view id); // 1 to 9 ASCII digits
bool is_absolute_socket_path(std::string_view path); // '/' first, no NUL, at most 4096 bytes
// "/org/gnome/Terminal/screen/" and a UUID written with '_' for '-'.
bool is_gnome_terminal_screen(std::string_view path);
// A unique bus name: ':', digits, '.', digits.
bool is_unique_bus_name(std::string_view name);
// The search-provider id of a screen path (its UUID with '-'); none for another path.
std::optional<std::string> gnome_terminal_screen_uuid(std::string_view path);

// A WINDOWID text: decimal digits only, a value from 1 to 2^32 - 1; none otherwise.
std::optional<std::uint32_t> parse_window_id(std::string_view text);

} // namespace havrel

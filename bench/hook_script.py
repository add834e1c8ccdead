# A hook written as a script, for the latency bench: reads a Claude Code payload, builds the compact event the hook command sends (with the terminal it runs in, as the hook command records it) and writes it to the agent's socket.
# It covers the events that need no tool summary, subtitle or tool-use-id cache, such as PostToolUse.
import json
import os
import pwd
import socket
import stat
import struct
import sys


def socket_path():
    """The agent's socket: in $XDG_RUNTIME_DIR/havrel when that is a real folder of this
    user's that no one else may enter, else in ~/.havrel/run, else in /tmp/havrel-<uid>."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        try:
            info = os.lstat(runtime)
            if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and not info.st_mode & 0o077:
                return os.path.join(runtime, "havrel", "island.sock")
        except OSError:
            pass
    home = os.environ.get("HOME", "")
    if not home.startswith("/"):
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            home = ""
    if home.startswith("/"):
        return os.path.join(home, ".havrel", "run", "island.sock")
    return "/tmp/havrel-%d/island.sock" % os.geteuid()


STATUS = {
    "PreToolUse": "running_tool",
    "PermissionRequest": "waiting_for_approval",
    "PostToolUse": "processing",
    "PostToolUseFailure": "processing",
    "UserPromptSubmit": "processing",
    "SubagentStart": "processing",
    "SubagentStop": "processing",
    "PostCompact": "processing",
    "PreCompact": "compacting",
    "Stop": "waiting_for_input",
    "StopFailure": "waiting_for_input",
    "Notification": "waiting_for_input",
    "SessionStart": "idle",
    "SessionEnd": "ended",
}


def text(payload, key):
    value = payload.get(key)
    return value if isinstance(value, str) and value else None


def session_key(payload):
    pane = os.environ.get("WEZTERM_PANE")
    if pane:
        return pane
    iterm = os.environ.get("ITERM_SESSION_ID")
    if iterm is not None:
        tail = iterm.split(":", 1)[1] if ":" in iterm else iterm
        if tail:
            return tail
    return text(payload, "session_id") or "unknown"


def env_text(name):
    value = os.environ.get(name)
    return value if value else None


def ancestors(pid, most=32):
    """The parent of pid, its parent and so on, nearest first, before pid 1, each with its
    start time (0 when unread); as the hook command reads them, one /proc/<pid>/stat each."""
    chain = []
    starts = []
    while True:
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                stat = f.read()
            fields = stat[stat.rindex(b")") + 1:].split()
        except (OSError, ValueError):
            fields = []
        if chain:
            try:
                starts.append(int(fields[19]))
            except (ValueError, IndexError):
                starts.append(0)
        if len(chain) >= most:
            break
        try:
            parent = int(fields[1])
        except (ValueError, IndexError):
            break
        if parent <= 1 or parent in chain:
            break
        chain.append(parent)
        pid = parent
    return chain, starts


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip() or None
    except OSError:
        return None


def terminal():
    """What identifies the terminal the hook runs in, as the hook command records it."""
    head = {}
    window = env_text("WINDOWID")
    if window and window.isascii() and window.isdigit() and len(window) <= 10 and 0 < int(window) < 2 ** 32:
        head["window_id"] = int(window)
    chain, starts = ancestors(os.getpid())
    if chain:
        head["ancestors"] = chain
        head["ancestor_starts"] = starts
    facts = {}
    tmux = env_text("TMUX")
    if tmux:
        socket_part = tmux.split(",", 1)[0]
        if socket_part:
            facts["tmux_socket"] = socket_part
        if env_text("TMUX_PANE"):
            facts["tmux_pane"] = env_text("TMUX_PANE")
    for key, name in (("kitty_window_id", "KITTY_WINDOW_ID"), ("kitty_listen_on", "KITTY_LISTEN_ON"),
                      ("wezterm_pane", "WEZTERM_PANE"), ("wezterm_socket", "WEZTERM_UNIX_SOCKET"),
                      ("gnome_terminal_screen", "GNOME_TERMINAL_SCREEN"),
                      ("gnome_terminal_service", "GNOME_TERMINAL_SERVICE")):
        if env_text(name):
            facts[key] = env_text(name)
    if not head and not facts:
        return None
    boot = boot_id()
    if boot:
        head["boot_id"] = boot
    return {**head, **facts}


def message(payload):
    # The keys in the order of the hook command's compact form; absent fields are left out.
    fields = [
        ("session_id", session_key(payload)),
        ("claude_session_id", text(payload, "session_id")),
        ("cwd", text(payload, "cwd") or ""),
        ("status", STATUS.get(text(payload, "hook_event_name") or "", "unknown")),
        ("tool", text(payload, "tool_name")),
        ("tool_use_id", text(payload, "tool_use_id")),
        ("terminal", terminal()),
    ]
    event = {key: value for key, value in fields if value is not None}
    return json.dumps(event, ensure_ascii=False, separators=(",", ":")).encode()


def send(data):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(300)
    try:
        connection.connect(socket_path())
        uid = struct.unpack("3i", connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[1]
        if uid == os.geteuid():
            connection.sendall(data)
    except OSError:
        pass
    finally:
        connection.close()


def main():
    try:
        payload = json.loads(sys.stdin.buffer.read())
    except ValueError:
        return
    if not isinstance(payload, dict):
        return
    data = message(payload)
    # --print: write the message instead of sending it (the bench hands it to the floor).
    if sys.argv[1:] == ["--print"]:
        sys.stdout.buffer.write(data)
    else:
        send(data)


main()

#!/usr/bin/env python3
"""Highlight mode over a large accessibility tree, for two builds side by side in one run: the
real havrel-agent under Xvfb on a private session bus with the accessibility bus, over the GTK 3
test window with a grid of labels (tests/accessibility/ax_test_window, 3000 labels by default),
the pointer moved from label to label through XTest on the bench's own X connection.

For each hover it measures:
  outline ms    from the pointer's move until the highlight window lies on the new label (the
                X server's view of the window, polled every 2 ms over the same connection, so
                that no program start of xdotool or xwininfo is counted)
  calls         the D-Bus method calls the agent sent from that move until the outline is
                there (counted by bench/highlight/call_counter.c, preloaded into the agent):
                what one hover costs, most of it round trips into the program under the pointer
  main          of those, the calls the agent's main thread sent and waited for: the time the
                island, its hot keys and its approvals stood still
and then, with the pointer at rest for 0.6-1.1 s, the calls per second at rest; and once, a
permission request of a real `havrel hook` answered by Super+Shift+J right after a move onto a
new label: key ms, from the key until the hook command has printed its answer. The hovers go
over the whole grid, top to bottom; the row gives the share of them outlined within 250 ms, and
apart from them the first contact with the program (its first hover, when the accessibility
library reads the program's whole tree). With --profile, each hover's D-Bus calls are listed by
method with the time waited for their replies (from a log the call counter writes).

Every run is in private mount and network namespaces (unshare) with a temporary HOME, its own
Xvfb and its own dbus-run-session, so the agent's fixed socket and port are its own. The load
average is printed beside each row.

Usage: bench/highlight/run.py [--old BUILD_DIR] --new BUILD_DIR [--cells 3000] [--hovers 40] [--profile]
A build folder holds havrel and havrel-agent; the test window (tests/ax_test_window) and the call
counter (bench/libhighlight_call_counter.so) are taken from --new and built there when missing.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from xvfb import start_xvfb  # noqa: E402  (bench/xvfb.py)
PAYLOADS = os.path.join(REPO, "tests", "data", "app")

SCREEN = (1512, 982)
COLUMNS = 120  # the test window's labels per row
TOGGLE = 6  # the highlight button's action id
ALLOW = '{"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}}\n'


def wait_for(condition, seconds, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def window_geometry(name):
    """(x, y, w, h) of the viewable top-level window with this name, or None."""
    out = subprocess.run(["xwininfo", "-name", name], capture_output=True, text=True).stdout
    if "IsViewable" not in out:
        return None
    values = [int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
              for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    return tuple(values)


class XClient:
    """The bench's own connection to the X server: the pointer moved through XTest and the
    highlight window's place read with a few requests, so that neither waits for a program to
    start (xdotool and xwininfo take tens of milliseconds each on a busy machine)."""

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    IS_VIEWABLE = 2

    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                                 ctypes.c_int] + [ctypes.c_void_p] * 3
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the display")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.windows = {}

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        self.x.XFlush(self.display)

    def find(self, name):
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None
        found = None
        windows = ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))
        for i in range(count.value):
            text = ctypes.c_char_p()
            if self.x.XFetchName(self.display, windows[i], ctypes.byref(text)) and text.value is not None:
                if text.value.decode(errors="replace") == name:
                    found = windows[i]
                self.x.XFree(text)
        if children:
            self.x.XFree(children)
        return found

    def geometry(self, name):
        """(x, y, w, h) of the viewable top-level window with this name, or None."""
        window = self.windows.get(name) or self.find(name)
        if not window:
            return None
        attributes = XClient.Attributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            self.windows.pop(name, None)  # made again by its program
            return None
        self.windows[name] = window
        if attributes.map_state != XClient.IS_VIEWABLE:
            return None
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                     ctypes.byref(child))
        return x.value, y.value, attributes.width, attributes.height


def last_frame(log_path):
    with open(log_path, errors="replace") as f:
        lines = [line for line in f if line.startswith("scene_dbg ")]
    for line in reversed(lines):
        try:
            return json.loads(line[len("scene_dbg "):])
        except ValueError:
            continue
    return None


def click_highlight_button(log_path):
    xdotool("mousemove", 700, 960)
    island = wait_for(lambda: window_geometry("Havrel"), 20)
    xdotool("mousemove", island[0] + island[2] // 2, max(island[1], 0) + 10)

    def settled_toggle():
        before = last_frame(log_path)
        time.sleep(0.3)
        after = last_frame(log_path)
        shown = window_geometry("Havrel")
        if not before or not after or after.get("moving") or before != after or not shown:
            return None
        for action, x, y, w, h in after["regions"]:
            if action == TOGGLE and x + w <= shown[2] and y + h <= shown[3]:
                return shown[0] + int(x + w / 2), shown[1] + int(y + h / 2)
        return None

    point = wait_for(settled_toggle, 60)
    if not point:
        raise SystemExit("the island shows no highlight button")
    xdotool("mousemove", *point, "click", "1")


def read_counters(path):
    """(all calls, calls the main thread waited for)"""
    with open(path, "rb") as f:
        return struct.unpack("<QQ", f.read(16))


def hook(build, home, payload_file):
    with open(os.path.join(PAYLOADS, payload_file), "rb") as f:
        payload = f.read()
    env = dict(os.environ, HOME=home)
    env.pop("WEZTERM_PANE", None)
    env.pop("ITERM_SESSION_ID", None)
    return subprocess.Popen([os.path.join(build, "havrel"), "hook", "--source", "claude"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL), payload


def print_calls(call_log, start, end, ms):
    """The D-Bus calls the agent waited for between the pointer's move and the outline, by method:
    how many, and the time from each call's send until its reply was taken."""
    by_name = {}
    first = None
    with open(call_log) as f:
        for line in f:
            sent_ns, waited_us, thread, name, destination = line.split()
            sent = int(sent_ns) / 1e9
            if not start <= sent <= end:
                continue
            first = sent if first is None else min(first, sent)
            count, total, longest = by_name.get(name, (0, 0, 0))
            by_name[name] = (count + 1, total + int(waited_us), max(longest, int(waited_us)))
    waited = sum(total for _, total, _ in by_name.values()) / 1000
    print(f"  hover: outline {ms if ms is not None else float('nan'):.0f} ms, first call "
          f"{(first - start) * 1000 if first else float('nan'):.0f} ms after the move, "
          f"{sum(c for c, _, _ in by_name.values())} calls waited {waited:.0f} ms", flush=True)
    for name, (count, total, longest) in sorted(by_name.items(), key=lambda item: -item[1][1]):
        print(f"    {count:4d} x {name:40} {total / 1000:7.1f} ms (longest {longest / 1000:.1f})", flush=True)


def measure(build, window_program, counter_library, cells, hovers, profile):
    home = tempfile.mkdtemp(prefix="havrel-bench-")
    processes = []
    try:
        xvfb, display = start_xvfb(*SCREEN)
        processes.append(xvfb)
        os.environ["DISPLAY"] = display
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                        "<true>"], check=True, stdout=subprocess.DEVNULL)
        window = subprocess.Popen([window_program, "0", "300", str(cells)], stdout=subprocess.PIPE, text=True,
                                  stderr=subprocess.DEVNULL)
        processes.append(window)
        ready = window.stdout.readline().split()
        boxes = {word.split("=")[0]: tuple(map(int, word.split("=")[1].split(","))) for word in ready[2:]}
        log_path = os.path.join(home, "agent.err")
        calls_path = os.path.join(home, "calls")
        call_log = os.path.join(home, "call-log") if profile else ""
        with open(calls_path, "wb") as f:
            f.write(bytes(16))
        with open(log_path, "w") as log:
            agent = subprocess.Popen([os.path.join(build, "havrel-agent")], stderr=log, stdout=subprocess.DEVNULL,
                                     env=dict(os.environ, HOME=home, HAVREL_SCENE_DEBUG="1",
                                              LD_PRELOAD=counter_library, HAVREL_BENCH_CALLS=calls_path,
                                              HAVREL_BENCH_CALL_LOG=call_log))
        processes.append(agent)
        wait_for(lambda: window_geometry("Havrel"), 30)
        click_highlight_button(log_path)
        time.sleep(0.5)

        x = XClient()
        origin = window_geometry("havrel accessibility test")
        gx, gy, gw, gh = boxes["grid"]
        rows = (cells + COLUMNS - 1) // COLUMNS
        cw, ch = gw // COLUMNS, gh // rows

        def cell(column, row):
            return origin[0] + gx + column * cw, origin[1] + gy + row * ch, cw, ch

        def hover(column, row, bound):
            target = cell(column, row)
            before, start = read_counters(calls_path), time.monotonic()
            x.move(target[0] + cw // 2, target[1] + ch // 2)
            seen = wait_for(lambda: (g := x.geometry("Havrel AX Highlight")) and all(
                abs(a - b) <= 1 for a, b in zip(g, target)), bound, step=0.002)
            end = time.monotonic()
            after = read_counters(calls_path)
            if profile:
                print_calls(call_log, start, end, (end - start) * 1000 if seen else None)
            return (end - start) * 1000 if seen else None, after[0] - before[0], after[1] - before[1]

        first = hover(3, rows - 3, 120)[0]  # the first contact with the program
        hover(6, rows - 3, 120)
        results = []
        for step in range(hovers):
            # Over the whole grid: the program finds a label near its top by far later than one
            # near its bottom (it searches its children in their order). The rests differ so that
            # a move meets the query of a resting pointer at any point of it.
            ms, calls, main_calls = hover((10 + 37 * step) % COLUMNS, 7 * step % rows, 60)
            rest = 0.6 + 0.1 * (step % 6)
            rest_start = read_counters(calls_path)[0]
            time.sleep(rest)
            results.append((ms, calls, main_calls, (read_counters(calls_path)[0] - rest_start) / rest))

        # A held request, answered right after a move onto a new label.
        pre, payload = hook(build, home, "claude-04-PreToolUse.json")
        pre.communicate(payload, timeout=30)
        held, payload = hook(build, home, "claude-05-PermissionRequest.json")
        held.stdin.write(payload)
        held.stdin.close()
        wait_for(lambda: (f := last_frame(log_path)) and "Approve Bash?" in f["texts"] and not f.get("moving"), 60)
        # The user reads the card first: its buttons take answers once it has stood 750 ms.
        time.sleep(1.0)
        x.move(*cell(100, rows - 5)[:2])
        pressed = time.monotonic()
        xdotool("key", "super+shift+j")
        answer = held.stdout.read().decode()
        held.wait(timeout=60)
        key_ms = (time.monotonic() - pressed) * 1000 if answer == ALLOW else None
        return first, results, key_ms
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(home, ignore_errors=True)


def row(label, first, results, key_ms):
    outline = [ms for ms, _, _, _ in results if ms is not None]
    within = sum(1 for ms in outline if ms <= 250)
    missed = len(results) - len(outline)
    calls = [calls for _, calls, _, _ in results]
    main_calls = [main_calls for _, _, main_calls, _ in results]
    rest = [rest for _, _, _, rest in results]
    load = os.getloadavg()[0]
    key = f" | key ms {key_ms:6.0f}" if key_ms is not None else " | key: no answer"
    return (f"{label:4} outline ms median {statistics.median(outline) if outline else float('nan'):7.0f} "
            f"max {max(outline) if outline else float('nan'):7.0f}" + (f" ({missed} missed)" if missed else "")
            + f" within 250 ms {within}/{len(results)}"
            + (f" first contact {first:6.0f}" if first is not None else " first contact: none")
            + f" | calls/hover median {statistics.median(calls):6.0f} max {max(calls):6d}"
            + f" | main thread median {statistics.median(main_calls):6.0f} max {max(main_calls):6d}"
            + f" | calls/s at rest {statistics.median(rest):5.0f}" + key + f" | load {load:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", help="the build to compare with; without it only --new runs")
    parser.add_argument("--new", required=True)
    parser.add_argument("--cells", type=int, default=3000)
    parser.add_argument("--hovers", type=int, default=40)
    parser.add_argument("--profile", action="store_true",
                        help="print each hover's D-Bus calls by method, with the time waited for them")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    new = os.path.abspath(args.new)
    window_program = os.path.join(new, "tests", "ax_test_window")
    counter_library = os.path.join(new, "bench", "libhighlight_call_counter.so")
    if args.one:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        label, build = args.one.split("=", 1)
        first, results, key_ms = measure(build, window_program, counter_library, args.cells, args.hovers, args.profile)
        print(row(label, first, results, key_ms), flush=True)
        return
    if not args.inside:
        if not (os.path.exists(window_program) and os.path.exists(counter_library)):
            subprocess.run(["ninja", "-C", new, "ax_test_window", "highlight_call_counter"], check=True,
                           stdout=subprocess.DEVNULL)
        command = [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]
        inner = "mount -t tmpfs tmpfs /tmp && ip link set lo up && exec \"$@\""
        unshare = ["unshare", "--mount", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        sys.exit(subprocess.call(unshare + ["sh", "-c", inner, "sh"] + command))
    builds = ([("old", os.path.abspath(args.old))] if args.old else []) + [("new", os.path.abspath(args.new))]
    print(f"{args.cells} labels, {args.hovers} hovers each")
    for label, build in builds:
        home = tempfile.mkdtemp(prefix="havrel-session-")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="")
        env.pop("XDG_RUNTIME_DIR", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("NO_AT_BRIDGE")
        subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--new", args.new,
                         "--cells", str(args.cells), "--hovers", str(args.hovers), "--one", f"{label}={build}"]
                        + (["--profile"] if args.profile else []),
                        env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

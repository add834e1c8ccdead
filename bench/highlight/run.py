#!/usr/bin/env python3
"""Highlight mode over a large accessibility tree, for two builds side by side in one run: the
real havrel-agent under Xvfb on a private session bus with the accessibility bus, over the GTK 3
test window with a grid of labels (tests/accessibility/ax_test_window, 3000 labels by default),
the pointer moved from label to label by xdotool.

For each hover it measures:
  outline ms    from the pointer's move until the highlight window lies on the new label (the
                X server's view of the window, polled every 2 ms)
  calls         the D-Bus method calls the agent sent from that move until the outline is
                there (counted by bench/highlight/call_counter.c, preloaded into the agent):
                what one hover costs, most of it round trips into the program under the pointer
  main          of those, the calls the agent's main thread sent and waited for: the time the
                island, its hot keys and its approvals stood still
and then, with the pointer at rest for a second, the calls per second at rest; and once, a
permission request of a real `havrel hook` answered by Super+Shift+J right after a move onto a
new label: key ms, from the key until the hook command has printed its answer.

Every run is in private mount and network namespaces (unshare) with a temporary HOME, its own
Xvfb and its own dbus-run-session, so the agent's fixed socket and port are its own. The load
average is printed beside each row.

Usage: bench/highlight/run.py [--old BUILD_DIR] --new BUILD_DIR [--cells 3000] [--hovers 8]
A build folder holds havrel and havrel-agent; the test window (tests/ax_test_window) and the call
counter (bench/libhighlight_call_counter.so) are taken from --new and built there when missing.
"""

import argparse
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


def measure(build, window_program, counter_library, cells, hovers):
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
        with open(calls_path, "wb") as f:
            f.write(bytes(16))
        with open(log_path, "w") as log:
            agent = subprocess.Popen([os.path.join(build, "havrel-agent")], stderr=log, stdout=subprocess.DEVNULL,
                                     env=dict(os.environ, HOME=home, HAVREL_SCENE_DEBUG="1",
                                              LD_PRELOAD=counter_library, HAVREL_BENCH_CALLS=calls_path))
        processes.append(agent)
        wait_for(lambda: window_geometry("Havrel"), 30)
        click_highlight_button(log_path)
        time.sleep(0.5)

        origin = window_geometry("havrel accessibility test")
        gx, gy, gw, gh = boxes["grid"]
        rows = (cells + COLUMNS - 1) // COLUMNS
        cw, ch = gw // COLUMNS, gh // rows

        def cell(column, row):
            return origin[0] + gx + column * cw, origin[1] + gy + row * ch, cw, ch

        def hover(column, row, bound):
            target = cell(column, row)
            before, start = read_counters(calls_path), time.monotonic()
            xdotool("mousemove", target[0] + cw // 2, target[1] + ch // 2)
            seen = wait_for(lambda: (g := window_geometry("Havrel AX Highlight")) and all(
                abs(a - b) <= 1 for a, b in zip(g, target)), bound, step=0.002)
            end = time.monotonic()
            after = read_counters(calls_path)
            return (end - start) * 1000 if seen else None, after[0] - before[0], after[1] - before[1]

        hover(3, rows - 3, 120)  # the first contact
        hover(6, rows - 3, 120)
        results = []
        for step in range(hovers):
            ms, calls, main_calls = hover(10 + 13 * step % (COLUMNS - 10), rows - 2 - step % 3, 60)
            rest_start = read_counters(calls_path)[0]
            time.sleep(1.0)
            results.append((ms, calls, main_calls, read_counters(calls_path)[0] - rest_start))

        # A held request, answered right after a move onto a new label.
        pre, payload = hook(build, home, "claude-04-PreToolUse.json")
        pre.communicate(payload, timeout=30)
        held, payload = hook(build, home, "claude-05-PermissionRequest.json")
        held.stdin.write(payload)
        held.stdin.close()
        wait_for(lambda: (f := last_frame(log_path)) and "Approve Bash?" in f["texts"] and not f.get("moving"), 60)
        # The user reads the card first: its buttons take answers once it has stood 750 ms.
        time.sleep(1.0)
        xdotool("mousemove", *cell(100, rows - 5)[:2])
        pressed = time.monotonic()
        xdotool("key", "super+shift+j")
        answer = held.stdout.read().decode()
        held.wait(timeout=60)
        key_ms = (time.monotonic() - pressed) * 1000 if answer == ALLOW else None
        return results, key_ms
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(home, ignore_errors=True)


def row(label, results, key_ms):
    outline = [ms for ms, _, _, _ in results if ms is not None]
    missed = len(results) - len(outline)
    calls = [calls for _, calls, _, _ in results]
    main_calls = [main_calls for _, _, main_calls, _ in results]
    rest = [rest for _, _, _, rest in results]
    load = os.getloadavg()[0]
    key = f" | key ms {key_ms:6.0f}" if key_ms is not None else " | key: no answer"
    return (f"{label:4} outline ms median {statistics.median(outline) if outline else float('nan'):7.0f} "
            f"max {max(outline) if outline else float('nan'):7.0f}" + (f" ({missed} missed)" if missed else "")
            + f" | calls/hover median {statistics.median(calls):6.0f} max {max(calls):6d}"
            + f" | main thread median {statistics.median(main_calls):6.0f} max {max(main_calls):6d}"
            + f" | calls/s at rest {statistics.median(rest):5.0f}" + key + f" | load {load:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", help="the build to compare with; without it only --new runs")
    parser.add_argument("--new", required=True)
    parser.add_argument("--cells", type=int, default=3000)
    parser.add_argument("--hovers", type=int, default=8)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    new = os.path.abspath(args.new)
    window_program = os.path.join(new, "tests", "ax_test_window")
    counter_library = os.path.join(new, "bench", "libhighlight_call_counter.so")
    if args.one:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        label, build = args.one.split("=", 1)
        results, key_ms = measure(build, window_program, counter_library, args.cells, args.hovers)
        print(row(label, results, key_ms), flush=True)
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
                         "--cells", str(args.cells), "--hovers", str(args.hovers), "--one", f"{label}={build}"],
                        env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

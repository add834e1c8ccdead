#!/usr/bin/env python3
"""What the agent costs while nothing changes: havrel-agent with its island up under Xvfb, in
the states below, for two builds side by side in one run (each state runs the first build, then
the second, so a change in the machine's load hits both alike).

States (the phases are set by real `havrel hook` events, the idle sessions by the agent's own
start-up scan of transcripts written into the temporary HOME):
  empty         no session, closed
  scan          closed, the idle sessions of the start-up transcript scan (and their usage)
  waiting5      5 sessions waiting for input, closed
  mixed20       20 sessions: idle, waiting for input, processing, one waiting for approval; closed
  expanded      the scan's sessions, the pointer over the panel: expanded, Sessions tab
  expanded20    the mixed20 sessions, expanded, Sessions tab
  open-close    the scan's sessions; the pointer moves onto the island and off it again, cycle
                after cycle: the panel opens and closes

Each state measures, over the given time (the open-close state over its cycles): CPU time per
second of wall time, of the agent alone and with the programs it started and reaped (the
appearance probe); the main thread's wake-ups per second (its context switches); the frames
the island window shows per second (X DAMAGE on the window: every picture put into it counts,
changed or not); resident memory and threads at the end. The load average is printed beside
each row: CPU time holds up fairly well on a loaded machine, wall-time rates less so.

Every agent runs in a private network namespace (unshare), with a temporary HOME, a private
XDG_RUNTIME_DIR (its hook socket) and a private Xvfb, so its fixed hook socket and HTTP port are
its own; /tmp is a private tmpfs too unless the source or a build folder lies below it.

Usage: bench/idle/run.py [--old BUILD_DIR] --new BUILD_DIR [--seconds 60] [--cycles 5]
                         [--states scan,mixed20,...]
A build folder holds havrel and havrel-agent; the frame counter (idle_frames) is taken from the
--new build and built there when missing.
BENCH_SMOKE=1 (bench/smoke): the empty state for a second unless --states says otherwise, with
everything already built; each agent must come up, show frames and still run at the end. Exit
status 77 when no network namespace can be made.
"""

import argparse
import datetime as dt
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from xvfb import start_xvfb  # noqa: E402  (bench/xvfb.py)
USAGE_HOME = os.path.join(REPO, "tests", "data", "usage_home")

STATES = {
    "empty": "0 sessions, closed",
    "scan": "idle sessions of the start-up scan, closed",
    "waiting5": "5 waiting for input, closed",
    "mixed20": "20 mixed phases, closed",
    "expanded": "expanded, Sessions tab (scan's sessions)",
    "expanded20": "expanded, Sessions tab (20 mixed)",
    "open-close": "opening and closing the panel",
}

SCREEN = (1512, 982)
AWAY = (40, 900)  # a pointer position far from the island


# --- the temporary HOME


def shifted_time(text, delta):
    stamp = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (stamp + delta).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def shift_times(value, delta):
    """Moves every "timestamp" text and "resets_at" epoch of a log line by delta."""
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "timestamp" and isinstance(item, str):
                value[key] = shifted_time(item, delta)
            elif key == "resets_at" and isinstance(item, (int, float)):
                value[key] = int(item + delta.total_seconds())
            else:
                shift_times(item, delta)
    elif isinstance(value, list):
        for item in value:
            shift_times(item, delta)


def latest_time(path):
    latest = None
    with open(path) as f:
        for line in f:
            stamp = json.loads(line).get("timestamp")
            if isinstance(stamp, str):
                t = dt.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
                latest = t if latest is None or t > latest else latest
    return latest


def write_scanned_logs(home):
    """The captured Claude transcripts and Codex rollouts of tests/data/usage_home, moved in
    time so that each ended two minutes ago: the start-up scan files them as idle sessions and
    the usage scan finds a current Claude block and Codex limits."""
    now = dt.datetime.now(dt.timezone.utc)
    logs = []
    for root, _, files in os.walk(USAGE_HOME):
        logs += [os.path.join(root, name) for name in files if name.endswith(".jsonl")]
    for source in sorted(logs):
        relative = os.path.relpath(source, USAGE_HOME)
        if relative.startswith("codex"):
            # Rollouts live in dated folders; today's.
            relative = os.path.join("codex", "sessions", now.strftime("%Y/%m/%d"), os.path.basename(source))
        target = os.path.join(home, "." + relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        latest = latest_time(source) or now
        delta = now - dt.timedelta(minutes=2) - latest
        with open(source) as f, open(target, "w") as out:
            for line in f:
                record = json.loads(line)
                shift_times(record, delta)
                out.write(json.dumps(record, separators=(",", ":")) + "\n")
        stamp = (now - dt.timedelta(minutes=2)).timestamp()
        os.utime(target, (stamp, stamp))


# --- hook events


def hook_payload(event, session, index, **extra):
    payload = {
        "session_id": session,
        "transcript_path": f"/home/user/.claude/projects/-home-user-project-{index}/{session}.jsonl",
        "cwd": f"/home/user/project-{index}",
        "permission_mode": "default",
        "hook_event_name": event,
    }
    payload.update(extra)
    return payload


def runtime_dir(home):
    """The private XDG_RUNTIME_DIR of one agent and its hooks: where its hook socket lies."""
    path = os.path.join(home, "runtime")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def hook_env(home):
    env = {k: v for k, v in os.environ.items() if k not in ("WEZTERM_PANE", "ITERM_SESSION_ID")}
    env["HOME"] = home
    env["XDG_RUNTIME_DIR"] = runtime_dir(home)
    return env


def send_hook(build, home, payload, wait=True):
    process = subprocess.Popen([os.path.join(build, "havrel"), "hook", "--source", "claude"], env=hook_env(home),
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process.stdin.write(json.dumps(payload).encode())
    process.stdin.close()
    if wait:
        process.wait(timeout=30)
    return process


def set_phases(build, home, state):
    """Sends the state's hook events; returns the hook processes still waiting (approvals)."""
    held = []
    sessions = [str(uuid.uuid4()) for _ in range(20)]
    if state == "waiting5":
        for i in range(5):
            send_hook(build, home, hook_payload("Stop", sessions[i], i))
    elif state in ("mixed20", "expanded20"):
        plan = ["SessionStart"] * 8 + ["Stop"] * 6 + ["UserPromptSubmit"] * 5 + ["PermissionRequest"]
        for i, event in enumerate(plan):
            if event == "PermissionRequest":
                tool = {"tool_name": "Bash", "tool_input": {"command": "make", "description": "Build"}}
                send_hook(build, home, hook_payload("PreToolUse", sessions[i], i, tool_use_id=f"toolu_bench{i:04d}",
                                                    **tool))
                held.append(send_hook(build, home, hook_payload(event, sessions[i], i, **tool), wait=False))
            else:
                send_hook(build, home, hook_payload(event, sessions[i], i))
    return held


# --- the agent and its display


def window_frame():
    """The island's frame from GET /window-frame, or None."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 18484, timeout=2)
        connection.request("GET", "/window-frame")
        body = connection.getresponse().read()
        connection.close()
        answer = json.loads(body)
    except (OSError, ValueError, http.client.HTTPException):
        return None
    return answer if isinstance(answer, dict) and answer.get("ok") else None


def move_pointer(display, x, y):
    subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y))], env=dict(os.environ, DISPLAY=display),
                   check=True)


def island_centre():
    frame = window_frame()
    if not frame:
        raise SystemExit("the agent reports no island frame")
    return frame["x"] + frame["w"] / 2, frame["y"] + min(frame["h"] / 2, 16)


# --- readings


def process_times(pid):
    """CPU seconds of the process, and of its children it has reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    hz = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / hz, (int(fields[13]) + int(fields[14])) / hz


def main_thread_switches(pid):
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        return sum(int(line.split()[1]) for line in f
                   if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))


def memory_and_threads(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = rest.split()[0] if rest.split() else ""
    return int(values["VmRSS"]) / 1024, int(values["VmHWM"]) / 1024, int(values["Threads"])


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Reading:
    def __init__(self, pid):
        self.pid = pid
        self.own, self.children = process_times(pid)
        self.switches = main_thread_switches(pid)
        self.wall = time.monotonic()

    def since(self, earlier):
        wall = self.wall - earlier.wall
        return {
            "wall": wall,
            "cpu": self.own - earlier.own,
            "children": self.children - earlier.children,
            "wakeups": (self.switches - earlier.switches) / wall,
        }


def count_frames(counter, display, seconds):
    return subprocess.Popen([counter, str(seconds)], env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                            text=True)


def frames_of(process):
    out, _ = process.communicate(timeout=60)
    fields = out.split()
    return int(fields[1]), float(fields[3])


# --- one state of one build


def measure(build, state, seconds, cycles, counter):
    home = tempfile.mkdtemp(prefix="havrel-idle-")
    if state in ("scan", "expanded", "open-close"):
        write_scanned_logs(home)
    xvfb, display = start_xvfb(*SCREEN)
    env = dict(os.environ, HOME=home, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
               XDG_RUNTIME_DIR=runtime_dir(home))
    log = open(os.path.join(home, "agent.err"), "w")
    move_pointer(display, *AWAY)
    agent = subprocess.Popen([os.path.join(build, "havrel-agent")], env=env, stderr=log)
    held = []
    try:
        deadline = time.monotonic() + 20
        while window_frame() is None:
            if time.monotonic() > deadline or agent.poll() is not None:
                raise SystemExit(f"{build}: the agent did not come up")
            time.sleep(0.1)
        held = set_phases(build, home, state)
        # The attention card an event opens closes after 10 s.
        time.sleep(12 if state in ("waiting5", "mixed20", "expanded20") else 1 if os.environ.get("BENCH_SMOKE") else 4)
        if state in ("expanded", "expanded20"):
            move_pointer(display, *island_centre())
            time.sleep(3)

        result = {}
        if state == "open-close":
            closed_centre = island_centre()
            frames = count_frames(counter, display, cycles * 3.0)
            before = Reading(agent.pid)
            for _ in range(cycles):
                move_pointer(display, *closed_centre)
                time.sleep(1.5)
                move_pointer(display, *AWAY)
                time.sleep(1.5)
            result = Reading(agent.pid).since(before)
            result["frames"], result["peak_fps"] = frames_of(frames)
            result["cycles"] = cycles
        else:
            frames = count_frames(counter, display, seconds)
            before = Reading(agent.pid)
            time.sleep(seconds)
            result = Reading(agent.pid).since(before)
            result["frames"], result["peak_fps"] = frames_of(frames)
        if agent.poll() is not None:
            raise SystemExit(f"{build}: the agent ended during the {state} state")
        result["rss"], result["peak_rss"], result["threads"] = memory_and_threads(agent.pid)
        result["load"] = load_average()
        return result
    finally:
        for process in held:
            process.kill()
            process.wait()
        agent.terminate()
        try:
            agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        log.close()
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


def row(state, label, r):
    wall = r["wall"]
    if state == "open-close":
        n = r["cycles"]
        cost = f"{1000 * r['cpu'] / n:7.1f} ms/cycle ({1000 * (r['cpu'] + r['children']) / n:6.1f})"
        frames = f"{r['frames'] / n:6.1f}/cycle peak {r['peak_fps']:4.0f}/s"
    else:
        cost = f"{100 * r['cpu'] / wall:7.2f} % ({100 * (r['cpu'] + r['children']) / wall:6.2f} %)"
        frames = f"{r['frames'] / wall:7.1f}/s{'':11}"
    return (f"{STATES[state]:44} {label:4} {cost:30} {r['wakeups']:8.1f} {frames:24} "
            f"{r['rss']:6.1f} ({r['peak_rss']:5.1f}) {r['threads']:4d}  {r['load']}")


def run(args):
    builds = ([("old", os.path.abspath(args.old))] if args.old else []) + [("new", os.path.abspath(args.new))]
    counter = os.path.join(os.path.abspath(args.new), "bench", "idle_frames")
    states = args.states.split(",") if args.states else list(STATES)
    print(f"{'state':44} {'':4} {'CPU of one core (with children)':30} {'wake/s':>8} {'frames':24} "
          f"{'RSS MB (peak)':14} {'thr':>4}  load")
    for state in states:
        for label, build in builds:
            r = measure(build, state, args.seconds, args.cycles, counter)
            print(row(state, label, r), flush=True)
            if r["rss"] <= 0 or r["threads"] <= 0:
                raise SystemExit(f"{build}: no reading of the agent in the {state} state")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", help="the build to compare with; without it only --new runs")
    parser.add_argument("--new", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--states", default="")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    smoke = bool(os.environ.get("BENCH_SMOKE"))
    if smoke and "--seconds" not in sys.argv[1:]:
        args.seconds = 1
    if smoke and not args.states:
        args.states = "empty"
    args.cycles = 1 if smoke and "--cycles" not in sys.argv[1:] else args.cycles
    for state in (args.states.split(",") if args.states else []):
        if state not in STATES:
            raise SystemExit(f"unknown state {state}; known: {', '.join(STATES)}")
    if not args.inside:
        counter = os.path.join(os.path.abspath(args.new), "bench", "idle_frames")
        if not os.path.exists(counter):
            if smoke:
                raise SystemExit(f"{counter} is not built")
            subprocess.run(["ninja", "-C", os.path.abspath(args.new), "idle_frames"], check=True,
                           stdout=subprocess.DEVNULL)
        command = [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]
        unshare = ["unshare", "--mount", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        if subprocess.call(unshare + ["true"], stderr=subprocess.DEVNULL) != 0:
            if smoke:
                print("idle: no private network namespace here (unshare); skipped")
                sys.exit(77)
            raise SystemExit("idle: cannot make private namespaces (unshare)")
        # A private /tmp hides the programs when they lie below /tmp; then only the runtime
        # folder and the network are private.
        folders = [REPO, os.path.abspath(args.new)] + ([os.path.abspath(args.old)] if args.old else [])
        under_tmp = any(os.path.realpath(f) == "/tmp" or os.path.realpath(f).startswith("/tmp/") for f in folders)
        inner = ("" if under_tmp else "mount -t tmpfs tmpfs /tmp && ") + "ip link set lo up && exec \"$@\""
        sys.exit(subprocess.call(unshare + ["sh", "-c", inner, "sh"] + command))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    run(args)


if __name__ == "__main__":
    main()

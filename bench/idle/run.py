#!/usr/bin/env python3
"""Idle cost of the agent: havrel-agent under Xvfb with 20 sessions in its store and nothing
changing, for 60 s; prints its CPU time per second of wall time and its wake-ups per second.

Runs itself again inside private mount and network namespaces (unshare), so the agent's fixed
hook socket and HTTP port are its own, with a temporary HOME and a private Xvfb. The sessions
are written to ~/.havrel/sessions.json before the start: 20 sessions in the given phase
("ended" by default: nothing asks for attention; "idle" keeps the island's attention pace).

Usage: bench/idle/run.py BUILD_DIR [--seconds 60] [--phase ended|idle|processing]
"""

import argparse
import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import time


def read_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, clock ticks


def context_switches(pid):
    """Voluntary and involuntary switches summed over every thread: each is one wake-up."""
    total = 0
    main = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            count = 0
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    count += int(line.split()[1])
        total += count
        if tid == str(pid):
            main = count
    return total, main


def write_sessions(home, phase):
    now = dt.datetime.now(dt.timezone.utc)
    sessions = []
    for i in range(20):
        t = (now - dt.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
        sessions.append({
            "id": f"bench-{i:02d}", "cwd": f"/home/user/project-{i % 5}", "phase": {"kind": phase},
            "lastUpdate": t, "createdAt": t, "subtitle": "", "excerpt": "", "statusText": "",
            "isUnread": False,
        })
    state = os.path.join(home, ".havrel")
    os.makedirs(state, mode=0o700, exist_ok=True)
    with open(os.path.join(state, "sessions.json"), "w") as f:
        json.dump(sessions, f, indent=2)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1512x982x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()


def measure(build, seconds, phase):
    agent_path = os.path.join(build, "havrel-agent")
    home = tempfile.mkdtemp(prefix="havrel-idle-")
    write_sessions(home, phase)
    xvfb, display = start_xvfb()
    env = dict(os.environ, HOME=home, DISPLAY=display)
    agent = subprocess.Popen([agent_path], env=env, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)  # start-up: transcript scan, first usage refresh, first frames
        hz = os.sysconf("SC_CLK_TCK")
        ticks0, (switches0, main0), wall0 = read_ticks(agent.pid), context_switches(agent.pid), time.monotonic()
        time.sleep(seconds)
        ticks1, (switches1, main1), wall1 = read_ticks(agent.pid), context_switches(agent.pid), time.monotonic()
        wall = wall1 - wall0
        cpu = (ticks1 - ticks0) / hz
        print(f"phase={phase} sessions=20 wall={wall:.1f}s")
        print(f"cpu per wall second: {100 * cpu / wall:.3f}% of one core ({cpu:.2f} s CPU)")
        print(f"wake-ups per second: {(switches1 - switches0) / wall:.1f} (all threads), "
              f"{(main1 - main0) / wall:.1f} (main thread)")
    finally:
        agent.terminate()
        agent.wait(timeout=10)
        xvfb.terminate()
        xvfb.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--phase", default="ended", choices=["ended", "idle", "processing"])
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inside:
        command = [sys.executable, os.path.abspath(__file__), os.path.abspath(args.build), "--seconds",
                   str(args.seconds), "--phase", args.phase, "--inside"]
        inner = "mount -t tmpfs tmpfs /tmp && ip link set lo up && exec \"$@\""
        unshare = ["unshare", "--mount", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        sys.exit(subprocess.call(unshare + ["sh", "-c", inner, "sh"] + command))
    measure(args.build, args.seconds, args.phase)


if __name__ == "__main__":
    main()

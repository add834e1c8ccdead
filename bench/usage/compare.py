#!/usr/bin/env python3
"""Runs ccusage and our usage scan side by side on one corpus and prints medians, peak RSS and ratios.

Cold: whole processes, interleaved round by round (ccusage, our bench binary on an
empty cache, and the same binary reading every byte of the logs without parsing them,
which is what reading alone costs on this machine). Warm and grown: our bench binary times its own passes over a filled
cache (unchanged files; 1% of the files grown before each pass). Every run's exit
status is checked, and the tokens of the last runs are compared per UTC day and model:
Claude's equal ccusage's; Codex's equal after the known difference (ccusage's input
leaves out the cached part, ours keeps it). With --expect, both are also compared
with the generator's own totals.
"""

import argparse
import datetime as dt
import json
import os
import re
import selectors
import statistics
import subprocess
import sys
import tempfile
import time


def run_measured(argv, env):
    """Wall milliseconds from spawn to exit, the child's own peak RSS in KB (wait4), stdout, stderr,
    and its CPU milliseconds (user and system)."""
    read_out, write_out = os.pipe()
    read_err, write_err = os.pipe()
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, write_out, 1), (os.POSIX_SPAWN_DUP2, write_err, 2),
        (os.POSIX_SPAWN_CLOSE, read_out), (os.POSIX_SPAWN_CLOSE, read_err)])
    os.close(write_out)
    os.close(write_err)
    out = bytearray()
    err = bytearray()
    selector = selectors.DefaultSelector()
    selector.register(read_out, selectors.EVENT_READ, out)
    selector.register(read_err, selectors.EVENT_READ, err)
    open_fds = 2
    while open_fds:
        for key, _ in selector.select():
            chunk = os.read(key.fd, 1 << 16)
            if chunk:
                key.data.extend(chunk)
            else:
                selector.unregister(key.fd)
                os.close(key.fd)
                open_fds -= 1
    _, status, usage = os.wait4(pid, 0)
    elapsed = (time.perf_counter() - start) * 1000.0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], code, err.decode(errors="replace")[-2000:]))
    cpu = (usage.ru_utime + usage.ru_stime) * 1000.0
    return elapsed, usage.ru_maxrss, bytes(out), bytes(err), cpu


TIME = "/usr/bin/time"


def own_peak_rss(argv, env):
    """The program's own peak RSS in KB and its stderr, from a run of its own (untimed) under
    GNU time. A child of this script starts with the script's peak (execve keeps the larger
    of the old and new peak), so wait4's figure is never below Python's; GNU time's own child
    is forked from a small process."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        _, _, _, err, _ = run_measured([TIME, "-f", "%M", "-o", report.name] + argv, env)
        return int(report.read().split()[-1]), err


def timing(err, mode):
    match = re.search(r"%s_ms median=([0-9.]+) min=([0-9.]+) max=([0-9.]+)" % mode, err)
    return float(match.group(1)), float(match.group(2)), float(match.group(3))


def describe(values):
    values = sorted(values)
    return "%9.1f %9.1f %9.1f" % (statistics.median(values), values[0], values[-1])


def check_tokens(peer, ours, expect):
    """Per day and model. Returns a list of differences (empty when all agree)."""
    problems = []
    peer_days = {}
    for row in peer["daily"]:
        for model in row.get("modelBreakdowns", []):
            codex = not model["modelName"].startswith("claude")
            tokens = (model["inputTokens"] + (model["cacheReadTokens"] if codex else 0),
                      model["outputTokens"], model["cacheCreationTokens"], model["cacheReadTokens"])
            # A model with no tokens (the "<synthetic>" one of API errors) is no row of ours.
            if any(tokens):
                peer_days[(row["period"], model["modelName"])] = tokens
    our_days = {}
    for day in ours["summary"]["days"]:
        total = [0, 0, 0, 0]
        for model in day["models"]:
            tokens = (model["input_tokens"], model["output_tokens"], model["cache_creation_tokens"], model["cache_read_tokens"])
            our_days[(day["date"], model["name"])] = tokens
            total = [a + b for a, b in zip(total, tokens)]
        if total != [day["input_tokens"], day["output_tokens"], day["cache_creation_tokens"], day["cache_read_tokens"]]:
            problems.append("%s: more than 4 models, the per-model check is incomplete" % day["date"])
    for key in sorted(set(peer_days) | set(our_days)):
        if peer_days.get(key) != our_days.get(key):
            problems.append("%s %s: ccusage %s, ours %s" % (key[0], key[1], peer_days.get(key), our_days.get(key)))
    if expect:
        for date, providers in expect["days"].items():
            for provider in providers.values():
                for name, t in provider["models"].items():
                    want = (t["input"], t["output"], t["cache_creation"], t["cache_read"])
                    if our_days.get((date, name)) != want:
                        problems.append("%s %s: generator %s, ours %s" % (date, name, want, our_days.get((date, name))))
    return problems, len(our_days)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def corpus_shape(home):
    """Per provider: files, bytes, lines, mean line length, lines holding "usage" and their mean length."""
    shapes = []
    for name, sub in (("claude", os.path.join(".claude", "projects")), ("codex", os.path.join(".codex", "sessions"))):
        files = size = lines = usage_lines = usage_bytes = 0
        for folder, _, names in os.walk(os.path.join(home, sub)):
            for file_name in names:
                if not file_name.endswith(".jsonl"):
                    continue
                files += 1
                with open(os.path.join(folder, file_name), "rb") as f:
                    for line in f:
                        lines += 1
                        size += len(line)
                        if b'"usage"' in line:
                            usage_lines += 1
                            usage_bytes += len(line)
        shapes.append((name, (files, size / 1e6, lines, size / max(lines, 1), usage_lines, usage_bytes / max(usage_lines, 1))))
    return shapes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer", required=True, help="the ccusage executable")
    parser.add_argument("--ours", required=True, help="the usage_bench executable")
    parser.add_argument("--home", required=True)
    parser.add_argument("--now", required=True)
    parser.add_argument("--expect")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--cpus", help="pin both programs to these CPUs (taskset list form: 0-3,6)")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    if not os.access(TIME, os.X_OK):
        sys.exit("compare.py: GNU time is missing at %s (apt-get install time)" % TIME)

    now = dt.datetime.fromisoformat(args.now.replace("Z", "+00:00"))
    since = (now - dt.timedelta(days=29)).strftime("%Y%m%d")
    until = now.strftime("%Y%m%d")
    env = {"HOME": os.path.abspath(args.home), "PATH": "/usr/bin:/bin", "TZ": "UTC", "LANG": "C.UTF-8"}
    peer_argv = [args.peer, "daily", "--json", "--offline", "--timezone", "UTC", "--since", since, "--until", until]
    ours_argv = [args.ours, "--now", args.now, "--mode", "cold"]
    bytes_argv = [args.ours, "--now", args.now, "--mode", "bytes"]

    print("corpus: %s; window %s..%s UTC" % (args.home, since, until))
    for name, shape in corpus_shape(args.home):
        print("  %-7s %4d files %7.1f MB %8d lines, mean line %5.0f bytes; %6d lines with a \"usage\" key, mean %4.0f bytes"
              % ((name,) + shape))
    pinned = " pinned to CPUs %s" % args.cpus if args.cpus else ""
    print("machine: %d cores online (os.cpu_count), %s; load average %.1f%s"
          % (os.cpu_count(), os.uname().release, os.getloadavg()[0], pinned))
    version = subprocess.run([args.peer, "--version"], capture_output=True, text=True).stdout.strip()
    print("peer: %s (native linux-x64 binary), command: %s" % (version, " ".join(["ccusage"] + peer_argv[1:])))

    peer_ms, peer_cpu, ours_ms, ours_cpu, bytes_ms, bytes_cpu = [], [], [], [], [], []
    peer_out = ours_out = ours_err = bytes_err = None
    for round_ in range(args.warmup + args.runs):
        # Each of the three goes first, second and third in turn.
        order = [("peer", peer_argv), ("ours", ours_argv), ("bytes", bytes_argv)]
        order = order[round_ % 3:] + order[:round_ % 3]
        for name, argv in order:
            elapsed, _, out, err, cpu = run_measured(argv, env)
            if round_ < args.warmup:
                continue
            if name == "bytes":
                bytes_ms.append(elapsed)
                bytes_cpu.append(cpu)
                bytes_err = err
            elif name == "peer":
                peer_ms.append(elapsed)
                peer_cpu.append(cpu)
                peer_out = out
            else:
                ours_ms.append(elapsed)
                ours_cpu.append(cpu)
                ours_out = out
                ours_err = err

    peer_rss, ours_rss, bytes_rss = (own_peak_rss(argv, env)[0] for argv in (peer_argv, ours_argv, bytes_argv))
    warm_rss, warm_err = own_peak_rss([args.ours, "--now", args.now, "--mode", "warm", "--runs", str(args.runs * 3)], env)
    warm = timing(warm_err.decode(), "warm")
    grow_rss, grow_err = own_peak_rss([args.ours, "--now", args.now, "--mode", "grow", "--runs", str(args.runs * 3)], env)
    grow = timing(grow_err.decode(), "grow")
    grown = re.search(r"grown_files=(\d+)", grow_err.decode()).group(1)

    print()
    print("%-34s %9s %9s %9s %12s %12s" % ("", "median ms", "min", "max", "peak RSS MB", "CPU ms"))
    print("%-34s %s %12.1f %12.1f" % ("ccusage daily (process)", describe(peer_ms), peer_rss / 1024,
                                     statistics.median(peer_cpu)))
    print("%-34s %s %12.1f %12.1f" % ("ours cold, empty cache (process)", describe(ours_ms), ours_rss / 1024,
                                     statistics.median(ours_cpu)))
    print("%-34s %s %12.1f %12.1f" % ("every byte read, nothing parsed", describe(bytes_ms), bytes_rss / 1024,
                                     statistics.median(bytes_cpu)))
    print("%-34s %9.2f %9.2f %9.2f %12.1f" % ("ours warm, nothing changed (pass)", warm[0], warm[1], warm[2], warm_rss / 1024))
    print("%-34s %9.2f %9.2f %9.2f %12.1f" % ("ours, %s files grown (pass)" % grown, grow[0], grow[1], grow[2], grow_rss / 1024))
    print("(%d cold rounds after %d warm-up rounds, interleaved; %d warm and %d grown passes in one process each)"
          % (args.runs, args.warmup, args.runs * 3, args.runs * 3))
    print("(peak RSS: each program's own, from one more run of each under GNU time)")
    counters = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", re.search(r"first_pass .*", ours_err.decode()).group(0)))
    records = max(counters["records"], 1)
    print("ours cold, per pass: %d files opened, %d reads, %.1f MB read; %d lines parsed (%.1f MB, %.0f bytes a line);"
          % (counters["opens"], counters["reads"], counters["bytes_read"] / 1e6, counters["lines_parsed"],
             counters["bytes_parsed"] / 1e6, counters["bytes_parsed"] / max(counters["lines_parsed"], 1)))
    print("  %d records, %d allocations (%.2f per record)"
          % (counters["records"], counters["allocations"], counters["allocations"] / records))
    read = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", re.search(r"bytes files=.*", bytes_err.decode()).group(0)))
    print("every byte read (process): the same walk and %d threads read %d files, %.1f MB, %d lines, in blocks like ours"
          % (read["threads"], read["files"], read["bytes"] / 1e6, read["lines"]))
    print()
    peer_median = statistics.median(peer_ms)
    ratios = [
        ("cold: ccusage / ours", peer_median / statistics.median(ours_ms), 5.0),
        ("cold CPU: ccusage / ours", statistics.median(peer_cpu) / statistics.median(ours_cpu), None),
        ("warm: ccusage / ours", peer_median / warm[0], 50.0),
        ("grown: ccusage / ours", peer_median / grow[0], None),
        ("cold: ccusage / bytes read", peer_median / statistics.median(bytes_ms), None),
        ("cold: ours / bytes read", statistics.median(ours_ms) / statistics.median(bytes_ms), None),
        ("peak RSS: ccusage / ours", peer_rss / max(ours_rss, warm_rss, grow_rss), 1.0),
    ]
    status = 0
    for name, ratio, goal in ratios:
        verdict = ""
        if goal is not None:
            met = ratio >= goal if goal != 1.0 else ratio > 1.0
            verdict = " (goal %s%gx: %s)" % (">" if goal == 1.0 else ">=", goal, "met" if met else "NOT met")
            status |= 0 if met else 2
        print("%-26s %8.1fx%s" % (name, ratio, verdict))

    print("load average at the end %.1f" % os.getloadavg()[0])
    expect = json.load(open(args.expect)) if args.expect else None
    problems, pairs = check_tokens(json.loads(peer_out), json.loads(ours_out), expect)
    print()
    if problems:
        print("tokens: %d differences" % len(problems))
        for problem in problems[:20]:
            print("  " + problem)
        status |= 1
    else:
        print("tokens: all %d (day, model) totals equal ccusage's%s (Codex input = ccusage input + cache read)"
              % (pairs, " and the generator's" if expect else ""))
    return status


if __name__ == "__main__":
    sys.exit(main())

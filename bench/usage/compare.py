#!/usr/bin/env python3
"""Runs ccusage, our usage scan and a process that only reads the same bytes, side by side on one corpus.

Cold: three whole processes per round, interleaved, each going first, second and third in
turn: ccusage (its native binary, `daily --json --offline --timezone UTC`), our bench
binary on an empty cache, and the same binary reading every byte of the logs the way
our scan reads them (same walk, same opens, same buffers, same threads) without
parsing anything: what reading alone costs on this machine. For each process and round:
wall time from spawn to exit, CPU time (user + system), page faults (minor, major) from
wait4, and the one-minute load average at the round's start; ours and the bytes-only
process also print the time of their read measured inside the process, which leaves out
starting and ending it. Medians and spreads over all rounds, and over the quiet rounds
(load at most --quiet-load) when there are any.

Then: each program's own peak RSS (one more run of each under GNU time), our warm pass
(cache filled, nothing changed) and a pass after 1% of the files grew, our first pass's
counters (files, reads, bytes read, lines and bytes given to the JSON parser,
allocations per record) beside the bytes-only process's, and a check of both outputs
per UTC day and model: Claude's tokens equal ccusage's; Codex's equal after the known
difference (ccusage's input leaves out the cached part, ours keeps it). With --expect,
both are also compared with the generator's own totals.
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


class Run:
    """One process run: wall and CPU milliseconds, page faults, output."""

    def __init__(self, wall, cpu, minor, major, out, err):
        self.wall, self.cpu, self.minor, self.major, self.out, self.err = wall, cpu, minor, major, out, err


def run_measured(argv, env):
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
    return Run(elapsed, cpu, usage.ru_minflt, usage.ru_majflt, bytes(out), bytes(err))


TIME = "/usr/bin/time"


def own_peak_rss(argv, env):
    """The program's own peak RSS in KB and its stderr, from a run of its own (untimed) under
    GNU time. A child of this script starts with the script's peak (execve keeps the larger
    of the old and new peak), so wait4's figure is never below Python's; GNU time's own child
    is forked from a small process."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        run = run_measured([TIME, "-f", "%M", "-o", report.name] + argv, env)
        return int(report.read().split()[-1]), run.err


def timing(err, mode):
    match = re.search(r"%s_ms median=([0-9.]+) min=([0-9.]+) max=([0-9.]+)" % mode, err)
    return float(match.group(1)), float(match.group(2)), float(match.group(3))


def counters(err, prefix):
    line = re.search(r"^%s .*$" % prefix, err, re.M).group(0)
    return dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", line))


def spread(values, fmt="%.1f"):
    """median (min-max)"""
    values = sorted(values)
    return ("%s (%s-%s)" % (fmt, fmt, fmt)) % (statistics.median(values), values[0], values[-1])


def check_tokens(peer, ours, expect, since, until):
    """Per day and model, over the window's days. Returns a list of differences (empty when all agree).
    Without a peer, only against the generator's totals."""
    problems = []
    peer_days = {}
    for row in peer["daily"] if peer else []:
        if not since <= row["period"] <= until:
            continue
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
    for key in sorted(set(peer_days) | set(our_days)) if peer else []:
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


def smoke(args, since, until):
    """Ours alone, a round of each mode, checked against the generator's totals: no timing goals."""
    env = {"HOME": os.path.abspath(args.home), "PATH": "/usr/bin:/bin", "TZ": "UTC", "LANG": "C.UTF-8"}
    status = 0
    cold = None
    for mode in ("cold", "warm", "grow", "bytes"):
        run = run_measured([args.ours, "--now", args.now, "--mode", mode, "--runs", str(args.runs)], env)
        err = run.err.decode()
        median, _, _ = timing(err, mode)
        print("ours %-5s %8.2f ms median inside the process, %7.1f ms wall" % (mode, median, run.wall))
        if mode == "cold":
            cold = run
            if counters(err, "first_pass")["records"] == 0:
                print("usage_scan: the cold pass found no records")
                status = 1
        elif mode == "bytes" and counters(err, "bytes")["bytes"] == 0:
            print("usage_scan: the bytes-only pass read nothing")
            status = 1
    expect = json.load(open(args.expect)) if args.expect else None
    problems, pairs = check_tokens(None, json.loads(cold.out), expect, since, until)
    if problems:
        print("tokens: %d differences" % len(problems))
        for problem in problems[:20]:
            print("  " + problem)
        return 1
    print("tokens: all %d (day, model) totals equal the generator's" % pairs if expect else "tokens: not checked")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer", help="ccusage's native executable; without it, a smoke run of ours alone")
    parser.add_argument("--ours", required=True, help="the usage_bench executable")
    parser.add_argument("--home", required=True)
    parser.add_argument("--now", required=True)
    parser.add_argument("--expect")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--quiet-load", type=float, default=2.0, help="rounds started at a higher load do not count as quiet")
    parser.add_argument("--cpus", help="pin all programs to these CPUs (taskset list form: 0-3,6)")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))

    now = dt.datetime.fromisoformat(args.now.replace("Z", "+00:00"))
    since = (now - dt.timedelta(days=29)).strftime("%Y-%m-%d")
    until = now.strftime("%Y-%m-%d")
    if not args.peer:
        return smoke(args, since, until)
    if not os.access(TIME, os.X_OK):
        sys.exit("compare.py: GNU time is missing at %s (apt-get install time)" % TIME)
    env = {"HOME": os.path.abspath(args.home), "PATH": "/usr/bin:/bin", "TZ": "UTC", "LANG": "C.UTF-8"}
    peer_argv = [args.peer, "daily", "--json", "--offline", "--timezone", "UTC"]
    ours_argv = [args.ours, "--now", args.now, "--mode", "cold"]
    bytes_argv = [args.ours, "--now", args.now, "--mode", "bytes"]
    programs = [("ccusage", peer_argv), ("ours", ours_argv), ("bytes", bytes_argv)]

    print("corpus: %s; our window %s..%s UTC (ccusage's days compared over the same window)" % (args.home, since, until))
    for name, shape in corpus_shape(args.home):
        print("  %-7s %4d files %7.1f MB %8d lines, mean line %5.0f bytes; %6d lines with a \"usage\" key, mean %4.0f bytes"
              % ((name,) + shape))
    pinned = ", pinned to CPUs %s" % args.cpus if args.cpus else ""
    print("machine: %d cores online, kernel %s%s" % (os.cpu_count(), os.uname().release, pinned))
    version = subprocess.run([args.peer, "--version"], capture_output=True, text=True).stdout.strip()
    print("peer: %s, native binary %s" % (version, args.peer))
    print("      run as: ccusage %s" % " ".join(peer_argv[1:]))

    results = {name: [] for name, _ in programs}
    loads = []
    print()
    print("rounds (wall ms / CPU ms / minor faults; load = 1-minute load average at the round's start):")
    for round_ in range(args.warmup + args.runs):
        order = programs[round_ % 3:] + programs[:round_ % 3]
        load = os.getloadavg()[0]
        row = {}
        for name, argv in order:
            row[name] = run_measured(argv, env)
        if round_ < args.warmup:
            continue
        loads.append(load)
        for name in row:
            results[name].append(row[name])
        print("  %2d load %5.2f%s  ccusage %7.1f / %7.1f / %6d   ours %6.1f / %6.1f / %5d   bytes %6.1f / %6.1f / %5d" % (
            round_ - args.warmup + 1, load, " " if load <= args.quiet_load else "*",
            row["ccusage"].wall, row["ccusage"].cpu, row["ccusage"].minor,
            row["ours"].wall, row["ours"].cpu, row["ours"].minor,
            row["bytes"].wall, row["bytes"].cpu, row["bytes"].minor))
    quiet = [i for i, load in enumerate(loads) if load <= args.quiet_load]
    print("  (* load above %.1f: not a quiet round; %d of %d rounds quiet)" % (args.quiet_load, len(quiet), len(loads)))

    rss = {name: own_peak_rss(argv, env)[0] for name, argv in programs}
    warm_rss, warm_err = own_peak_rss([args.ours, "--now", args.now, "--mode", "warm", "--runs", str(args.runs * 3)], env)
    warm = timing(warm_err.decode(), "warm")
    grow_rss, grow_err = own_peak_rss([args.ours, "--now", args.now, "--mode", "grow", "--runs", str(args.runs * 3)], env)
    grow = timing(grow_err.decode(), "grow")
    grown = re.search(r"grown_files=(\d+)", grow_err.decode()).group(1)

    labels = {"ccusage": "ccusage daily", "ours": "ours, empty cache", "bytes": "every byte read, nothing parsed"}

    def table(title, indices):
        print()
        print("%s: medians (min-max) over %d rounds" % (title, len(indices)))
        print("  %-32s %-22s %-22s %-20s %-9s %s" % ("", "wall ms", "CPU ms", "minor faults", "major", "peak RSS MB"))
        for name, _ in programs:
            runs = [results[name][i] for i in indices]
            print("  %-32s %-22s %-22s %-20s %-9s %.1f" % (
                labels[name], spread([r.wall for r in runs]), spread([r.cpu for r in runs]),
                spread([r.minor for r in runs], "%d"), spread([r.major for r in runs], "%d"), rss[name] / 1024))
        med = {name: {field: statistics.median(getattr(results[name][i], field) for i in indices)
                      for field in ("wall", "cpu", "minor")} for name, _ in programs}
        ratios = [
            ("wall: ccusage / ours", med["ccusage"]["wall"] / med["ours"]["wall"], ">=", 5.0),
            ("wall: ours / bytes read", med["ours"]["wall"] / med["bytes"]["wall"], "<=", 1.3),
            ("minor faults: ours / bytes read", med["ours"]["minor"] / med["bytes"]["minor"], "<=", 1.5),
            ("wall: ccusage / bytes read", med["ccusage"]["wall"] / med["bytes"]["wall"], None, None),
            ("CPU: ccusage / ours", med["ccusage"]["cpu"] / med["ours"]["cpu"], None, None),
            ("CPU: ours / bytes read", med["ours"]["cpu"] / med["bytes"]["cpu"], None, None),
        ]
        # Each process times its own read (from the walk's start to its result) and
        # prints it: the rest of its wall time is starting and ending the process,
        # which both pay alike.
        inside = {name: statistics.median(timing(results[name][i].err.decode(), mode)[0] for i in indices)
                  for name, mode in (("ours", "cold"), ("bytes", "bytes"))}
        print("  %-32s ours %.1f ms, bytes read %.1f ms (%.2fx); the rest of the wall: %.1f ms and %.1f ms"
              % ("inside the process", inside["ours"], inside["bytes"], inside["ours"] / inside["bytes"],
                 med["ours"]["wall"] - inside["ours"], med["bytes"]["wall"] - inside["bytes"]))
        met_all = True
        for name, ratio, relation, goal in ratios:
            verdict = ""
            if goal is not None:
                met = ratio >= goal if relation == ">=" else ratio <= goal
                met_all &= met
                verdict = " (goal %s %gx: %s)" % (relation, goal, "met" if met else "NOT met")
            print("  %-32s %6.2fx%s" % (name, ratio, verdict))
        return met_all

    all_met = table("cold, all rounds", list(range(len(loads))))
    if quiet and len(quiet) < len(loads):
        all_met = table("cold, quiet rounds only", quiet)
    print("  load average over the rounds: %s" % spread(loads, "%.2f"))

    print()
    print("ours warm, nothing changed (pass):  %s ms median (min %.2f, max %.2f), peak RSS %.1f MB"
          % ("%.2f" % warm[0], warm[1], warm[2], warm_rss / 1024))
    print("ours, %s files grown (pass):          %.2f ms median (min %.2f, max %.2f), peak RSS %.1f MB"
          % (grown, grow[0], grow[1], grow[2], grow_rss / 1024))
    print("(%d warm and %d grown passes in one process each; peak RSS: each program's own, from one more run under GNU time)"
          % (args.runs * 3, args.runs * 3))
    peak_ratio = rss["ccusage"] / max(rss["ours"], warm_rss, grow_rss)
    print("peak RSS: ccusage / ours %.1fx" % peak_ratio)

    ours_counts = counters(results["ours"][-1].err.decode(), "first_pass")
    bytes_counts = counters(results["bytes"][-1].err.decode(), "bytes")
    records = max(ours_counts["records"], 1)
    print()
    print("what each process did (one cold run):")
    print("  ours:       %d files opened, %d reads, %.1f MB read; %d lines parsed (%.1f MB, %.0f bytes a line);"
          % (ours_counts["opens"], ours_counts["reads"], ours_counts["bytes_read"] / 1e6, ours_counts["lines_parsed"],
             ours_counts["bytes_parsed"] / 1e6, ours_counts["bytes_parsed"] / max(ours_counts["lines_parsed"], 1)))
    print("              %d records, %d allocations (%.3f per record)"
          % (ours_counts["records"], ours_counts["allocations"], ours_counts["allocations"] / records))
    print("  bytes read: %d files opened, %d reads, %.1f MB read, %d line feeds counted; 0 lines parsed (0 MB);"
          % (bytes_counts["files"], bytes_counts["reads"], bytes_counts["bytes"] / 1e6, bytes_counts["lines"]))
    print("              no records, %d allocations, %d threads"
          % (bytes_counts["allocations"], bytes_counts["threads"]))

    expect = json.load(open(args.expect)) if args.expect else None
    problems, pairs = check_tokens(json.loads(results["ccusage"][-1].out), json.loads(results["ours"][-1].out), expect,
                                   since, until)
    print()
    status = 0 if all_met else 2
    if problems:
        print("tokens: %d differences" % len(problems))
        for problem in problems[:20]:
            print("  " + problem)
        status |= 1
    else:
        print("tokens: all %d (day, model) totals equal ccusage's%s (Codex input = ccusage input + cache read)"
              % (pairs, " and the generator's" if expect else ""))
    print("load average at the end: %.2f" % os.getloadavg()[0])
    return status


if __name__ == "__main__":
    sys.exit(main())

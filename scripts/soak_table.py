#!/usr/bin/env python3
"""Reads the files of scripts/soak.sh's runs (one directory per build tree) and prints the table
of its checks; exits 1 when any check fails in any tree."""

import argparse
import json
import os
import re
import sys

# What the sanitizers write when they find something, and what a crash leaves.
REPORT = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|"
    r"ThreadSanitizer: |SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|AddressSanitizer:DEADLYSIGNAL"
)
STOP_TOLERANCE_MS = 50  # vca-host's bound of an on-time stop
# Memory is judged by its trend, on vca-host's resident size sampled every few seconds. The
# allocators (AddressSanitizer's above all: its quarantine of freed blocks, its caches per size
# class) keep growing for many minutes of a soak, ever more slowly, while a leak grows with the
# work done, at a steady rate. So the least-squares slope of the last third of the run must be
# flat, that is at most what a leak of LEAK_PER_RESTART_KIB per manager restart would give plus
# ALLOCATOR_STEPS_KIB over the third (the allocators map memory in steps of about a MiB, and one
# step in the middle of the third tilts the fit by one and a half steps), or settling: at most
# SETTLING_RATIO of the middle third's slope. Growth that is neither is a leak; the smallest
# leak this can tell from settling is about what the allocators add in a third when they have
# settled. A run shorter than
# TREND_MIN_SECONDS has too few samples for a trend and is still warming up: it is held to a
# loose bound on its second half that only gross leaks exceed.
LEAK_PER_RESTART_KIB = 1.0
ALLOCATOR_STEPS_KIB = 2048.0
SETTLING_RATIO = 0.7
TREND_MIN_SECONDS = 240
SHORT_RUN_GROWTH_LIMIT = 0.25


def slope(points):
    """Least-squares slope of [(seconds, KiB)], in KiB per second; None with fewer than 2 points."""
    if len(points) < 2:
        return None
    mean_t = sum(t for t, _ in points) / len(points)
    mean_v = sum(v for _, v in points) / len(points)
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return None
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread


def memory_verdict(samples, interval, seconds, restarts):
    """(passed, shown value, check name) of the memory rule for resident sizes `samples` (KiB)
    taken every `interval` seconds of a run of `seconds` with `restarts` manager restarts."""
    points = [(i * interval, kib) for i, kib in enumerate(samples)]
    if len(points) < 2:
        return False, "no samples", "RSS trend"
    duration = points[-1][0]
    if duration < TREND_MIN_SECONDS:
        half = duration / 2
        first = [kib for t, kib in points if t <= half]
        second = [kib for t, kib in points if t > half]
        growth = max(second) - max(first)
        shown = f"{growth / 1024:+.1f} MiB ({100.0 * growth / max(first):+.1f} %)"
        return (growth <= SHORT_RUN_GROWTH_LIMIT * max(first), shown,
                f"RSS growth in the second half (short run: at most {SHORT_RUN_GROWTH_LIMIT:.0%})")
    third = duration / 3
    middle = slope([(t, kib) for t, kib in points if third <= t < 2 * third])
    last = slope([(t, kib) for t, kib in points if t >= 2 * third])
    rate = restarts / seconds if seconds > 0 else 0.0
    bound = LEAK_PER_RESTART_KIB * rate + ALLOCATOR_STEPS_KIB / third
    name = (f"RSS slope of the last third (flat: at most {LEAK_PER_RESTART_KIB:g} KiB per restart + "
            f"{ALLOCATOR_STEPS_KIB / 1024:g} MiB; settling: at most {SETTLING_RATIO:.0%} of the middle third's)")
    if middle is None or last is None:
        return False, "too few samples", name
    per_minute = f"{last * 60:+.0f} KiB/min (middle third {middle * 60:+.0f}, flat bound {bound * 60:.0f})"
    if last <= bound:
        return True, per_minute + ": flat", name
    if last <= SETTLING_RATIO * middle:
        return True, per_minute + ": settling", name
    return False, per_minute + ": growing", name


def window_growth(samples, interval, window):
    """Growth of the resident size over each `window` seconds (the last one may be shorter), KiB."""
    growth = []
    previous = samples[0] if samples else 0
    for end in range(window, (len(samples) - 1) * interval + window, window):
        inside = [kib for i, kib in enumerate(samples) if end - window < i * interval <= end]
        if not inside:
            break
        growth.append(inside[-1] - previous)
        previous = inside[-1]
    return growth


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def first_line(path, default="?"):
    lines = read_lines(path)
    return lines[0].strip() if lines else default


def sanitizer_reports(directory):
    found = []
    for name in ("host.err", "farm.err", "farm.out", "plugin.log"):
        for line in read_lines(os.path.join(directory, name)):
            if REPORT.search(line):
                found.append(f"{name}: {line.strip()[:160]}")
    return found


def summary_of(directory):
    summary = None
    for line in read_lines(os.path.join(directory, "host.jsonl")):
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict) and value.get("kind") == "summary":
            summary = value
    return summary


def faults_of(directory):
    try:
        with open(os.path.join(directory, "cameras.json"), encoding="utf-8") as f:
            return {camera.get("name", camera["url"]): camera.get("fault", "none") for camera in json.load(f)}
    except (OSError, ValueError, KeyError, TypeError):
        return {}


def check_tree(directory, seconds):
    """Rows of (check, shown value, passed) for one tree."""
    rows = []
    summary = summary_of(directory)
    host_status = first_line(os.path.join(directory, "host.status"))
    farm_status = first_line(os.path.join(directory, "farm.status"))
    # 1: some cameras of the mix do not start by design; anything else is a crash or a bad run.
    rows.append(("exit status (vca-host, farm)", f"{host_status}, {farm_status}",
                 host_status in ("0", "1") and farm_status == "0" and summary is not None))
    reports = sanitizer_reports(directory)
    rows.append(("sanitizer reports", str(len(reports)), not reports))
    if summary is None:
        rows.append(("vca-host summary", "missing", False))
        return rows, reports

    faults = faults_of(directory)
    failed_names = {f.get("name", f.get("camera")) for f in summary.get("failures", [])}
    healthy = [name for name, fault in faults.items() if fault == "none"]
    healthy_failed = [name for name in healthy if name in failed_names]
    rows.append(("cameras started / not started",
                 f"{summary['started']} / {summary['cameras'] - summary['started']}", summary["started"] > 0))
    rows.append(("healthy cameras started", f"{len(healthy) - len(healthy_failed)} of {len(healthy)}",
                 bool(healthy) and not healthy_failed))
    rows.append(("managers restarted (churn)", str(summary.get("restarts", 0)), summary.get("restarts", 0) > 0))
    rows.append(("packets (started, stopped)",
                 f"{summary['packets']} ({summary['startedPackets']}, {summary['stoppedPackets']})",
                 summary["stoppedPackets"] > 0))
    stops = summary["stopsOnTime"] + summary["stopsEarly"] + summary["stopsLate"]
    rows.append((f"stops on time (3000 ms ± {STOP_TOLERANCE_MS} ms) / early / late / unmatched",
                 f"{summary['stopsOnTime']} of {stops} / {summary['stopsEarly']} / {summary['stopsLate']} / "
                 f"{summary['stopsUnmatched']}",
                 stops > 0 and summary["stopsEarly"] == 0 and summary["stopsLate"] == 0
                 and summary["stopsUnmatched"] == 0))
    rows.append(("largest stop error", f"{summary['largestStopErrorMs']:+.1f} ms",
                 abs(summary["largestStopErrorMs"]) <= STOP_TOLERANCE_MS))
    rows.append(("packets after a stop", str(summary.get("packetsAfterStop", "?")),
                 summary.get("packetsAfterStop") == 0))
    rows.append(("events left running (ended by a stop)",
                 f"{summary.get('eventsLeftRunning', '?')} ({summary.get('eventsEndedByStop', '?')})",
                 summary.get("eventsLeftRunning") == 0))
    fd_before, fd_after = summary.get("descriptorsBeforeLoad", -1), summary.get("descriptorsAfterUnload", -1)
    rows.append(("descriptors before load / after unload", f"{fd_before} / {fd_after}",
                 fd_before >= 0 and fd_before == fd_after))
    th_before, th_after = summary.get("threadsBeforeLoad", -1), summary.get("threadsAfterUnload", -1)
    rows.append(("threads before load / after unload", f"{th_before} / {th_after}",
                 th_before >= 0 and th_before == th_after))

    samples = summary.get("rssKiB", [])
    interval = summary.get("rssIntervalSeconds", 10)
    rows.append(("RSS first minute / last minute",
                 f"{summary.get('rssFirstMinuteKiB', 0) // 1024} / {summary.get('rssLastMinuteKiB', 0) // 1024} MiB",
                 bool(samples)))
    if samples:
        window = 300 if seconds >= 900 else 60
        growth = window_growth(samples, interval, window)
        rows.append((f"RSS growth per {window // 60}-minute window",
                     ", ".join(f"{kib / 1024:+.1f}" for kib in growth) + " MiB", True))
    passed, shown, name = memory_verdict(samples, interval, seconds, summary.get("restarts", 0))
    rows.append((name, shown, passed))
    return rows, reports


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cameras", type=int, required=True)
    parser.add_argument("--seconds", type=int, required=True)
    parser.add_argument("--churn", required=True)
    parser.add_argument("directories", nargs="+")
    args = parser.parse_args()

    results = {}
    for directory in args.directories:
        results[os.path.basename(directory.rstrip("/"))] = check_tree(directory, args.seconds)
    names = list(results)
    checks = [row[0] for row in results[names[0]][0]]
    for name in names[1:]:
        checks += [row[0] for row in results[name][0] if row[0] not in checks]

    width = max(len(check) for check in checks) + 2
    column = max(34, 2 + max(len(f"{row[1]}  FAIL") for name in names for row in results[name][0]))
    print(f"Fault soak: {args.cameras} cameras, {args.seconds} s, churn {args.churn} (part/seconds)")
    print("check".ljust(width) + "".join(name.ljust(column) for name in names))
    failed = False
    for check in checks:
        line = check.ljust(width)
        for name in names:
            row = next((row for row in results[name][0] if row[0] == check), None)
            if row is None:
                line += "-".ljust(column)
                continue
            failed |= not row[2]
            line += f"{row[1]}  {'ok' if row[2] else 'FAIL'}".ljust(column)
        print(line.rstrip())
    for name in names:
        for report in results[name][1][:10]:
            print(f"{name}: {report}")
    print("soak: " + ("FAILED: see the rows marked FAIL and the files in " + ", ".join(args.directories)
                      if failed else "every check passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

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
# Memory is flat when it grows in the second half of the run by at most this part of the first
# half's peak. The first half is the warm-up: the sanitizers' allocators keep settling for some
# minutes (caches per size class, the quarantine of freed blocks), their growth slowing down,
# while a leak goes on growing with the work done. A run shorter than 4 minutes is still
# settling in its second half: it is held to a looser bound that only gross leaks exceed.
RSS_GROWTH_LIMIT = 0.05
RSS_GROWTH_LIMIT_SHORT = 0.25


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
    limit = RSS_GROWTH_LIMIT if seconds >= 240 else RSS_GROWTH_LIMIT_SHORT
    half = seconds // 2
    first = [kib for i, kib in enumerate(samples) if i * interval <= half]
    second = [kib for i, kib in enumerate(samples) if i * interval > half]
    at_two_minutes = [kib for i, kib in enumerate(samples) if i * interval <= 120]
    if first and second:
        shown = f"{max(at_two_minutes) // 1024} / {max(first) // 1024} / {samples[-1] // 1024} MiB"
        rows.append(("RSS peak to 2 min / peak of the first half / end", shown, True))
        growth = max(second) - max(first)
        rows.append((f"RSS growth in the second half (at most {limit:.0%})",
                     f"{growth / 1024:+.1f} MiB ({100.0 * growth / max(first):+.1f} %)", growth <= limit * max(first)))
    else:
        rows.append(("RSS growth in the second half", "no samples", False))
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
    column = 34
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

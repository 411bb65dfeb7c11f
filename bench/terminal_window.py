#!/usr/bin/env python3
"""Terminal output throughput end to end into the real window, against a bare pty read loop.

    bench/terminal_window.py [--runs N] [--mb N] [--build DIR] [--only NAME]

Each program runs in a streaming terminal opened by the test shell's terminal page
(`orbin-fixture-shell fixture/terminal.html?script=...`): the output goes through the terminal
session, the event queue, the bridge and WebKit, and the page counts the characters of every
"terminal-data" until "terminal-exit". Its time runs from the terminal_spawn call to the exit
event, as the page's clock (whole milliseconds) sees it. The limit is a bare loop here reading
8 KiB at a time from a pty running the same program; the ratio is the window's MB/s over the
bare loop's (the streaming terminal's goal against the bare loop is 0.70). Peak memory is the
high-water resident size of the shell process and of its web-content process, read just before
the shell is stopped. Figures are medians over the runs, each in a fresh shell.
Without a display the whole run goes under one Xvfb.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_timing import read_lines_until, stop, under_display  # noqa: E402

GOAL_RATIO = 0.70
READ_SIZE = 8192


def programs(megabytes):
    size = megabytes * 1000 * 1000
    # Raw mode: no CR is added before each LF and the reads come in KiB rather than tens of bytes.
    return [
        ("yes, raw", f"stty raw -echo; yes | head -c {size}"),
        ("x, raw", f"stty raw -echo; head -c {size // 2} /dev/zero | tr '\\0' x"),
        ("seq 1 5000000", "seq 1 5000000"),
    ]


def bare_loop(script):
    """Bytes read and seconds taken by a plain read loop on a pty running `script`."""
    master, slave = os.openpty()
    start = time.perf_counter()
    child = subprocess.Popen(["/bin/sh", "-c", script], stdin=slave, stdout=slave, stderr=slave,
                             start_new_session=True)
    os.close(slave)
    total = 0
    try:
        while True:
            try:
                chunk = os.read(master, READ_SIZE)
            except OSError:  # EIO: every holder of the other side has gone
                break
            if not chunk:
                break
            total += len(chunk)
    finally:
        os.close(master)
        child.wait()
    return total, time.perf_counter() - start


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def peak_memory_kib(root):
    """High-water resident size of the shell process and of its web-content processes."""
    peaks = {}
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        name = "shell" if pid == root else "web" if fields.get("Name", "").strip().startswith("WebKitWebProces") else None
        if not name:
            continue
        hwm = int(fields.get("VmHWM", "0 kB").split()[0])
        peaks[name] = max(peaks.get(name, 0), hwm)
    return peaks


def window_run(binary, data_dir, script):
    env = dict(os.environ, XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    page = "fixture/terminal.html?script=" + urllib.parse.quote(script, safe="")
    proc = subprocess.Popen([binary, page], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        lines = read_lines_until(proc, lambda l: "ORBIN-REPORT " in l and '"terminal"' in l, 900)
        peaks = peak_memory_kib(proc.pid)
    finally:
        stop(proc)
    report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
    if "error" in report:
        raise RuntimeError(f"terminal_spawn failed: {report['error']}")
    return report, peaks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mb", type=int, default=200, help="MB of output of the `yes` program")
    parser.add_argument("--only", help="run only the programs whose name contains this")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    opts = parser.parse_args()
    under_display()
    binary = os.path.join(opts.build, "orbin-fixture-shell")
    data = tempfile.mkdtemp(prefix="orbin-bench-")
    rows = []
    try:
        for name, script in programs(opts.mb):
            if opts.only and opts.only not in name:
                continue
            bare, window, peaks = [], [], {}
            for _ in range(opts.runs):
                total, seconds = bare_loop(script)
                bare.append((total, seconds))
                report, run_peaks = window_run(binary, data, script)
                if report["chars"] != total or report["exitCode"] != 0:
                    raise RuntimeError(f"{name}: the page saw {report['chars']} characters and exit code "
                                       f"{report['exitCode']}; the bare loop read {total} bytes")
                window.append(report)
                for process, kib in run_peaks.items():
                    peaks[process] = max(peaks.get(process, 0), kib)
            total = bare[0][0]
            bare_mbs = statistics.median(t / s / 1e6 for t, s in bare)
            window_mbs = statistics.median(r["chars"] / (r["ms"] / 1000) / 1e6 for r in window)
            events = statistics.median(r["events"] for r in window)
            rows.append((name, total, bare_mbs, window_mbs, events, peaks))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    print(f"median of {opts.runs} runs each; MB = 10^6 bytes; peak memory is the highest of the runs")
    print(f"  {'program':<15} {'bytes':>11} {'bare MB/s':>10} {'window MB/s':>12} {'ratio':>6} {'events':>8}  "
          f"peak RSS MiB")
    for name, total, bare_mbs, window_mbs, events, peaks in rows:
        ratio = window_mbs / bare_mbs
        memory = ", ".join(f"{p} {peaks[p] / 1024:.0f}" for p in ("shell", "web") if p in peaks)
        verdict = "met" if ratio >= GOAL_RATIO else "MISSED"
        print(f"  {name:<15} {total:>11} {bare_mbs:>10.1f} {window_mbs:>12.1f} {ratio:>6.2f} {events:>8.0f}  "
              f"{memory}  (goal {GOAL_RATIO:g}: {verdict})")


if __name__ == "__main__":
    main()

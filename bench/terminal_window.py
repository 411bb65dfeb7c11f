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

Then each of `yes` and `seq` floods a terminal for 10 seconds, and the growth of the resident
memory of the shell and of its web process is measured: from where it stood with the page loaded
and idle just before the flood to its peak during it (the high-water mark reset at the start).
The goal is under 64 MiB for each.
Without a display the whole run goes under one Xvfb. What the shell prints on its standard output
goes to a file in the run's own folder.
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
GOAL_GROWTH_MIB = 64
FLOOD_SECONDS = 10
READ_SIZE = 8192


def programs(megabytes):
    size = megabytes * 1000 * 1000
    # Raw mode: no CR is added before each LF and the reads come in KiB rather than tens of bytes.
    return [
        ("yes, raw", f"stty raw -echo; yes | head -c {size}"),
        ("one line, raw", f"stty raw -echo; head -c {size // 2} /dev/zero | tr '\\0' x"),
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


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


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


def processes(root):
    """The shell's pid and its web-content process's, by name."""
    found = {"shell": root}
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found["web"] = pid
        except OSError:
            continue
    return found


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def shell_output(data_dir):
    """A file of the run's own for what the shell prints on its standard output."""
    return open(os.path.join(data_dir, "shell-stdout.log"), "ab")


def flood_growth(binary, data_dir, script):
    """MiB by which the shell's and the web process's resident memory rise during the flood."""
    env = dict(os.environ, XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    page = "fixture/terminal.html?wait=1500&script=" + urllib.parse.quote(script, safe="")
    with shell_output(data_dir) as out:
        proc = subprocess.Popen([binary, page], env=env, stdout=out, stderr=subprocess.PIPE)
    try:
        read_lines_until(proc, lambda l: "ORBIN-REPORT " in l and '"terminal-ready"' in l, 300)
        pids = processes(proc.pid)
        base = {}
        for name, pid in pids.items():
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # the high-water mark starts again from here
            base[name] = status_kib(pid, "VmRSS")
        lines = read_lines_until(proc, lambda l: "ORBIN-REPORT " in l and '"terminal"' in l, 300)
        growth = {name: (status_kib(pid, "VmHWM") - base[name]) / 1024 for name, pid in pids.items()}
    finally:
        stop(proc)
    report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
    return report, growth


def window_run(binary, data_dir, script):
    env = dict(os.environ, XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    page = "fixture/terminal.html?script=" + urllib.parse.quote(script, safe="")
    with shell_output(data_dir) as out:
        proc = subprocess.Popen([binary, page], env=env, stdout=out, stderr=subprocess.PIPE)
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
    load_at_start = load_average()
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
            ratios = [(r["chars"] / (r["ms"] / 1000)) / (t / sec) for (t, sec), r in zip(bare, window)]
            bare_mbs = statistics.median(t / s / 1e6 for t, s in bare)
            window_mbs = statistics.median(r["chars"] / (r["ms"] / 1000) / 1e6 for r in window)
            events = statistics.median(r["events"] for r in window)
            rows.append((name, total, bare_mbs, window_mbs, ratios, events, peaks))
        floods = []
        for name, script in (("yes", f"stty raw -echo; timeout {FLOOD_SECONDS} yes"),
                             ("seq", f"timeout {FLOOD_SECONDS} seq 1 1000000000")):
            if opts.only and opts.only not in name:
                continue
            report, growth = flood_growth(binary, data, script)
            floods.append((name, report, growth))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    print(f"{os.cpu_count()} CPUs, load average {load_at_start} at the start, {load_average()} at the end")
    print(f"{opts.runs} runs each; MB/s are medians; MB = 10^6 bytes; peak memory is the highest of the runs")
    print(f"  {'program':<15} {'bytes':>11} {'bare MB/s':>10} {'window MB/s':>12} {'ratio of each run':>18} "
          f"{'events':>8}  peak RSS MiB")
    for name, total, bare_mbs, window_mbs, ratios, events, peaks in rows:
        memory = ", ".join(f"{p} {peaks[p] / 1024:.0f}" for p in ("shell", "web") if p in peaks)
        verdict = "met" if all(r >= GOAL_RATIO for r in ratios) else "MISSED"
        shown = " ".join(f"{r:.2f}" for r in ratios)
        print(f"  {name:<15} {total:>11} {bare_mbs:>10.1f} {window_mbs:>12.1f} {shown:>18} {events:>8.0f}  "
              f"{memory}  (goal {GOAL_RATIO:g} in every run: {verdict})")

    if floods:
        print(f"memory growth over a {FLOOD_SECONDS} s flood (goal under {GOAL_GROWTH_MIB} MiB each)")
    for name, report, growth in floods:
        mb_s = report["chars"] / (report["ms"] / 1000) / 1e6
        shown = ", ".join(f"{p} {growth[p]:.0f} MiB" for p in ("shell", "web") if p in growth)
        verdict = "met" if all(g < GOAL_GROWTH_MIB for g in growth.values()) else "MISSED"
        print(f"  {name:<6} {report['chars']:>11} chars at {mb_s:6.1f} MB/s  {shown}  (goal: {verdict})")


if __name__ == "__main__":
    main()

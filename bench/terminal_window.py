#!/usr/bin/env python3
"""Terminal output throughput end to end into the real window, against a bare pty read loop.

    bench/terminal_window.py [--runs N] [--turns N] [--mb N] [--build DIR] [--only NAME]

Each program runs in a streaming terminal opened by the test shell's terminal page
(`orbin-fixture-shell fixture/terminal.html?script=...`): the output goes through the terminal
session, the event queue, the bridge and WebKit, and the page counts the characters of every
"terminal-data" until "terminal-exit", acknowledging them once a delivery as the editor's panel
acknowledges what its screen has written (so the output's flow control is on the road too). Its
time runs from the terminal_spawn call to the exit event, as the page's clock (whole
milliseconds) sees it. The limit is a bare loop here reading
8 KiB at a time from a pty running the same program; the ratio is the window's MB/s over the
bare loop's (the streaming terminal's goal against the bare loop is 0.70).

A run is N pairs of turns, a bare loop and a window each with 1/N of the run's output, the two
going first in turn, the window's turns in one shell started for the run (the page stays loaded
and warm between them); the run's ratio is the median of its pairs' ratios. A program's pace
through a pty here swings by a factor of three or more within seconds, with the host's own load
(the steal time printed beside the figures: the share of the machine's time the host took
back), so only the two turns of a pair, one right after the other, meet the same machine. Peak
memory is the high-water resident size of the shell process and of its web-content process,
read just before each shell is stopped.

Then each of `yes` and `seq` floods a terminal for 10 seconds, and the growth of the resident
memory of the shell and of its web process is measured: from where it stood with the page loaded
and idle just before the flood to its peak during it (the high-water mark reset at the start).
The goal is under 64 MiB for each.

Last, the editor's own terminal panel (its page module, with the terminal emulator, on the product
page's markup: `fixture/panel.html`) runs an interactive login bash; `yes` floods it for 2 s and
Ctrl+C goes in as the panel's keys send it, and the time from there until the shell's prompt is
on the panel's screen again is taken, by the page's clock, a few turns a run (goal: under 1 s,
the median and the slowest turn printed beside the throughput).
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
from shell_timing import StderrLines, stop, under_display  # noqa: E402

GOAL_RATIO = 0.70
GOAL_GROWTH_MIB = 64
FLOOD_SECONDS = 10
GOAL_INTERRUPT_MS = 1000
INTERRUPT_FLOOD_MS = 2000
PROMPT = "ready> "
READ_SIZE = 8192


def programs(megabytes, turns):
    """Each program with one turn's output: `megabytes` is a run's output of each side."""
    size = megabytes * 1000 * 1000 // turns
    # Raw mode: no CR is added before each LF and the reads come in KiB rather than tens of bytes.
    return [
        ("yes, raw", f"stty raw -echo; yes | head -c {size}"),
        ("one line, raw", f"stty raw -echo; head -c {size // 2} /dev/zero | tr '\\0' x"),
        (f"seq 1 {5000000 // turns}", f"seq 1 {5000000 // turns}"),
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


def machine_time():
    """All of the machine's processor time and what the host took back (steal), in ticks."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    return sum(fields), fields[7]


def steal_percent(before, after):
    total = after[0] - before[0]
    return 100.0 * (after[1] - before[1]) / total if total > 0 else 0.0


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


def start_shell(binary, data_dir, page, **extra_env):
    """The test shell on `page`, its data in `data_dir`; its standard error is piped."""
    env = dict(os.environ, XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1",
               **extra_env)
    with shell_output(data_dir) as out:
        return subprocess.Popen([binary, page], env=env, stdout=out, stderr=subprocess.PIPE)


def reset_high_water(pids):
    """Starts the processes' high-water marks again from here; answers their resident KiB now."""
    base = {}
    for name, pid in pids.items():
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        base[name] = status_kib(pid, "VmRSS")
    return base


def flood_growth(binary, data_dir, script):
    """MiB by which the shell's and the web process's resident memory rise during the flood."""
    proc = start_shell(binary, data_dir, "fixture/terminal.html?wait=1500&script=" + urllib.parse.quote(script, safe=""))
    try:
        stderr = StderrLines(proc)
        stderr.until(lambda l: "ORBIN-REPORT " in l and '"terminal-ready"' in l, 300)
        pids = processes(proc.pid)
        base = reset_high_water(pids)
        lines = stderr.until(lambda l: "ORBIN-REPORT " in l and '"terminal"' in l, 300)
        growth = {name: (status_kib(pid, "VmHWM") - base[name]) / 1024 for name, pid in pids.items()}
    finally:
        stop(proc)
    report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
    return report, growth


def interrupt_turns(binary, data_dir, turns):
    """The milliseconds from Ctrl+C into a flood to the prompt back on the panel's screen, a turn each."""
    home = os.path.join(data_dir, f"home-{time.monotonic_ns()}")
    os.makedirs(home)
    with open(os.path.join(home, ".bash_profile"), "w") as f:
        f.write(f"PS1='{PROMPT}'\n")
    page = (f"fixture/panel.html?turns={turns}&flood={INTERRUPT_FLOOD_MS}&prompt="
            + urllib.parse.quote(PROMPT, safe=""))
    proc = start_shell(binary, data_dir, page, SHELL="/bin/bash", HOME=home)
    try:
        stderr = StderrLines(proc)
        reports = []
        while len(reports) < turns:
            lines = stderr.until(lambda l: "ORBIN-REPORT " in l and '"panel"' in l, 300)
            report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
            if "error" in report or not report["floodShown"] or not report["back"]:
                raise RuntimeError(f"the panel's turn went wrong: {report}")
            reports.append(report["ms"])
        return reports
    finally:
        stop(proc)


class WindowTurns:
    """One shell whose terminal page runs `script` once a turn, each when told to."""

    def __init__(self, binary, data_dir, script, turns):
        self.go = os.path.join(data_dir, f"go-{time.monotonic_ns()}")
        page = (f"fixture/terminal.html?turns={turns}&go={urllib.parse.quote(self.go, safe='')}&script="
                + urllib.parse.quote(script, safe=""))
        self.proc = start_shell(binary, data_dir, page)
        self.stderr = StderrLines(self.proc)
        self.wait_for(lambda line: '"terminal-ready"' in line)

    def wait_for(self, want, timeout_s=900):
        """The first report for which `want` holds of its line; reports before it are passed over."""
        lines = self.stderr.until(lambda line: "ORBIN-REPORT " in line and want(line), timeout_s)
        return json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])

    def turn(self, number):
        open(f"{self.go}.{number}", "w").close()
        report = self.wait_for(lambda line: '"terminal"' in line and f'"turn":{number},' in line)
        if "error" in report:
            raise RuntimeError(f"terminal_spawn failed: {report['error']}")
        return report

    def close(self):
        """Stops the shell; answers the peak memory of its processes."""
        try:
            return peak_memory_kib(self.proc.pid)
        finally:
            stop(self.proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--turns", type=int, default=5, help="pairs of turns a run")
    parser.add_argument("--mb", type=int, default=200, help="MB of output of the `yes` program in a run")
    parser.add_argument("--only", help="run only the programs whose name contains this")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    opts = parser.parse_args()
    under_display()
    load_at_start = load_average()
    binary = os.path.join(opts.build, "orbin-fixture-shell")
    data = tempfile.mkdtemp(prefix="orbin-bench-")
    rows = []
    try:
        for name, script in programs(opts.mb, opts.turns):
            if opts.only and opts.only not in name:
                continue
            for run in range(1, opts.runs + 1):
                bare_mbs, window_mbs, ratios, events = [], [], [], []
                window = WindowTurns(binary, data, script, opts.turns)
                try:
                    machine_before = machine_time()
                    for turn in range(opts.turns):
                        window_first = turn % 2 == 1
                        if window_first:
                            report = window.turn(turn + 1)
                        total, seconds = bare_loop(script)
                        if not window_first:
                            report = window.turn(turn + 1)
                        if report["chars"] != total or report["exitCode"] != 0:
                            raise RuntimeError(f"{name}: the page saw {report['chars']} characters and exit code "
                                               f"{report['exitCode']}; the bare loop read {total} bytes")
                        bare_mbs.append(total / seconds / 1e6)
                        window_mbs.append(report["chars"] / (report["ms"] / 1000) / 1e6)
                        ratios.append(window_mbs[-1] / bare_mbs[-1])
                        events.append(report["events"])
                    steal = steal_percent(machine_before, machine_time())
                finally:
                    peaks = window.close()
                rows.append((name, run, total * opts.turns, statistics.median(bare_mbs),
                             statistics.median(window_mbs), statistics.median(ratios), min(ratios), max(ratios),
                             statistics.median(events), steal, peaks))
        floods = []
        for name, script in (("yes", f"stty raw -echo; timeout {FLOOD_SECONDS} yes"),
                             ("seq", f"timeout {FLOOD_SECONDS} seq 1 1000000000")):
            if opts.only and opts.only not in name:
                continue
            report, growth = flood_growth(binary, data, script)
            floods.append((name, report, growth))
        interrupts = []
        if not opts.only or opts.only in "ctrl-c":
            for run in range(1, opts.runs + 1):
                interrupts.append((interrupt_turns(binary, data, opts.turns), load_average()))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    print(f"{os.cpu_count()} CPUs, load average {load_at_start} at the start, {load_average()} at the end")
    print(f"{opts.runs} runs of {opts.turns} pairs of turns; a run's ratio is the median of its pairs' (their lowest "
          "and highest beside it), its MB/s each side's median; MB = 10^6 bytes; peak memory is the run's highest")
    print(f"  {'program':<15} {'run':>3} {'bytes':>11} {'bare MB/s':>10} {'window MB/s':>12} {'ratio':>6} "
          f"{'pairs':>11} {'events':>8} {'steal':>6}  peak RSS MiB")
    verdicts = {}
    for name, run, total, bare_mbs, window_mbs, ratio, low, high, events, steal, peaks in rows:
        memory = ", ".join(f"{p} {peaks[p] / 1024:.0f}" for p in ("shell", "web") if p in peaks)
        verdicts[name] = verdicts.get(name, True) and ratio >= GOAL_RATIO
        print(f"  {name:<15} {run:>3} {total:>11} {bare_mbs:>10.1f} {window_mbs:>12.1f} {ratio:>6.2f} "
              f"{low:>5.2f}-{high:<5.2f} {events:>8.0f} {steal:>5.1f}%  {memory}")
    for name, met in verdicts.items():
        lowest = min(r[5] for r in rows if r[0] == name)
        print(f"  {name:<15} lowest ratio {lowest:.3f} (goal {GOAL_RATIO:g} in every run: {'met' if met else 'MISSED'})")

    if floods:
        print(f"memory growth over a {FLOOD_SECONDS} s flood (goal under {GOAL_GROWTH_MIB} MiB each)")
    for name, report, growth in floods:
        mb_s = report["chars"] / (report["ms"] / 1000) / 1e6
        shown = ", ".join(f"{p} {growth[p]:.0f} MiB" for p in ("shell", "web") if p in growth)
        verdict = "met" if all(g < GOAL_GROWTH_MIB for g in growth.values()) else "MISSED"
        print(f"  {name:<6} {report['chars']:>11} chars at {mb_s:6.1f} MB/s  {shown}  (goal: {verdict})")

    if interrupts:
        print(f"Ctrl+C after {INTERRUPT_FLOOD_MS / 1000:g} s of `yes` in the editor's terminal panel, until the prompt is "
              f"on its screen again (goal under {GOAL_INTERRUPT_MS} ms in every run's median)")
    for run, (ms, load) in enumerate(interrupts, 1):
        median = statistics.median(ms)
        verdict = "met" if median < GOAL_INTERRUPT_MS else "MISSED"
        print(f"  run {run}: median {median:6.0f} ms, slowest {max(ms):6.0f} ms of {len(ms)} turns, load {load}  "
              f"(goal: {verdict})")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Opening large files and searching long lines in the real window, timed inside the page.

    bench/open_large_file.py [--pairs N] [--build DIR] [--peer SHELL]

The test shell's page `fixture/large.html` runs the product's workbench on a folder made here
(fixed seed): a 21 MB and a 115 MB log, and 20 files of ten lines of about 30,000 characters
(minified code), each line holding the word "needle" once (200 hits, a 6 MB answer).
- open: the page clicks the file in the explorer and times it until the file is shown and
  painted. Just before the click the high-water marks of the shell process and its web-content
  process are reset; the figure is each one's peak during the open (and its rise from just before
  it), against the file's size (goals: 21 MB within 2 s, 115 MB within 10 s, each process's rise
  under 5x the file). "noted" says whether the page said it was reading the file meanwhile.
- search: the page runs the sidebar's search for "needle" and times it until the list is drawn,
  from the submit and from the answer reaching the page (goal: within 0.5 s of the answer), then
  a search without hits that clears it; "stall" is the longest gap of a 10 ms timer meanwhile.
Every turn starts a shell of its own. With --peer (a test shell built the same way over another
page, such as the one before a change) each turn is paired, the two shells going first in turn;
figures are medians over the pairs. The load average is printed beside each figure. Without a
display the whole run goes under one Xvfb.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_timing import StderrLines, stop, under_display  # noqa: E402
from terminal_window import load_average, processes, reset_high_water, start_shell, status_kib  # noqa: E402

GOAL_MS = {21: 2000, 115: 10000}
GOAL_RISE = 5.0
GOAL_FROM_ANSWER_MS = 500
WORDS = ["const", "return", "function", "value", "index", "data", "item", "this", "next", "state", "render",
         "props", "key", "map", "filter", "null", "true", "false", "length", "push", "node", "event"]


def make_log(path, megabytes, rng):
    size = megabytes * 1000 * 1000
    with open(path, "w") as f:
        written = 0
        n = 0
        while written < size:
            chunk = []
            for _ in range(1000):
                n += 1
                line = (f"2026-12-18T05:{n // 60000 % 60:02}:{n // 1000 % 60:02}.{n % 1000:03}Z "
                        f"{rng.choice(['INFO', 'WARN', 'DEBUG'])} worker-{rng.randrange(32)} "
                        f"{' '.join(rng.choice(WORDS) for _ in range(rng.randrange(4, 14)))} took {rng.randrange(900)} ms\n")
                chunk.append(line)
            text = "".join(chunk)
            f.write(text)
            written += len(text)


def make_long_lines(folder, rng):
    for n in range(20):
        lines = []
        for _ in range(10):
            parts = []
            while sum(len(p) + 1 for p in parts) < 30000:
                parts.append(f"{rng.choice(WORDS)}({rng.choice(WORDS)}.{rng.choice(WORDS)}[{rng.randrange(100)}])")
            parts.insert(len(parts) // 2, "needle")
            lines.append(";".join(parts))
        with open(os.path.join(folder, f"bundle{n:02}.min.js"), "w") as f:
            f.write("\n".join(lines) + "\n")


def turn(binary, data_dir, page, ready, done):
    go = os.path.join(data_dir, f"go-{time.monotonic_ns()}")
    proc = start_shell(binary, data_dir, f"{page}&go={urllib.parse.quote(go)}")
    try:
        stderr = StderrLines(proc)
        stderr.until(lambda l: "ORBIN-REPORT " in l and f'"{ready}"' in l, 120)
        pids = processes(proc.pid)
        base = reset_high_water(pids)
        open(go + ".1", "w").close()
        lines = stderr.until(lambda l: "ORBIN-REPORT " in l and (f'"{done}"' in l or '"page-error"' in l), 600)
        peak = {name: status_kib(pid, "VmHWM") * 1024 for name, pid in pids.items()}
        rise = {name: peak[name] - base[name] * 1024 for name in pids}
    finally:
        stop(proc)
    report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
    if report["kind"] == "page-error":
        raise RuntimeError(f"the page failed: {report}")
    return {"report": report, "peak": peak, "rise": rise, "load": load_average()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--peer", help="another test shell to pair each turn with")
    opts = parser.parse_args()
    under_display()
    shells = {"this": os.path.join(opts.build, "orbin-fixture-shell")}
    if opts.peer:
        shells["peer"] = opts.peer
    print(f"{os.cpu_count()} CPUs, load average {load_average()} at the start")
    data = tempfile.mkdtemp(prefix="orbin-bench-open-")
    rng = random.Random(61)
    try:
        project = os.path.join(data, "project")
        os.makedirs(os.path.join(project, "long"))
        files = {21: os.path.join(project, "log-21mb.log"), 115: os.path.join(project, "log-115mb.log")}
        for mb, path in files.items():
            make_log(path, mb, rng)
        make_long_lines(os.path.join(project, "long"), rng)
        folder = urllib.parse.quote("file://" + project)
        long_folder = urllib.parse.quote("file://" + os.path.join(project, "long"))
        cases = [(f"open {mb} MB", f"fixture/large.html?scenario=open&folder={folder}&open={urllib.parse.quote(path)}",
                  "open-ready", "opened", os.path.getsize(path)) for mb, path in files.items()]
        cases.append(("long-line search", f"fixture/large.html?scenario=search&query=needle&folder={long_folder}",
                      "search-ready", "searched", None))
        results = {(case[0], name): [] for case in cases for name in shells}
        for n in range(opts.pairs):
            for label, page, ready, done, _ in cases:
                order = list(shells.items())
                if n % 2:
                    order.reverse()
                for name, binary in order:
                    results[(label, name)].append(turn(binary, data, page, ready, done))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    med = statistics.median
    for label, _, _, _, size in cases:
        print(f"== {label}" + (f" ({size / 1e6:.1f} MB)" if size else ""))
        for name in shells:
            runs = results[(label, name)]
            loads = " ".join(r["load"].split()[0] for r in runs)
            if size:
                ms = med(r["report"]["ms"] for r in runs)
                mb = round(size / 1e6)
                line = f"  {name:>5}: {ms:>7.0f} ms (goal {GOAL_MS[mb]} ms: {'met' if ms < GOAL_MS[mb] else 'MISSED'})"
                for proc in ("shell", "web"):
                    peak = med(r["peak"].get(proc, 0) for r in runs)
                    rise = med(r["rise"].get(proc, 0) for r in runs)
                    line += (f", {proc} peak {peak / 2**20:.0f} MiB, rise {rise / 2**20:.0f} MiB = {rise / size:.1f}x"
                             f" ({'met' if rise < GOAL_RISE * size else 'MISSED'})")
                noted = sum(1 for r in runs if r["report"]["noted"])
                stall = med(r["report"]["longestStall"] for r in runs)
                print(f"{line}; longest stall {stall:.0f} ms; reading note in {noted}/{len(runs)}; load {loads}")
            else:
                hits = [r["report"]["hits"] for r in runs]
                cleared = [r["report"]["cleared"] for r in runs]
                from_answer = med(h["msFromAnswer"] for h in hits)
                print(f"  {name:>5}: drawn {med(h['ms'] for h in hits):.0f} ms after the submit, {from_answer:.0f} ms after"
                      f" the answer (goal {GOAL_FROM_ANSWER_MS} ms: {'met' if from_answer < GOAL_FROM_ANSWER_MS else 'MISSED'}),"
                      f" longest stall {med(h['longestStall'] for h in hits):.0f} ms, {hits[0]['rows']} rows in the page;"
                      f" cleared in {med(c['ms'] for c in cleared):.0f} ms (stall {med(c['longestStall'] for c in cleared):.0f}"
                      f" ms); web peak {med(r['peak'].get('web', 0) for r in runs) / 2**20:.0f} MiB; load {loads}")
    print(f"load average {load_average()} at the end")


if __name__ == "__main__":
    main()

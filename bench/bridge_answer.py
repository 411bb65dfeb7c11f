#!/usr/bin/env python3
"""Peak memory of the shell while one large answer crosses the bridge to the page.

    bench/bridge_answer.py [--runs N] [--mb N] [--build DIR]

The test shell's answer page (`orbin-fixture-shell fixture/answer.html?...`) asks search_text
for every hit of a word in a corpus made here (files of lines that each hold the word, about
N MB of answer as JSON text) and reports the answer's size and time. Just before the call the
high-water marks of the shell process and of its web-content process are reset and their
resident sizes read; the figure is each one's rise to its peak while the answer is made, sent
and taken by the page, against the answer's size (goal: the shell under 2x the answer).
Without a display the whole run goes under one Xvfb.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_timing import StderrLines, stop, under_display  # noqa: E402
from terminal_window import load_average, processes, reset_high_water, start_shell, status_kib  # noqa: E402

GOAL_RATIO = 2.0
LINES_PER_FILE = 10000


def make_corpus(folder, megabytes):
    """Files whose every line holds the word "needle": one hit a line, about 200 bytes of answer
    a hit."""
    hits = megabytes * 1000 * 1000 // 200
    line = "    let needle = haystack.iter().position(|x| x == target).unwrap_or(0); // a line to find\n"
    for n in range(0, (hits + LINES_PER_FILE - 1) // LINES_PER_FILE):
        with open(os.path.join(folder, f"file{n:04}.rs"), "w") as f:
            f.write(line * LINES_PER_FILE)
    return hits


def one_run(binary, data_dir, corpus, hits):
    go = os.path.join(data_dir, f"go-{time.monotonic_ns()}")
    query = urllib.parse.urlencode({"root": corpus, "query": "needle", "max": hits, "go": go})
    proc = start_shell(binary, data_dir, "fixture/answer.html?" + query)
    try:
        stderr = StderrLines(proc)
        stderr.until(lambda l: "ORBIN-REPORT " in l and '"answer-ready"' in l, 120)
        time.sleep(1)  # the page's own start-up settles
        pids = processes(proc.pid)
        base = reset_high_water(pids)
        open(go, "w").close()
        lines = stderr.until(lambda l: "ORBIN-REPORT " in l and '"kind":"answer"' in l, 600)
        rise = {name: (status_kib(pid, "VmHWM") - base[name]) * 1024 for name, pid in pids.items()}
    finally:
        stop(proc)
    report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
    if "error" in report:
        raise RuntimeError(f"search_text failed: {report['error']}")
    return report, rise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mb", type=int, default=100, help="MB of answer (JSON text)")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    opts = parser.parse_args()
    under_display()
    load_at_start = load_average()
    binary = os.path.join(opts.build, "orbin-fixture-shell")
    data = tempfile.mkdtemp(prefix="orbin-bench-")
    rows = []
    try:
        corpus = os.path.join(data, "corpus")
        os.makedirs(corpus)
        hits = make_corpus(corpus, opts.mb)
        for _ in range(opts.runs):
            rows.append(one_run(binary, data, corpus, hits))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    print(f"{os.cpu_count()} CPUs, load average {load_at_start} at the start, {load_average()} at the end")
    print("rise of the resident size from just before the call to its peak, against the answer's JSON text")
    print(f"  {'run':>3} {'hits':>8} {'answer MB':>10} {'ms':>8} {'shell MiB':>10} {'x answer':>9} "
          f"{'web MiB':>8} {'x answer':>9}")
    ratios = []
    for n, (report, rise) in enumerate(rows, 1):
        size = report["bytes"]
        ratios.append(rise["shell"] / size)
        web = rise.get("web", 0)
        print(f"  {n:>3} {report['hits']:>8} {size / 1e6:>10.1f} {report['ms']:>8.0f} {rise['shell'] / 2**20:>10.0f} "
              f"{rise['shell'] / size:>9.2f} {web / 2**20:>8.0f} {web / size:>9.2f}")
    median = statistics.median(ratios)
    print(f"  shell's median rise {median:.2f}x the answer (goal under {GOAL_RATIO:g}x: "
          f"{'met' if median < GOAL_RATIO else 'MISSED'})")


if __name__ == "__main__":
    main()

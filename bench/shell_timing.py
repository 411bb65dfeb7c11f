#!/usr/bin/env python3
"""Start-up and bridge timing of the desktop shell, as medians over several runs.

    bench/shell_timing.py [--runs N] [--calls N] [--write-mb N] [--build DIR]

Start-up: the editor is started with ORBIN_STARTUP_TIMING=1 and reports when its window was
mapped and when the page finished loading; times count from just before exec. Bridge: the test
shell's bench page makes sequential round trips of trivial calls (a shell command and a program
command) through the real bridge, timed in batches of 20 (the page's clock ticks in whole
milliseconds); the percentiles are over the batches' per-call times. Large write: the test
shell's bytes page saves a file of N MB through write_file_bytes, its content a JSON array of
numbers as a file save sends it; the time is the page's, from the call to its answer.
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

GOALS = {"window shown": 400.0, "page loaded": 1000.0, "round trip p50": 0.5}


def under_display():
    if os.environ.get("DISPLAY"):
        return
    if not shutil.which("xvfb-run"):
        sys.exit("no display and no xvfb-run")
    args = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable, *sys.argv]
    os.execvp("xvfb-run", args)


class StderrLines:
    """A process's stderr read line by line across several waits: what follows a match stays for
    the next one."""

    def __init__(self, proc):
        self.proc = proc
        self.pending = b""
        os.set_blocking(proc.stderr.fileno(), False)

    def until(self, want, timeout_s):
        """Collects lines until `want(line)` is true for one; returns them, that one last."""
        deadline = time.time() + timeout_s
        lines = []
        while time.time() < deadline:
            *done, self.pending = self.pending.split(b"\n")
            for i, raw in enumerate(done):
                line = raw.decode("utf-8", "replace")
                lines.append(line)
                if want(line):
                    self.pending = b"\n".join(done[i + 1:] + [self.pending])
                    return lines
            chunk = self.proc.stderr.read()
            if chunk:
                self.pending += chunk
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.005)
        raise RuntimeError("timed out; output:\n" + "\n".join(lines[-20:]))


def read_lines_until(proc, want, timeout_s):
    """Collects stderr lines until `want(line)` is true for one; returns them, that one last."""
    return StderrLines(proc).until(want, timeout_s)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def shell_output(data_dir):
    """A file of the run's own for what the shell prints on its standard output."""
    return open(os.path.join(data_dir, "shell-stdout.log"), "ab")


def startup_run(binary, data_dir):
    env = dict(os.environ, ORBIN_STARTUP_TIMING="1", XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1",
               NO_AT_BRIDGE="1")
    start_ms = time.time() * 1000
    with shell_output(data_dir) as out:
        proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.PIPE)
    try:
        lines = read_lines_until(proc, lambda l: l.startswith("orbin-timing page-loaded"), 60)
    finally:
        stop(proc)
    marks = {}
    for line in lines:
        if line.startswith("orbin-timing "):
            _, what, at = line.split()
            marks[what] = float(at) - start_ms
    return marks


def bridge_run(binary, data_dir, calls):
    env = dict(os.environ, XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    with shell_output(data_dir) as out:
        proc = subprocess.Popen([binary, f"fixture/bench.html?n={calls}"], env=env, stdout=out, stderr=subprocess.PIPE)
    try:
        lines = read_lines_until(proc, lambda l: "ORBIN-REPORT " in l and '"bench"' in l, 120)
    finally:
        stop(proc)
    return json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])


def write_run(binary, data_dir, megabytes, rounds):
    env = dict(os.environ, XDG_DATA_HOME=data_dir, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    target = os.path.join(data_dir, "written.bin")
    size = megabytes << 20
    with shell_output(data_dir) as out:
        proc = subprocess.Popen([binary, f"fixture/bytes.html?path={target}&bytes={size}&rounds={rounds}"], env=env,
                                stdout=out, stderr=subprocess.PIPE)
    try:
        lines = read_lines_until(proc, lambda l: "ORBIN-REPORT " in l and '"bytes"' in l, 600)
    finally:
        stop(proc)
    report = json.loads(lines[-1].split("ORBIN-REPORT ", 1)[1])
    for write in report["writes"]:
        if write["answer"] != {"ok": None}:
            raise RuntimeError(f"write failed: {write['answer']}")
    if os.path.getsize(target) != size:
        raise RuntimeError("the written file has the wrong size")
    return [w["ms"] for w in report["writes"]], report["stringifyMs"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--write-mb", type=int, default=16)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    opts = parser.parse_args()
    under_display()
    editor = os.path.join(opts.build, "orbin")
    test_shell = os.path.join(opts.build, "orbin-fixture-shell")
    data = tempfile.mkdtemp(prefix="orbin-bench-")
    try:
        shown, loaded = [], []
        for i in range(opts.runs + 1):
            marks = startup_run(editor, data)
            if i == 0:
                continue  # the first run fills the caches and creates the data folder
            shown.append(marks["window-shown"])
            loaded.append(marks["page-loaded"])
        plugin, program = [], []
        for _ in range(3):
            report = bridge_run(test_shell, data, opts.calls)
            plugin.append(report["plugin"])
            program.append(report["program"])
        writes, stringify_ms = write_run(test_shell, data, opts.write_mb, 3)
    finally:
        shutil.rmtree(data, ignore_errors=True)

    def med(values, key=None):
        return statistics.median(v[key] for v in values) if key else statistics.median(values)

    rows = [
        ("window shown", med(shown), "ms after exec"),
        ("page loaded", med(loaded), "ms after exec"),
        ("round trip p50", med(plugin, "p50"), "ms, plugin:app|name"),
        ("round trip mean", med(plugin, "mean"), "ms, plugin:app|name"),
        ("round trip p50", med(program, "p50"), "ms, program command (not found)"),
        ("round trip mean", med(program, "mean"), "ms, program command (not found)"),
        ("round trip p90", med(plugin, "p90"), "ms, plugin:app|name"),
        ("large write", med(writes), f"ms, write_file_bytes of {opts.write_mb} MB"),
        ("large write", opts.write_mb / (med(writes) / 1000), "MB/s of file content"),
        ("  of which", stringify_ms, "ms the page's JSON.stringify"),
    ]
    print(f"median of {opts.runs} start-ups (warm), 3 x {opts.calls} sequential calls and 3 large writes")
    for name, value, unit in rows:
        goal = GOALS.get(name)
        verdict = f"goal {goal:g}: {'met' if value <= goal else 'MISSED'} ({value / goal:.2f}x)" if goal else ""
        print(f"  {name:<16} {value:9.3f} {unit:<34} {verdict}")


if __name__ == "__main__":
    main()

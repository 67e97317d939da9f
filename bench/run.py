#!/usr/bin/env python3
"""Measures QELMORIN's figures against their floors and prints the table.

    run.py BUILD_DIR [--runs N] [--start-runs N] [--cpu-runs N] [--refresh-runs N]

BUILD_DIR holds qelmorin and bench/ built with -DQELMORIN_BENCH=ON (bench/run.sh
builds it). Starts an Xvfb and openbox of its own on a free display, and the
local HTTPS test server on 127.0.0.1; ends them all before it returns.

Every ratio is the median of paired runs, each pair measured back to back (or
side by side) in the same conditions, so that the load of the machine falls
on both:

  start-up      exec to the first frame drawn into the window (the first X
                DAMAGE report on the mapped window), qelmorin against the floor
  peak memory   VmHWM of each at that first frame
  countdown CPU processor time of qelmorin over 60 s of a running 1-minute
                countdown (60 firings) against the floor setting a label once
                a second, both running at the same time
  steady memory VmRSS of the board after 100 refreshes of a 2 MiB page against
                after the first
  extraction    extractRates on a 2 MiB page against gumbo_parse and
                gumbo_destroy_output of the same bytes (Google Benchmark CPU
                time)

Exits 0 when every figure is within its bound, 1 otherwise.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
TITLE, FLOOR_TITLE = "QELMORIN", "QELMORIN floor"
# Where the interval chooser sits in the 320 x 375 window.
CHOOSER = (236, 171)
CPU_SECONDS = 60


def log(text):
    print(text, file=sys.stderr, flush=True)


class Desktop:
    """Xvfb and openbox on a free display."""

    def __init__(self, workdir):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(workdir, "xvfb.log"), "wb"))
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            raise SystemExit("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number.decode(), QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=workdir)
        for name in ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"):
            self.env.pop(name, None)
        self.openbox = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(workdir, "openbox.log"), "wb"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                   capture_output=True, text=True)
            if "window id" in probe.stdout:
                return
            time.sleep(0.05)
        raise SystemExit("openbox did not start")

    def close(self):
        for process in (self.openbox, self.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


def first_frame(desktop, build, title, program):
    out = subprocess.run([os.path.join(build, "bench", "qelmorin_firstframe"), title, *program],
                         env=desktop.env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise SystemExit("first frame of %s: %s" % (program[0], out.stderr.strip()))
    frame_ms, _map_ms, hwm_kb = out.stdout.split()
    return float(frame_ms), int(hwm_kb)


def measure_start(desktop, build, runs):
    program = [os.path.join(build, "qelmorin")]
    floor = [os.path.join(build, "bench", "qelmorin_floor")]
    # One unmeasured start of each loads their files into the page cache.
    first_frame(desktop, build, TITLE, program)
    first_frame(desktop, build, FLOOR_TITLE, floor)
    times, memory = [], []
    for run in range(runs):
        # The order alternates, so neither always starts on a warmer machine.
        if run % 2 == 0:
            p = first_frame(desktop, build, TITLE, program)
            f = first_frame(desktop, build, FLOOR_TITLE, floor)
        else:
            f = first_frame(desktop, build, FLOOR_TITLE, floor)
            p = first_frame(desktop, build, TITLE, program)
        log("  start-up run %d: qelmorin %.1f ms %d kB, floor %.1f ms %d kB"
            % (run + 1, p[0], p[1], f[0], f[1]))
        times.append((p[0], f[0]))
        memory.append((p[1], f[1]))
    return times, memory


def cpu_ns(pid):
    """Processor time of all the live threads of `pid`, in nanoseconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def window_of(desktop, title):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                          "^%s$" % title], env=desktop.env, capture_output=True, text=True,
                         timeout=30)
    return out.stdout.split()[0]


def pixel(desktop, window, x, y):
    shot = subprocess.run(["xwd", "-silent", "-id", window], env=desktop.env,
                          capture_output=True, timeout=30).stdout
    out = subprocess.run(["convert", "xwd:-", "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                         input=shot, capture_output=True, timeout=30)
    return out.stdout.decode().strip()


def measure_cpu(desktop, build, runs):
    pairs = []
    for run in range(runs):
        floor = subprocess.Popen([os.path.join(build, "bench", "qelmorin_floor"), "tick"],
                                 env=desktop.env, stderr=subprocess.DEVNULL)
        program = subprocess.Popen([os.path.join(build, "qelmorin")], env=desktop.env,
                                   stderr=subprocess.DEVNULL)
        try:
            window_of(desktop, FLOOR_TITLE)
            window = window_of(desktop, TITLE)
            time.sleep(1)
            before = pixel(desktop, window, *CHOOSER)
            # Opens the chooser with a click and takes its current item,
            # "1 minute", with Enter: the countdown starts from 60.
            subprocess.run(["xdotool", "mousemove", "--window", window, str(CHOOSER[0]),
                            str(CHOOSER[1]), "click", "1"], env=desktop.env, check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "Return"], env=desktop.env, check=True)
            chosen = time.monotonic()
            # The first firing is due 1 s after the choice; the 61st, which
            # refreshes, 61 s after it: the window holds the 60 firings between.
            time.sleep(0.3)
            p0, f0, t0 = cpu_ns(program.pid), cpu_ns(floor.pid), time.monotonic()
            time.sleep(CPU_SECONDS - (time.monotonic() - t0))
            p1, f1 = cpu_ns(program.pid), cpu_ns(floor.pid)
            if time.monotonic() - chosen > 61:
                raise SystemExit("the countdown measurement ran late")
            after = pixel(desktop, window, *CHOOSER)
            if before == after:
                raise SystemExit("the countdown did not start: the chooser is still shown")
        finally:
            for process in (program, floor):
                process.kill()
                process.wait()
        log("  countdown run %d: qelmorin %.1f ms, floor %.1f ms of processor time in %d s"
            % (run + 1, (p1 - p0) / 1e6, (f1 - f0) / 1e6, CPU_SECONDS))
        pairs.append(((p1 - p0) / 1e6, (f1 - f0) / 1e6))
    return pairs


def measure_steady(build, workdir, page, runs, refreshes):
    certs = os.path.join(workdir, "certs")
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "support", "make_certs.py"),
                    certs], check=True, timeout=120)
    server = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "page_server.py"),
         "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"),
         "--stats", os.path.join(workdir, "stats.json"), "--page", page, "--lifetime", "3000"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        url = "https://127.0.0.1:%d/page?rate=1" % port
        results = []
        for run in range(runs):
            out = subprocess.run([os.path.join(build, "bench", "qelmorin_steady_memory"), url,
                                  os.path.join(certs, "ca.pem"), str(refreshes)],
                                 capture_output=True, text=True, timeout=900)
            if out.returncode != 0:
                raise SystemExit("steady memory: " + out.stderr.strip())
            first, last = (int(v) for v in out.stdout.split())
            log("  steady memory run %d: %d kB after the first refresh, %d kB after the %dth"
                % (run + 1, first, last, refreshes))
            results.append((last, first))
        return results
    finally:
        server.stdin.close()
        server.kill()
        server.wait()


def measure_extract(build, page, runs):
    pairs = []
    for run in range(runs):
        out = subprocess.run([os.path.join(build, "bench", "qelmorin_bench_extract"), page,
                              "--benchmark_min_time=2", "--benchmark_format=json"],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise SystemExit("extraction: " + out.stderr.strip())
        rows = {b["name"]: b for b in json.loads(out.stdout)["benchmarks"]}
        for row in rows.values():
            if row.get("error_occurred"):
                raise SystemExit("extraction: " + row.get("error_message", "error"))
        ours = rows["BM_extractRates"]["cpu_time"]
        parser = rows["BM_gumboParse"]["cpu_time"]
        log("  extraction run %d: extractRates %.2f ms, gumbo alone %.2f ms" % (run + 1, ours, parser))
        pairs.append((ours, parser))
    return pairs


def machine():
    with open("/proc/meminfo") as f:
        total_kb = int(f.readline().split()[1])
    return "%d cores, %.1f GiB memory" % (os.cpu_count(), total_kb / 2**20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    # A start takes well under a second, and its time varies the most.
    parser.add_argument("--start-runs", type=int, default=11)
    parser.add_argument("--cpu-runs", type=int, default=3)
    parser.add_argument("--refresh-runs", type=int, default=3)
    parser.add_argument("--refreshes", type=int, default=100)
    options = parser.parse_args()
    build = os.path.abspath(options.build)

    rows = []
    workdir = tempfile.mkdtemp(prefix="qelmorin-bench-")
    try:
        page = os.path.join(workdir, "rate-page.html")
        subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), page], check=True)

        log("extraction of a 2 MiB page (%d runs)..." % options.runs)
        extract = measure_extract(build, page, options.runs)
        log("steady memory over %d refreshes (%d runs)..." % (options.refreshes, options.refresh_runs))
        steady = measure_steady(build, workdir, page, options.refresh_runs, options.refreshes)

        desktop = Desktop(workdir)
        try:
            log("start-up and peak memory (%d pairs)..." % options.start_runs)
            times, memory = measure_start(desktop, build, options.start_runs)
            log("countdown processor time (%d pairs of %d s)..." % (options.cpu_runs, CPU_SECONDS))
            cpu = measure_cpu(desktop, build, options.cpu_runs)
        finally:
            desktop.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def ratio_row(name, pairs, unit, bound, scale=1.0, fmt="%.1f"):
        value = statistics.median(p[0] for p in pairs) * scale
        floor = statistics.median(p[1] for p in pairs) * scale
        ratio = median_ratio(pairs)
        rows.append((name, (fmt + " %s") % (value, unit), (fmt + " %s") % (floor, unit),
                     "%.2f" % ratio, "<= %.2f" % bound, ratio <= bound))

    ratio_row("start to first frame", times, "ms", 1.15)
    ratio_row("peak memory at first frame (VmHWM)", memory, "MiB", 1.25, 1 / 1024)
    ratio_row("processor time, 60 countdown firings", cpu, "ms", 1.20)
    growth = statistics.median((last - first) / 1024 for last, first in steady)
    rows.append(("memory after %d refreshes of 2 MiB (VmRSS)" % options.refreshes,
                 "%.1f MiB" % (statistics.median(l for l, _ in steady) / 1024),
                 "%.1f MiB" % (statistics.median(f for _, f in steady) / 1024),
                 "%+.1f MiB" % growth, "<= +3.0 MiB", growth <= 3.0))
    ratio_row("extraction of a 2 MiB page (CPU)", extract, "ms", 1.20, fmt="%.2f")

    print("Machine: %s. Each value and floor is the median of its runs; each ratio is"
          " the median of the runs' ratios." % machine())
    print()
    print("| figure | value | floor | ratio | bound | result |")
    print("|---|---|---|---|---|---|")
    for name, value, floor, ratio, bound, ok in rows:
        print("| %s | %s | %s | %s | %s | %s |" % (name, value, floor, ratio, bound,
                                                   "pass" if ok else "FAIL"))
    return 0 if all(row[-1] for row in rows) else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

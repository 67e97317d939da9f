#!/usr/bin/env python3
"""Measures QELMORIN's figures against their floors and prints the table.

    run.py BUILD_DIR [--runs N] [--start-runs N] [--cpu-runs N] [--refresh-runs N]

BUILD_DIR is built with -DQELMORIN_BENCH=ON (bench/run.sh builds it): the
programs (qelmorin, qelmorin_bench_board, qelmorin_bench_slowname) and
qelmorin_steady_memory at its top, beside the cut helper qelmorin-cut that
they start, the other benchmark programs in its bench/. Starts an Xvfb and
openbox of its own on a free display, and the local HTTPS test server on
127.0.0.1; ends them all before it returns.

Every ratio is the median of paired runs, each pair measured back to back (or
side by side) in the same conditions, so that the load of the machine falls
on both:

  start-up      exec to the first frame drawn into the window (the first X
                DAMAGE report on the mapped window), qelmorin against the floor
  peak memory   VmHWM of each at that first frame
  countdown CPU processor time of qelmorin over 60 s of a running 1-minute
                countdown (60 firings) against the floor setting a label once
                a second, both running at the same time; then again with
                the accessibility bridge of both on, connected to an AT-SPI
                bus as a desktop session offers it
  steady memory VmRSS of the board after 100 refreshes of a 2 MiB page against
                after the first
  extraction    extractRates on a 2 MiB page against gumbo_parse and
                gumbo_destroy_output of the same bytes (Google Benchmark CPU
                time)
  bursts        the program (its rate page on a local HTTPS server) with a
                2-minute countdown running, F5 pressed N times through the X
                server's test extension (xdotool key --repeat N --delay 20):
                1,500 presses against a page that stalls, 300 against a 200 KB
                page, 300 against a 2.7 MB page, and 300 against the 200 KB
                page at a name whose every lookup takes 10 s
                (bench/slow_dns.py, the program's name server in its own mount
                namespace). Peak threads and descriptors against the idle
                program's (5 s after the first fetch ended), peak resident
                memory (the program's and its helpers' together) as a ratio of
                idle (for the 2.7 MB page, of the first fetch of that page),
                the longest gap between two repaints of the countdown's text
                (X DAMAGE on its row), and the time from the last press (for
                the slow name, from the first) until every fetch has ended;
                for the 2.7 MB page, until both boxes show the last page too
                (no failure line, both boxes filled once every fetch ended);
                and before the first burst, the context switches of all the
                idle program's threads over 30 s, with no countdown
  pages         15 presses against a 4 MiB page of 1.4 million <p>: peak
                memory (the program's VmHWM and the largest VmHWM of a
                helper) against that of the first fetch of the same page,
                and resident memory after them against idle
  slowpage      with a countdown running, one press against a page of 100,000
                nested <div>, whose parse would take half a minute: the time
                to its failure line on stderr and the longest gap between
                repaints of the countdown meanwhile; then one press against a
                200 KB page, which must fill both boxes. Then, for the log
                only, the time to the outcome of one press against the 4 MiB
                page and one against the 2 MiB page. Then 100 presses against
                the nested page and, once their transfers have ended (the
                last page's cut under way), one against the 200 KB page: the
                time from the end of its sending (the page server notes it)
                to the drawing that filled both boxes (X DAMAGE on them)
  footprint     resident memory 5 s after the first fetch of a 300 KB page
                filled both boxes, against the floor started at the same time;
                the difference by mapping (/proc/PID/smaps) goes to stderr

The bursts, pages, slowpage and footprint run the program as root, in a
private mount namespace whose trust store holds the benchmark's own CA. The
program cuts each page in a helper program, qelmorin-cut, that its UI thread
starts (one at a time): the memory figures read the program's live children
every 20 ms and count them with the program, each once it has exec'd the
helper (before, it runs in the program's memory). A helper is a program of its
own, not a fork sharing the program's pages: of its VmRSS, its private
resident memory (Private_Clean and Private_Dirty) is what it adds, the rest
being library pages it shares with the program and other processes.

Exits 0 when every figure is within its bound, 1 otherwise.
"""

import argparse
import collections
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import xsession  # noqa: E402  the trust store the test server is trusted by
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


def window_shot(desktop, window):
    return subprocess.run(["xwd", "-silent", "-id", window], env=desktop.env,
                          capture_output=True, timeout=30).stdout


def pixel(desktop, window, x, y):
    out = subprocess.run(["convert", "xwd:-", "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                         input=window_shot(desktop, window), capture_output=True, timeout=30)
    return out.stdout.decode().strip()


class AccessibilityBus(xsession.XSession):
    """A session bus of its own and the AT-SPI bus launcher on it, with
    accessibility switched on, as a desktop session offers them: Qt's
    accessibility bridge finds the bus through them and connects to it."""

    LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

    def __init__(self, desktop, workdir):
        super().__init__(workdir, 30)
        self.env = dict(desktop.env)
        for name in ("AT_SPI_BUS_ADDRESS", "QT_ACCESSIBILITY", "NO_AT_BRIDGE",
                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"):
            self.env.pop(name, None)
        self.start_session_bus()
        # In a process group of its own with the accessibility bus it starts
        # and the registry that bus starts, which close() ends whole.
        self.launcher = self.start("at-spi-bus-launcher",
                                   [self.LAUNCHER, "--launch-immediately", "--a11y=1"],
                                   env=self.env, start_new_session=True)
        xsession.wait_for(lambda: self.alive("at-spi-bus-launcher", self.launcher)
                          or self.address(), "the AT-SPI bus launcher to offer its bus",
                          deadline=self.deadline)

    def address(self):
        text = self.root_property("AT_SPI_BUS")
        return text.split('"')[1] if text and '"' in text else None

    def connected(self, pid):
        """Whether process `pid` has a connection to the accessibility bus."""
        def call(*args):
            return self.run("dbus-send", "--bus=" + self.address(), "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", *args) or ""
        names = [line.split('"')[1] for line in call("org.freedesktop.DBus.ListNames").splitlines()
                 if '":' in line]
        return any(call("org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name)
                   .split()[-1:] == [str(pid)] for name in names)

    def close(self):
        try:
            os.killpg(self.launcher.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.stop()


def measure_cpu(desktop, build, runs, bus=None):
    """Pairs of the program's and the floor's processor time over 60 firings;
    with `bus`, both run with their accessibility bridge on that bus."""
    env = bus.env if bus else desktop.env
    pairs = []
    for run in range(runs):
        floor = subprocess.Popen([os.path.join(build, "bench", "qelmorin_floor"), "tick"],
                                 env=env, stderr=subprocess.DEVNULL)
        program = subprocess.Popen([os.path.join(build, "qelmorin")], env=env,
                                   stderr=subprocess.DEVNULL)
        try:
            window_of(desktop, FLOOR_TITLE)
            window = window_of(desktop, TITLE)
            time.sleep(1)
            if bus and not (bus.connected(program.pid) and bus.connected(floor.pid)):
                raise SystemExit("the accessibility bridge is off")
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
        log("  countdown run %d%s: qelmorin %.1f ms, floor %.1f ms of processor time in %d s"
            % (run + 1, ", accessibility bridge on" if bus else "", (p1 - p0) / 1e6,
               (f1 - f0) / 1e6, CPU_SECONDS))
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
            out = subprocess.run([os.path.join(build, "qelmorin_steady_memory"), url,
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


# Where the countdown's text is drawn: its row, across the window.
TIMER_ROW = (0, 150, 320, 45)
# Where the ends of the two rate boxes' texts ("LBP") are drawn when they show
# a rate; an empty box is narrower, and black there.
RATE_ENDS = ((230, 248, 50, 22), (230, 294, 50, 22))
# Both of those at once, for the repaint watcher.
BOXES = (230, 248, 50, 68)
WINDOW_HEIGHT = 375
# The bound of the time from F5 to the failure line of a page whose parse
# outlasts the processor time limit (2 s): the limit, the fetch and the rest.
SLOW_PARSE_S = 5.0
# The program's overall deadline per fetch.
DEADLINE_S = 60
# How long the idle board is watched.
IDLE_S = 30
# The bound of the time from the last press of the burst against the 2.7 MB
# page until every fetch has ended and both boxes show the last page.
LARGE_SETTLE_S = 10
# Presses against the page whose cut meets its limit before the good page,
# and the bound of the time from the end of that page's transfer to both
# boxes filled.
HELD_PRESSES = 100
HELD_FILLED_S = 1.0
# The bound of the peak memory of the burst against the 2.7 MB page, as a
# ratio of the peak of the first fetch of that page (the program and one
# helper, whose private memory is about 40 MiB of the 84): room for about
# eight pages in flight or waiting for their cut, not for a second helper.
LARGE_PEAK = 1.25


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def children_of(pid):
    """The live child processes of `pid`'s threads: its cut helpers, which
    its UI thread starts."""
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children += [int(child) for child in f.read().split()]
        except FileNotFoundError:
            pass
    return children


def private_kb(pid):
    """The resident kB that process `pid` alone maps: of a helper, its heap,
    stack and own code, not the library pages it shares with the program."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def children_memory(pid):
    """VmRSS, VmHWM and private resident memory in kB of each live child of
    `pid` that runs a program of its own; one that ends meanwhile counts
    nothing. QProcess starts a helper as vfork does (CLONE_VM|CLONE_VFORK):
    until its exec the child runs in the program's own memory, whose /proc
    figures it shows, and counts nothing."""
    program = os.stat("/proc/%d/exe" % pid)
    memory = []
    for child in children_of(pid):
        try:
            exe = os.stat("/proc/%d/exe" % child)
            if (exe.st_dev, exe.st_ino) == (program.st_dev, program.st_ino):
                continue
            memory.append((proc_status(child, "VmRSS"), proc_status(child, "VmHWM"),
                           private_kb(child)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return memory


def tcp_inodes(port):
    """Inodes of the TCP sockets connected to 127.0.0.1:`port`."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def descriptors_of(pid, port):
    """The program's open descriptors, and how many are its transfers'
    sockets to the rate page."""
    # A socket that closes while the folder is read is in the table read
    # before; one that opens meanwhile, in the table read after.
    before = tcp_inodes(port)
    links = []
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            links.append(os.readlink(os.path.join(folder, name)))
        except OSError:
            pass
    inodes = tcp_inodes(port) | before
    transfers = sum(1 for link in links if link.startswith("socket:[") and link[8:-1] in inodes)
    return len(links), transfers


def smaps_by_mapping(pid):
    """Resident kB of the process by mapping: library, [heap], [stack] or
    anonymous."""
    totals = collections.Counter()
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if not fields[0].endswith(":") or len(fields[0]) > 20 and "-" in fields[0]:
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anonymous]"
            elif fields[0] == "Rss:":
                totals[name] += int(fields[1])
    return totals


class PageServer:
    """bench/page_server.py on the program's port; given a list of pages, it
    answers with each in turn, the last from then on."""

    def __init__(self, workdir, certs, page, port, stall_when=None):
        self.stats = os.path.join(workdir, "board-stats.json")
        self.sent_path = os.path.join(workdir, "board-sent.txt")
        if os.path.exists(self.sent_path):
            os.remove(self.sent_path)
        command = [sys.executable, os.path.join(HERE, "page_server.py"),
                   "--cert", os.path.join(certs, "server.pem"),
                   "--key", os.path.join(certs, "server.key"),
                   "--stats", self.stats, "--port", str(port), "--lifetime", "3000",
                   "--sent", self.sent_path]
        for path in [page] if isinstance(page, str) else page:
            command += ["--page", path]
        if stall_when:
            command += ["--stall-when", stall_when]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.port = port
        line = self.process.stdout.readline().strip()
        if line != str(port):
            self.close()
            raise SystemExit("the rate page server did not start on port %d" % port)

    def requests(self):
        """Requests for / read so far."""
        try:
            with open(self.stats) as f:
                connections = json.load(f)["connections"]
        except (OSError, ValueError):
            return 0
        return sum(1 for c in connections for r in c["requests"] if r["path"] == "/")

    def sent(self, number):
        """When the server finished sending its answer number `number` (from
        0) to /, in time.monotonic() seconds; None before."""
        try:
            with open(self.sent_path) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) == 2 and int(fields[0]) == number:
                        return float(fields[1])
        except OSError:
            pass
        return None

    def close(self):
        self.process.stdin.close()
        self.process.kill()
        self.process.wait()


class Board:
    """The program with its rate page on the local server, trusting the
    benchmark's CA through a private mount namespace; with `dns`, at the slow
    name, asking that name server; with `watch`, its Sampler (on that port)
    reads it from its start, its first fetch and that fetch's parse among it."""

    def __init__(self, desktop, build, store, workdir, dns=None, watch=None):
        self.stderr_path = os.path.join(workdir, "board-stderr.log")
        program = os.path.join(build, "qelmorin_bench_slowname" if dns else "qelmorin_bench_board")
        command = xsession.trusting(store, program)
        if dns:
            command = dns.resolving(command)
        self.process = subprocess.Popen(
            command, env=desktop.env, stdout=subprocess.DEVNULL,
            stderr=open(self.stderr_path, "wb"))
        self.pid = self.process.pid
        self.sampler = Sampler(self.pid, watch) if watch else None
        self.window = window_of(desktop, TITLE)

    def lines(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().count(b"\n")

    def log_kinds(self):
        """Logs the commonest lines on its stderr, without their URL."""
        with open(self.stderr_path, errors="replace") as f:
            kinds = collections.Counter(line.split(": ", 2)[-1].strip() for line in f)
        for kind, count in kinds.most_common(5):
            log("    %5d lines: %s" % (count, kind))

    def close(self):
        if self.sampler:
            self.sampler.stop()
        self.process.kill()
        self.process.wait()


class SlowDns:
    """bench/slow_dns.py on a loopback address of the benchmark's own: every
    lookup of the slow name takes LOOKUP_S once slowed, and none before."""

    NAME = "rates.bench.test"
    LOOKUP_S = 10

    def __init__(self, workdir, port):
        self.address = "127.53.%d.%d" % (port >> 8 & 255, port & 255)
        self.flag = os.path.join(workdir, "slow-lookups")
        self.conf = os.path.join(workdir, "resolv.conf")
        with open(self.conf, "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n"
                    % (self.address, self.LOOKUP_S * 2))
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "slow_dns.py"), "--address", self.address,
             "--name", self.NAME, "--delay", str(self.LOOKUP_S), "--slow-when", self.flag],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise SystemExit("the slow name server did not start on %s" % self.address)

    def resolving(self, command):
        """`command` in a mount namespace of its own whose /etc/resolv.conf
        names only this server."""
        return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"', "sh",
                self.conf] + command

    def slow(self):
        open(self.flag, "w").close()

    def close(self):
        self.process.stdin.close()
        self.process.kill()
        self.process.wait()


def context_switches(pid):
    """Voluntary and involuntary context switches of the live threads of
    `pid`."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith(("voluntary_ctxt_switches",
                                                 "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass
    return total


def close_all(*parts):
    """Ends each of the parts a measurement has started (None where it did
    not get to start it)."""
    for part in parts:
        if part:
            part.close()


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("the benchmark waited in vain for "
                             + (what() if callable(what) else what))
        time.sleep(0.05)


def start_countdown(desktop, window):
    """Chooses 2 minutes: no interval ends during a burst and its settling."""
    subprocess.run(["xdotool", "mousemove", "--window", window, str(CHOOSER[0]), str(CHOOSER[1]),
                    "click", "1"], env=desktop.env, check=True)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "Down", "Return"], env=desktop.env, check=True)


class Sampler(threading.Thread):
    """Peak threads, descriptors (besides the transfers' sockets) and resident
    memory of a process, read every 20 ms until stopped. Its memory counts
    that of its live children, the cut helpers, with its own: `rss` is the
    peak of the program's VmRSS and its children's private memory in the
    same reading (the library pages a helper shares with the program are in
    the program's VmRSS already), `shared_rss` the same with the children's
    whole VmRSS, and `child_hwm` the largest VmHWM of a child, read while it
    lives. A child that lives less than 20 ms may be missed."""

    def __init__(self, pid, port):
        super().__init__(daemon=True)
        self.pid, self.port = pid, port
        self.threads = self.descriptors = self.others = self.rss = self.shared_rss = 0
        self.own_rss = self.child_private = self.child_hwm = self.children = 0
        self.stopped = threading.Event()
        self.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                threads = threads_of(self.pid)
                total, transfers = descriptors_of(self.pid, self.port)
                rss = proc_status(self.pid, "VmRSS")
                children = children_memory(self.pid)
            except OSError:
                return
            self.threads = max(self.threads, threads)
            self.descriptors = max(self.descriptors, total)
            self.others = max(self.others, total - transfers)
            private = sum(p for _, _, p in children)
            self.own_rss = max(self.own_rss, rss)
            self.child_private = max(self.child_private, private)
            self.rss = max(self.rss, rss + private)
            self.shared_rss = max(self.shared_rss, rss + sum(r for r, _, _ in children))
            self.child_hwm = max([self.child_hwm] + [h for _, h, _ in children])
            self.children = max(self.children, len(children))
            time.sleep(0.02)

    def stop(self):
        self.stopped.set()
        self.join()


class Repaints:
    """The times `area` of `window` (the countdown's row unless told) is
    redrawn, watched from outside (bench/repaints.cpp) until closed."""

    def __init__(self, desktop, build, window, area=TIMER_ROW):
        self.process = subprocess.Popen(
            [os.path.join(build, "bench", "qelmorin_repaints"), window]
            + [str(v) for v in area], env=desktop.env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise SystemExit("qelmorin_repaints did not start")
        self.times = []
        self.reader = threading.Thread(
            target=lambda: self.times.extend(float(l) / 1000 for l in self.process.stdout),
            daemon=True)
        self.reader.start()

    def stop(self):
        """Ends the watch once it has reported every repaint so far."""
        self.process.stdin.close()
        self.process.wait(10)
        self.reader.join(5)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def longest_gap(self, start, end):
        """The longest time between two repaints from `start` to `end`
        (time.monotonic() seconds)."""
        during = [t for t in self.times if start <= t <= end]
        return max((b - a for a, b in zip(during, during[1:])), default=float("inf"))


def measure_burst(desktop, build, store, certs, workdir, port, page, presses, stall, dns=None,
                  idle_s=0, one_fetch=False):
    """With `one_fetch`, also the peak resident memory of the first fetch
    (the program's VmRSS and its helper's private memory, read from the
    program's start until that page is cut)."""
    stall_file = os.path.join(workdir, "stall")
    if os.path.exists(stall_file):
        os.remove(stall_file)
    server = PageServer(workdir, certs, page, port, stall_file)
    board = None
    repaints = None
    try:
        board = Board(desktop, build, store, workdir, dns, watch=port if one_fetch else None)
        wait_for(lambda: server.requests() >= 1, 60, "the first fetch")
        one_rss = None
        if one_fetch:
            wait_for(lambda: boxes_filled(desktop, board.window), 60,
                     "the first fetch to fill both boxes")
            wait_parsed(board)
            board.sampler.stop()
            one_rss = board.sampler.rss
        # At the slow name the first lookup is quick; the program keeps no
        # address, so each fetch of the burst looks the name up anew.
        time.sleep(5)
        idle_threads = threads_of(board.pid)
        idle_total, idle_transfers = descriptors_of(board.pid, port)
        idle_rss = proc_status(board.pid, "VmRSS")
        idle = {}
        if idle_s:
            switches, cpu = context_switches(board.pid), cpu_ns(board.pid)
            time.sleep(idle_s)
            idle = {"switches": context_switches(board.pid) - switches,
                    "cpu_ms": (cpu_ns(board.pid) - cpu) / 1e6}
            log("  idle for %d s: %d context switches, %.2f ms of processor time"
                % (idle_s, idle["switches"], idle["cpu_ms"]))
        start_countdown(desktop, board.window)
        time.sleep(1.5)
        # Where memory was right before the burst, the countdown running.
        before_rss = proc_status(board.pid, "VmRSS")
        before_maps = smaps_by_mapping(board.pid)
        if stall:
            open(stall_file, "w").close()
        if dns:
            dns.slow()
        repaints = Repaints(desktop, build, board.window)
        sampler = Sampler(board.pid, port)
        lines_before = board.lines()
        first_press = time.monotonic()
        subprocess.run(["xdotool", "key", "--repeat", str(presses), "--delay", "20", "F5"],
                       env=desktop.env, check=True, timeout=presses)
        last_press = time.monotonic()

        # A fetch has ended once its page is cut: the pages are cut one after
        # the other, each by a helper of its own, with a few milliseconds
        # between two; all are once none has been seen for half a second.
        parsed, fetched = [time.monotonic()], []

        def settled():
            now = time.monotonic()
            if children_of(board.pid):
                parsed[0] = now
            if not fetched:
                if server.requests() < presses + 1:
                    return False
                if stall and board.lines() - lines_before < presses:
                    return False
                if descriptors_of(board.pid, port)[1] != 0:
                    return False
                fetched.append(now)
            return now - parsed[0] >= 0.5
        wait_for(settled, DEADLINE_S + 60,
                 lambda: "every fetch of the burst to end: %d requests, %d lines, %d transfers,"
                 " %d helpers" % (server.requests(), board.lines() - lines_before,
                                 descriptors_of(board.pid, port)[1], len(children_of(board.pid))))
        ended = max(fetched[0], parsed[0])
        settle_s = ended - last_press
        span_s = ended - first_press
        # The last page shown: both boxes filled, and no fetch failed.
        filled = not stall and boxes_filled(desktop, board.window)
        if dns:
            # A lookup's thread may still be ending when its transfer has.
            wait_for(lambda: threads_of(board.pid) <= idle_threads, DEADLINE_S,
                     "the lookups' threads to end")
            log("  the lookups' threads ended %.1f s after the last press"
                % (time.monotonic() - last_press))
        sampler.stop()
        time.sleep(5)
        after_rss = proc_status(board.pid, "VmRSS")
        after_maps = smaps_by_mapping(board.pid)
        log("  resident kB after the burst against before it, by mapping:")
        changes = {name: after_maps[name] - before_maps[name]
                   for name in set(after_maps) | set(before_maps)}
        for name, kb in sorted(changes.items(), key=lambda item: -abs(item[1]))[:6]:
            log("    %+8d  %s" % (kb, name))
        repaints.stop()
        gap = repaints.longest_gap(first_press - 1.5, last_press + settle_s)
        requests = server.requests() - 1
        lines = board.lines() - lines_before
        board.log_kinds()
        log("  %d presses%s: %d fetches, %d lines; threads %d idle, %d peak; descriptors %d idle,"
            " %d peak, %d peak besides the transfers' sockets; memory %s%d kB idle, %d kB before,"
            " %d kB peak with the helpers' private memory (%d kB with their whole VmRSS; the"
            " program's own peak %d kB, the helpers' private peak %d kB, their largest VmHWM"
            " %d kB, %d at once), %d kB 5 s after; longest repaint gap %.2f s; settled %.1f s"
            " after the last press%s"
            % (presses, " against a stalling page" if stall else " at the slow name" if dns else "",
               requests, lines,
               idle_threads, sampler.threads, idle_total, sampler.descriptors, sampler.others,
               "%d kB peak of the first fetch, " % one_rss if one_fetch else "",
               idle_rss, before_rss, sampler.rss, sampler.shared_rss, sampler.own_rss,
               sampler.child_private, sampler.child_hwm, sampler.children, after_rss, gap,
               settle_s, "" if stall else ", both boxes filled" if filled else ", a box empty"))
        if requests != presses:
            raise SystemExit("%d presses made %d fetches" % (presses, requests))
        return {"idle_threads": idle_threads, "threads": sampler.threads,
                "idle_descriptors": idle_total - idle_transfers, "descriptors": sampler.descriptors,
                "others": sampler.others, "idle_rss": idle_rss, "before_rss": before_rss,
                "rss": sampler.rss, "one_rss": one_rss, "lines": lines, "filled": filled,
                "after_rss": after_rss, "gap": gap, "settle": settle_s, "span": span_s, **idle}
    finally:
        close_all(repaints, board, server)


def wait_parsed(board, limit=120):
    """Waits until the program has parsed every page it holds: for a whole
    second, no helper and next to no processor time of its own."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        cpu, parsing = cpu_ns(board.pid), False
        for _ in range(20):
            parsing = parsing or bool(children_of(board.pid))
            time.sleep(0.05)
        if not parsing and cpu_ns(board.pid) - cpu < 50e6:
            return
    raise SystemExit("the benchmark waited in vain for the cuts to end")


def measure_pages(desktop, build, store, certs, workdir, port, page, presses):
    """The peaks are the program's VmHWM and the largest VmHWM of a helper
    added: of the first fetch, and of the presses after it."""
    server = PageServer(workdir, certs, page, port)
    board = None
    try:
        board = Board(desktop, build, store, workdir, watch=port)
        wait_for(lambda: server.requests() >= 1, 60, "the first fetch")
        wait_parsed(board)
        time.sleep(5)
        board.sampler.stop()
        own_one, parse_one = proc_status(board.pid, "VmHWM"), board.sampler.child_hwm
        if not parse_one:
            raise SystemExit("the first fetch's parse was not seen")
        idle = proc_status(board.pid, "VmRSS")
        sampler = Sampler(board.pid, port)
        subprocess.run(["xdotool", "key", "--repeat", str(presses), "--delay", "20", "F5"],
                       env=desktop.env, check=True, timeout=presses + 30)
        wait_for(lambda: server.requests() >= presses + 1, 120, "every fetch of the 4 MiB page")
        wait_parsed(board)
        sampler.stop()
        time.sleep(5)
        own_peak, parse_peak = proc_status(board.pid, "VmHWM"), sampler.child_hwm
        after = proc_status(board.pid, "VmRSS")
        lines = board.lines()
        log("  %d presses of a 4 MiB page: first fetch's peak %d kB (the program %d kB, its helper"
            " %d kB), peak %d kB (the program %d kB, the largest helper %d kB, %d helpers at once);"
            " VmRSS with the helpers' private memory at most %d kB; %d kB idle, %d kB after;"
            " %d lines on stderr"
            % (presses, own_one + parse_one, own_one, parse_one, own_peak + parse_peak, own_peak,
               parse_peak, sampler.children, sampler.rss, idle, after, lines))
        board.log_kinds()
        return {"one": own_one + parse_one, "peak": own_peak + parse_peak, "idle": idle,
                "after": after}
    finally:
        close_all(board, server)


def boxes_filled(desktop, window):
    """Whether both rate boxes show a rate: the ends of their texts drawn."""
    gray = subprocess.run(["convert", "xwd:-", "-colorspace", "gray", "-depth", "8", "gray:-"],
                          input=window_shot(desktop, window), capture_output=True,
                          timeout=30).stdout
    width = len(gray) // WINDOW_HEIGHT
    return all(any(gray[y * width + x] > 128 for y in range(top, top + height)
                   for x in range(left, left + wide))
               for left, top, wide, height in RATE_ENDS)


def press_for_outcome(desktop, board, limit, server):
    """Presses F5 and waits for its outcome: a line on the program's stderr,
    or both boxes filled after they were seen empty (before the press, or
    after it once the press has emptied them). Returns the seconds from the
    press to it, and the line (None for the boxes)."""
    asked = server.requests()
    with open(board.stderr_path, "rb") as f:
        seen = len(f.read())
    # Boxes left empty by a failure may be filled before the first
    # screenshot after the press.
    cleared = not boxes_filled(desktop, board.window)
    pressed = time.monotonic()
    subprocess.run(["xdotool", "key", "F5"], env=desktop.env, check=True, timeout=30)
    shot = 0
    while time.monotonic() - pressed < limit:
        with open(board.stderr_path, "rb") as f:
            text = f.read()[seen:]
        if b"\n" in text:
            return time.monotonic() - pressed, text.split(b"\n")[0].decode(errors="replace")
        # A screenshot takes a tenth of a second: the line is looked for more often.
        if time.monotonic() - shot >= 0.2:
            shot = time.monotonic()
            filled = boxes_filled(desktop, board.window)
            if cleared and filled:
                return shot - pressed, None
            cleared = cleared or not filled
        time.sleep(0.01)
    raise SystemExit("F5 had no outcome within %d s: %d requests for / since the press, %d"
                     " transfers, %d helpers, the boxes %s" % (
                         limit, server.requests() - asked, descriptors_of(board.pid,
                                                                          server.port)[1],
                         len(children_of(board.pid)),
                         "seen empty" if cleared else "never seen empty"))


def measure_slow_parse(desktop, build, store, certs, workdir, port, good, slow, others, held):
    """With a countdown running, one F5 against `slow`, then one against
    `good`, then one against each (name, page) of `others`; then `held`
    presses against `slow` and, once their transfers have ended, one against
    `good`."""
    pages = [good, slow, good] + [page for _, page in others] + [slow] * held + [good]
    server = PageServer(workdir, certs, pages, port)
    board = None
    repaints = None
    try:
        board = Board(desktop, build, store, workdir)
        wait_for(lambda: server.requests() >= 1, 60, "the first fetch")
        wait_for(lambda: boxes_filled(desktop, board.window), 60,
                 "the first fetch to fill both boxes")
        wait_parsed(board)
        start_countdown(desktop, board.window)
        time.sleep(1.5)
        repaints = Repaints(desktop, build, board.window)
        sampler = Sampler(board.pid, port)
        pressed = time.monotonic()
        to_line, line = press_for_outcome(desktop, board, 60, server)
        time.sleep(1.5)
        sampler.stop()
        repaints.stop()
        gap = repaints.longest_gap(pressed - 1.5, pressed + to_line + 1.5)
        log("  the slow page: %s after %.2f s; its helper's peak memory (VmHWM) %d kB; longest"
            " repaint gap %.2f s" % ("line %r" % line if line else "no line, both boxes filled",
                             to_line, sampler.child_hwm, gap))
        to_filled, after = press_for_outcome(desktop, board, 60, server)
        log("  the good page after it: %s after %.2f s"
            % ("line %r" % after if after else "no line, both boxes filled", to_filled))
        for name, _ in others:
            seconds, text = press_for_outcome(desktop, board, 60, server)
            log("  %s: %s after %.2f s" % (name, "line %r" % text if text else
                                            "no line, both boxes filled", seconds))
            wait_parsed(board)
        repaints.close()
        repaints = Repaints(desktop, build, board.window, BOXES)
        held_result = hold_slow_then_good(desktop, board, server, port, held, len(pages) - 1,
                                          repaints)
        return {"line": line, "to_line": to_line, "gap": gap,
                "to_filled": None if after else to_filled, **held_result}
    finally:
        close_all(repaints, board, server)


def hold_slow_then_good(desktop, board, server, port, presses, good_answer, boxes):
    """`presses` of F5 against the page whose cut meets its limit; once their
    transfers have ended, one against the good page, which the server sends
    as its answer number `good_answer`. Returns the time from the end of
    sending it to the drawing that filled both boxes (`boxes` watches them):
    the last before the first screenshot that shows them filled."""
    asked, lines = server.requests(), board.lines()
    subprocess.run(["xdotool", "key", "--repeat", str(presses), "--delay", "20", "F5"],
                   env=desktop.env, check=True, timeout=presses)
    wait_for(lambda: server.requests() >= asked + presses
             and descriptors_of(board.pid, port)[1] == 0, DEADLINE_S,
             "the transfers of the held presses to end")
    cutting = len(children_of(board.pid))
    pressed = time.monotonic()
    subprocess.run(["xdotool", "key", "F5"], env=desktop.env, check=True, timeout=30)
    wait_for(lambda: server.sent(good_answer) is not None, DEADLINE_S,
             "the good page to be sent")
    sent = server.sent(good_answer)
    deadline = time.monotonic() + DEADLINE_S
    while True:
        filled = boxes_filled(desktop, board.window)
        seen = time.monotonic()
        if filled or seen > deadline:
            break
    boxes.stop()
    drawn = max((t for t in boxes.times if t <= seen), default=None)
    to_filled = drawn - sent if filled and drawn is not None and drawn >= sent else None
    log("  %d presses against the slow page, %d helper(s) at work once their transfers had"
        " ended; then one against the good page: its last byte sent %.3f s after the press,"
        " %s (the boxes drawn %d times since the press); %d lines on stderr"
        % (presses, cutting, sent - pressed,
           "both boxes drawn filled %.3f s after it" % to_filled if to_filled is not None
           else "no filled boxes drawn after it",
           sum(1 for t in boxes.times if pressed <= t <= seen), board.lines() - lines))
    return {"held_filled": to_filled}


def measure_footprint(desktop, build, store, certs, workdir, port, page, runs):
    server = PageServer(workdir, certs, page, port)
    pairs = []
    difference = collections.Counter()
    try:
        for run in range(runs):
            before = server.requests()
            floor = subprocess.Popen([os.path.join(build, "bench", "qelmorin_floor")],
                                     env=desktop.env, stderr=subprocess.DEVNULL)
            board = None
            try:
                board = Board(desktop, build, store, workdir)
                window_of(desktop, FLOOR_TITLE)
                wait_for(lambda: server.requests() > before, 60, "the first fetch")
                time.sleep(5)
                program_rss = proc_status(board.pid, "VmRSS")
                floor_rss = proc_status(floor.pid, "VmRSS")
                mine, theirs = smaps_by_mapping(board.pid), smaps_by_mapping(floor.pid)
            finally:
                if board:
                    board.close()
                floor.kill()
                floor.wait()
            log("  footprint run %d: qelmorin %d kB, floor %d kB" % (run + 1, program_rss, floor_rss))
            pairs.append((program_rss, floor_rss))
            for name in set(mine) | set(theirs):
                difference[name] += (mine[name] - theirs[name]) / runs
    finally:
        server.close()
    log("  resident kB above the floor by mapping (mean of the runs):")
    for name, kb in sorted(difference.items(), key=lambda item: -abs(item[1]))[:14]:
        log("    %+8.0f  %s" % (kb, name))
    return pairs


def bench_port(build):
    """The port qelmorin_bench_board's rate page was built with."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("QELMORIN_BENCH_PORT:"):
                return int(line.split("=", 1)[1])
    raise SystemExit("no QELMORIN_BENCH_PORT in " + build)


def machine():
    with open("/proc/meminfo") as f:
        total_kb = int(f.readline().split()[1])
    return "%d cores, %.1f GiB memory" % (os.cpu_count(), total_kb / 2**20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    # A start takes well under a second, and its time varies the most.
    parser.add_argument("--start-runs", type=int, default=31)
    # The countdown figures vary most with the load of the machine.
    parser.add_argument("--cpu-runs", type=int, default=5)
    parser.add_argument("--refresh-runs", type=int, default=3)
    parser.add_argument("--refreshes", type=int, default=100)
    parser.add_argument("--footprint-runs", type=int, default=3)
    figures = ["start", "cpu", "steady", "extract", "burst", "pages", "slowpage", "footprint"]
    parser.add_argument("--only", default=",".join(figures),
                        help="a comma-separated list of: " + ", ".join(figures))
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    only = set(options.only.split(","))
    options.port = bench_port(build)
    if not only <= set(figures):
        parser.error("--only takes " + ", ".join(figures))
    if only & {"burst", "pages", "slowpage", "footprint"} and os.geteuid() != 0:
        raise SystemExit("the burst, pages, slowpage and footprint figures need root: they give"
                         " the program"
                         " a trust store with the benchmark's CA in a private mount namespace")

    rows = []
    results = {}
    workdir = tempfile.mkdtemp(prefix="qelmorin-bench-")
    try:
        page = os.path.join(workdir, "rate-page.html")
        subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), page], check=True)

        if "extract" in only:
            log("extraction of a 2 MiB page (%d runs)..." % options.runs)
            results["extract"] = measure_extract(build, page, options.runs)
        if "steady" in only:
            log("steady memory over %d refreshes (%d runs)..."
                % (options.refreshes, options.refresh_runs))
            results["steady"] = measure_steady(build, workdir, page, options.refresh_runs,
                                               options.refreshes)

        desktop = Desktop(workdir)
        try:
            if "start" in only:
                log("start-up and peak memory (%d pairs)..." % options.start_runs)
                results["times"], results["memory"] = measure_start(desktop, build,
                                                                    options.start_runs)
            if "cpu" in only:
                log("countdown processor time (%d pairs of %d s)..."
                    % (options.cpu_runs, CPU_SECONDS))
                results["cpu"] = measure_cpu(desktop, build, options.cpu_runs)
                log("countdown processor time, accessibility bridge on (%d pairs of %d s)..."
                    % (options.cpu_runs, CPU_SECONDS))
                bus = AccessibilityBus(desktop, workdir)
                try:
                    results["cpu_a11y"] = measure_cpu(desktop, build, options.cpu_runs, bus)
                finally:
                    bus.close()
            if only & {"burst", "pages", "slowpage", "footprint"}:
                certs = os.path.join(workdir, "board-certs")
                subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "support",
                                                             "make_certs.py"), certs],
                               check=True, timeout=120)
                store = xsession.make_trust_store(workdir, os.path.join(certs, "ca.pem"))
                small = os.path.join(workdir, "page-200k.html")
                subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), small,
                                "200000"], check=True)
                big = os.path.join(workdir, "page-4m.html")
                subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), big,
                                "--paragraphs"], check=True)
            if "burst" in only:
                log("the idle board for %d s, then 1,500 presses of F5 against a stalling page..."
                    % IDLE_S)
                results["burst_stall"] = measure_burst(desktop, build, store, certs, workdir,
                                                       options.port, small, 1500, True,
                                                       idle_s=IDLE_S)
                log("300 presses of F5 against a 200 KB page...")
                results["burst_page"] = measure_burst(desktop, build, store, certs, workdir,
                                                      options.port, small, 300, False)
                large = os.path.join(workdir, "page-2700k.html")
                subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), large,
                                "2700000"], check=True)
                log("300 presses of F5 against a 2.7 MB page...")
                results["burst_large"] = measure_burst(desktop, build, store, certs, workdir,
                                                       options.port, large, 300, False,
                                                       one_fetch=True)
                log("300 presses of F5 at a name whose lookup takes %d s..." % SlowDns.LOOKUP_S)
                dns = SlowDns(workdir, options.port)
                try:
                    results["burst_lookup"] = measure_burst(desktop, build, store, certs, workdir,
                                                            options.port, small, 300, False, dns)
                finally:
                    dns.close()
            if "pages" in only:
                log("15 presses of F5 against a 4 MiB page of 1.4 million <p>...")
                results["pages"] = measure_pages(desktop, build, store, certs, workdir,
                                                 options.port, big, 15)
            if "slowpage" in only:
                nested = os.path.join(workdir, "page-nested.html")
                subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), nested,
                                "--nested"], check=True)
                log("one F5 against a page of 100,000 nested <div>, then one against a 200 KB page;"
                    " then one against the 4 MiB page of 1.4 million <p> and one against the"
                    " 2 MiB page; then %d against the nested page and one against the 200 KB"
                    " page..." % HELD_PRESSES)
                results["slowpage"] = measure_slow_parse(
                    desktop, build, store, certs, workdir, options.port, small, nested,
                    [("the 4 MiB page of 1.4 million <p>", big), ("the 2 MiB page", page)],
                    HELD_PRESSES)
            if "footprint" in only:
                medium = os.path.join(workdir, "page-300k.html")
                subprocess.run([sys.executable, os.path.join(HERE, "make_page.py"), medium,
                                "300000"], check=True)
                log("steady footprint after the first fetch of a 300 KB page (%d pairs)..."
                    % options.footprint_runs)
                results["footprint"] = measure_footprint(desktop, build, store, certs, workdir,
                                                         options.port, medium,
                                                         options.footprint_runs)
        finally:
            desktop.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def ratio_row(name, pairs, unit, bound, scale=1.0, fmt="%.1f"):
        value = statistics.median(p[0] for p in pairs) * scale
        floor = statistics.median(p[1] for p in pairs) * scale
        ratio = median_ratio(pairs)
        rows.append((name, (fmt + " %s") % (value, unit), (fmt + " %s") % (floor, unit),
                     "%.2f" % ratio, "<= %.2f" % bound if bound else "reported",
                     ratio <= bound if bound else True))

    def bound_row(name, value, floor, ratio, bound, ok):
        rows.append((name, value, floor, ratio, bound, ok))

    if "times" in results:
        ratio_row("start to first frame", results["times"], "ms", 1.15)
        ratio_row("peak memory at first frame (VmHWM)", results["memory"], "MiB", 1.25, 1 / 1024)
    if "cpu" in results:
        ratio_row("processor time, 60 countdown firings", results["cpu"], "ms", 1.20)
        ratio_row("processor time, 60 countdown firings, accessibility bridge on",
                  results["cpu_a11y"], "ms", 1.20)
    if "steady" in results:
        steady = results["steady"]
        growth = statistics.median((last - first) / 1024 for last, first in steady)
        rows.append(("memory after %d refreshes of 2 MiB (VmRSS)" % options.refreshes,
                     "%.1f MiB" % (statistics.median(l for l, _ in steady) / 1024),
                     "%.1f MiB" % (statistics.median(f for _, f in steady) / 1024),
                     "%+.1f MiB" % growth, "<= +3.0 MiB", growth <= 3.0))
    if "extract" in results:
        ratio_row("extraction of a 2 MiB page (CPU)", results["extract"], "ms", 1.20, fmt="%.2f")
    if "switches" in results.get("burst_stall", {}):
        r = results["burst_stall"]
        bound_row("idle board, no countdown, %d s: context switches" % IDLE_S,
                  "%d" % r["switches"], "", "", "<= 3", r["switches"] <= 3)
        bound_row("idle board, no countdown, %d s: processor time" % IDLE_S,
                  "%.2f ms" % r["cpu_ms"], "", "", "reported", True)
    # At the slow name, the lookups' threads are reported, and every fetch
    # ends within the deadline of its own press.
    for key, label in (("burst_stall", "1,500 F5 against a stalling page"),
                       ("burst_page", "300 F5 against a 200 KB page"),
                       ("burst_large", "300 F5 against a 2.7 MB page"),
                       ("burst_lookup", "300 F5 at a name looked up in %d s" % SlowDns.LOOKUP_S)):
        if key not in results:
            continue
        r = results[key]
        lookup = key == "burst_lookup"
        extra = r["threads"] - r["idle_threads"]
        bound_row("%s: peak threads" % label, "%d" % r["threads"], "%d idle" % r["idle_threads"],
                  "%+d" % extra, "reported" if lookup else "<= +3", lookup or extra <= 3)
        if not lookup:
            others = r["others"] - r["idle_descriptors"]
            bound_row("%s: peak descriptors" % label,
                      "%d (%d besides transfers)" % (r["descriptors"], r["others"]),
                      "%d idle" % r["idle_descriptors"], "%+d" % others,
                      "<= transfers +8", others <= 8)
            if r["one_rss"]:
                ratio = r["rss"] / r["one_rss"]
                bound_row("%s: peak memory (VmRSS with the helpers')" % label,
                          "%.1f MiB" % (r["rss"] / 1024),
                          "%.1f MiB one fetch" % (r["one_rss"] / 1024), "%.2f" % ratio,
                          "<= %.2f" % LARGE_PEAK, ratio <= LARGE_PEAK)
            else:
                ratio = r["rss"] / r["idle_rss"]
                bound = 2.0 if key == "burst_page" else None
                bound_row("%s: peak memory (VmRSS)" % label, "%.1f MiB" % (r["rss"] / 1024),
                          "%.1f MiB idle" % (r["idle_rss"] / 1024), "%.2f" % ratio,
                          "<= %.2f" % bound if bound else "reported",
                          ratio <= bound if bound else True)
        back = (r["after_rss"] - r["before_rss"]) / 1024
        bound_row("%s: memory 5 s after %s" % (label, "its lookups ended" if lookup else "it ended"),
                  "%.1f MiB" % (r["after_rss"] / 1024),
                  "%.1f MiB before" % (r["before_rss"] / 1024), "%+.1f MiB" % back,
                  "<= +3.0 MiB", back <= 3.0)
        bound_row("%s: longest gap between countdown repaints" % label, "%.2f s" % r["gap"], "",
                  "", "<= 1.50 s", r["gap"] <= 1.5)
        since, settled = ("first", r["span"]) if lookup else ("last", r["settle"])
        if key == "burst_large":
            shown = r["filled"] and not r["lines"]
            bound_row("%s: last press to every fetch ended, both boxes filled" % label,
                      "%.1f s" % settled if shown else "%.1f s, %s" % (
                          settled, "%d lines" % r["lines"] if r["lines"] else "a box empty"),
                      "", "", "<= %d s" % LARGE_SETTLE_S, shown and settled <= LARGE_SETTLE_S)
            continue
        bound_row("%s: %s press to every fetch ended" % (label, since), "%.1f s" % settled, "", "",
                  "<= %d s" % DEADLINE_S, settled <= DEADLINE_S)
    if "pages" in results:
        r = results["pages"]
        ratio = r["peak"] / r["one"]
        bound_row("15 F5 against a 4 MiB page of 1.4 M <p>: peak memory (VmHWM)",
                  "%.1f MiB" % (r["peak"] / 1024), "%.1f MiB one fetch" % (r["one"] / 1024),
                  "%.2f" % ratio, "< 2.00", ratio < 2.0)
        back = (r["after"] - r["idle"]) / 1024
        bound_row("15 F5 against a 4 MiB page: memory after them (VmRSS)",
                  "%.1f MiB" % (r["after"] / 1024), "%.1f MiB idle" % (r["idle"] / 1024),
                  "%+.1f MiB" % back, "<= +3.0 MiB", back <= 3.0)
    if "slowpage" in results:
        r = results["slowpage"]
        label = "F5 against a page of 100,000 nested <div>"
        bound_row("%s: press to its failure line" % label,
                  "%.2f s" % r["to_line"] if r["line"] else "no line", "", "",
                  "<= %.1f s" % SLOW_PARSE_S, bool(r["line"]) and r["to_line"] <= SLOW_PARSE_S)
        bound_row("%s: longest gap between countdown repaints" % label, "%.2f s" % r["gap"], "",
                  "", "<= 1.50 s", r["gap"] <= 1.5)
        bound_row("%s: a 200 KB page fetched after it" % label,
                  "both boxes filled in %.1f s" % r["to_filled"] if r["to_filled"] is not None
                  else "a line",
                  "", "", "both boxes filled", r["to_filled"] is not None)
        held = r["held_filled"]
        bound_row("%d F5 against the nested page, then one against a 200 KB page: its transfer's"
                  " end to both boxes filled" % HELD_PRESSES,
                  "%.2f s" % held if held is not None else "not filled", "", "",
                  "<= %.2f s" % HELD_FILLED_S, held is not None and held <= HELD_FILLED_S)
    if "footprint" in results:
        ratio_row("resident memory 5 s after the first fetch of 300 KB (VmRSS)",
                  results["footprint"], "MiB", None, 1 / 1024)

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

"""A private X session for the tests that run the program on a real display:
Xvfb on a free display number, openbox managing it, and every process the
test starts, each with its log and each stopped by its own process id.

Also the small pieces such tests need: waiting for a condition with a bound
and a report of the last value seen, reading a line from a pipe with a
bound, reading a log, and checking that the tools are installed.

Python's standard library only.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import namespace

POLL = 0.05  # seconds between two looks at a condition
STOP_GRACE = 10  # seconds a process has to end after SIGTERM before SIGKILL

# Taken out of the environment of everything started on the private display:
# they would tie it to the desktop the test was started from, or scale it.
DESKTOP_VARIABLES = ("WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER",
                     "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                     "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING")


class Failed(Exception):
    pass


def fail(message):
    raise Failed(message)


def wait_for(condition, what, last=None, *, deadline, idle=None):
    """Polls `condition` until it gives something true and returns that; fails
    naming `what` after `deadline` seconds. `{last}` in `what` is replaced by
    what `last()` reports at the end. `idle` runs between polls."""
    end = time.monotonic() + deadline
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            seen = last() if last else None
            fail("gave up after %.0f s waiting for %s" % (
                deadline, what.replace("{last}", seen if isinstance(seen, str) else repr(seen))))
        if idle:
            idle()
        time.sleep(POLL)


def read_line(pipe, deadline, timed_out, closed, check=None):
    """Reads the pipe `pipe` (a file descriptor or a file) until what it has
    given ends with a newline, and returns all of it. `check` runs before each
    wait and may fail; after `deadline` seconds this fails with the message
    `timed_out()` gives, and if the pipe closes first with the one `closed()`
    gives."""
    fd = pipe if isinstance(pipe, int) else pipe.fileno()
    data = b""
    end = time.monotonic() + deadline
    while not data.endswith(b"\n"):
        remaining = end - time.monotonic()
        if check:
            check()
        if remaining <= 0:
            fail(timed_out())
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                fail(closed())
            data += chunk
    return data


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def missing_tools(tools):
    """The programs of `tools` (program: Debian package) not on the PATH."""
    return ["%s (Debian package %s)" % (tool, package)
            for tool, package in tools.items() if shutil.which(tool) is None]


def exit_on_sigterm(name):
    """Turns SIGTERM into an ordinary exit, so that a test stopped from
    outside still runs its `finally` blocks and ends what it started."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("%s: stopped by SIGTERM" % name))


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Processes:
    """Every process a test starts, with its log in `workdir`, and the way to
    stop them all."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []  # (name, Popen, ends when its stdin closes), in the order started
        self.adopted = []  # (name, pid) started by others for the test, in the order to stop

    def log(self, name):
        return os.path.join(self.workdir, name + ".log")

    def start(self, name, args, env=None, ends_on_eof=False, **kwargs):
        """Starts `args` with stderr, and stdout unless given, in the log
        `name`. A process started with `ends_on_eof` (and stdin=PIPE) is
        stopped by closing its stdin rather than by SIGTERM."""
        with open(self.log(name), "wb") as log:
            kwargs.setdefault("stdout", log)
            kwargs.setdefault("stdin", subprocess.DEVNULL)
            process = subprocess.Popen(args, env=env, stderr=log, **kwargs)
        self.processes.append((name, process, ends_on_eof))
        return process

    def adopt(self, name, pid, first=False):
        """Has `stop` also end the process `pid`, which the test did not start
        itself; before the others adopted so far if `first`."""
        self.adopted.insert(0 if first else len(self.adopted), (name, pid))

    def alive(self, name, process):
        if process.poll() is not None:
            fail("%s ended with status %d:\n%s"
                 % (name, process.returncode, read_text(self.log(name))))

    def stop(self):
        # The one named "program" first, then each of the others by its own
        # id, newest first; the processes adopted for the test follow them.
        stopping = [entry for entry in self.processes if entry[0] == "program"]
        stopping += [entry for entry in reversed(self.processes) if entry[0] != "program"]
        for _name, process, ends_on_eof in stopping:
            if process.poll() is not None:
                continue
            if ends_on_eof and process.stdin:
                process.stdin.close()
            else:
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=STOP_GRACE)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for _name, pid in self.adopted:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            end = time.monotonic() + STOP_GRACE
            while pid_alive(pid) and time.monotonic() < end:
                time.sleep(POLL)
            if pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


class XSession(Processes):
    """Xvfb and openbox on a free display, and what the test asks the X server.
    `deadline` bounds, in seconds, each wait for the server or the window
    manager. After `start_xvfb`, `env` is the environment for the display."""

    def __init__(self, workdir, deadline):
        super().__init__(workdir)
        self.deadline = deadline
        self.display = None
        self.env = None

    def start_xvfb(self, screen, args=()):
        """Starts Xvfb with one screen of `screen` (width, height) at 24 bits
        and the further `args`. Xvfb picks a free display number itself and
        writes it to a pipe once it accepts connections. The environment for
        the display has no variable of the desktop the test runs in, and its
        own runtime folder and home (the work folder): no user settings."""
        read_end, write_end = os.pipe()
        try:
            xvfb = self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                       "%dx%dx24" % tuple(screen), "-nolisten", "tcp",
                                       "-noreset"] + list(args), pass_fds=(write_end,))
        finally:
            os.close(write_end)
        try:
            number = read_line(
                read_end, self.deadline,
                timed_out=lambda: "Xvfb did not start:\n" + read_text(self.log("xvfb")),
                closed=lambda: "Xvfb closed its display pipe:\n" + read_text(self.log("xvfb")),
                check=lambda: self.alive("xvfb", xvfb))
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()
        env = dict(os.environ)
        for name in DESKTOP_VARIABLES:
            env.pop(name, None)
        runtime = os.path.join(self.workdir, "runtime")
        os.mkdir(runtime, 0o700)
        env.update({"DISPLAY": self.display, "XDG_RUNTIME_DIR": runtime, "HOME": self.workdir})
        self.env = env
        return xvfb

    def start_openbox(self, config=None, ready=None, what="openbox to manage the screen",
                      last=None):
        """Starts openbox, with the configuration file `config` if given, and
        waits until it manages the screen and `ready()`, if given, holds;
        `what` and `last` name what is waited for as `wait_for` takes them."""
        args = ["openbox", "--sm-disable"] + (["--config-file", config] if config else [])
        openbox = self.start("openbox", args, env=self.env)

        def managing():
            self.alive("openbox", openbox)
            return (self.root_property("_NET_SUPPORTING_WM_CHECK") is not None
                    and (ready is None or ready()))
        wait_for(managing, what, last, deadline=self.deadline)
        return openbox

    def start_session_bus(self):
        """Starts a private D-Bus session bus that starts no service of its
        own accord (every process on it is one the test started) and puts its
        address into `env`."""
        config = os.path.join(self.workdir, "session-bus.conf")
        socket_path = os.path.join(self.workdir, "session-bus")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration '
                    '1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig>\n  <type>session</type>\n'
                    '  <listen>unix:path=%s</listen>\n  <auth>EXTERNAL</auth>\n'
                    '  <policy context="default">\n'
                    '    <allow send_destination="*" eavesdrop="true"/>\n'
                    '    <allow eavesdrop="true"/>\n    <allow own="*"/>\n'
                    '  </policy>\n</busconfig>\n' % socket_path)
        bus = self.start("session-bus", ["dbus-daemon", "--config-file=" + config, "--nofork",
                                         "--nopidfile", "--print-address=1"],
                         env=self.env, stdout=subprocess.PIPE)

        def closed():
            bus.wait(timeout=10)
            return "the session bus did not start:\n" + read_text(self.log("session-bus"))
        address = read_line(bus.stdout, self.deadline, closed=closed,
                            timed_out=lambda: "the session bus did not say its address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.decode().strip()
        return bus

    # -- asking the X server ------------------------------------------------

    def run(self, *command, binary=False):
        """The output of `command` run on the display, or None if it failed."""
        result = subprocess.run(list(command), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if result.returncode != 0:
            return None
        return result.stdout if binary else result.stdout.decode("utf-8", "replace")

    def property_text(self, window, name):
        """The text of one property of `window` (None: the root window) as
        xprop prints it, or None if unset."""
        args = ["xprop", "-root"] if window is None else ["xprop", "-id", str(window)]
        out = self.run(*args, name)
        if out is None or "not found" in out or "no such atom" in out:
            return None
        return out

    def root_property(self, name):
        return self.property_text(None, name)

    def cardinals(self, window, name):
        text = self.property_text(window, name)
        if text is None or "=" not in text:
            return None
        return [int(v) for v in re.findall(r"-?\d+", text.split("=", 1)[1])]

    def window_ids(self, window, name):
        text = self.property_text(window, name)
        if text is None:
            return []
        return [int(v, 16) for v in re.findall(r"0x[0-9a-fA-F]+", text.split(":", 1)[-1])]

    def program_window(self, pid):
        """The managed client window whose _NET_WM_PID is `pid`, or None."""
        for window in self.window_ids(None, "_NET_CLIENT_LIST"):
            found = self.cardinals(window, "_NET_WM_PID")
            if found and found[0] == pid:
                return window
        return None


TRUST_STORE = "/etc/ssl/certs"
TRUST_BUNDLE = "ca-certificates.crt"  # the file libcurl reads (curl-config --ca)


def make_trust_store(workdir, ca):
    """A copy of the system's trust store in `workdir` with the CA `ca` added,
    both to the bundle and as a hashed file. Returns its path."""
    store = os.path.join(workdir, "ssl-certs")
    shutil.copytree(TRUST_STORE, store, symlinks=True)
    bundle = os.path.join(store, TRUST_BUNDLE)
    with open(ca, "rb") as f:
        pem = f.read()
    with open(bundle, "rb") as f:
        system = f.read()
    os.remove(bundle)  # it may be a link into the system's files
    with open(bundle, "wb") as f:
        f.write(system.rstrip(b"\n") + b"\n" + pem)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca],
                            stdout=subprocess.PIPE, check=True, timeout=30)
    name = digest.stdout.decode().strip()
    suffix = 0
    while os.path.lexists(os.path.join(store, "%s.%d" % (name, suffix))):
        suffix += 1
    shutil.copyfile(ca, os.path.join(store, "%s.%d" % (name, suffix)))
    return store


def trusting(store, program):
    """The command that runs `program` with the trust store `store` mounted
    over the system's, in a mount namespace of its own that no other process
    sees (see namespace.private). The process started is the program itself."""
    return namespace.private([program], [["--bind", store, TRUST_STORE]])

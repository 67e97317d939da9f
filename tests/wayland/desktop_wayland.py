#!/usr/bin/python3
"""The program on Wayland desktops, each compositor started headless by the
test, and with no display at all.

Runs in a private mount and process namespace of its own (unshare), with its
own tmpfs on /tmp/.X11-unix, so that no compositor or X server it starts can
touch another X server's socket on the machine, and every process it starts
ends with it. As a user other than root, the namespaces are made in a user
namespace of the user's own (tests/support/namespace.py); on a system that
does not let that user make them, the test says why and ends with status 77:
skipped.

MODE is one of:
  mutter     GNOME's compositor (mutter --wayland --headless) with XWayland,
             two virtual monitors, the primary one right of the other; the
             program with both WAYLAND_DISPLAY and DISPLAY set and no
             QT_QPA_PLATFORM: every window check of tests/x11/window_x11.py,
             the window centred in the primary monitor's work area.
  kwin       KDE's compositor (kwin_wayland --virtual --xwayland), the same.
  native     mutter again, the program with WAYLAND_DISPLAY only: its one
             notice line, its app id, its fixed size, and the boxes filled
             from the local HTTPS server on 127.0.0.1:PORT (read through the
             accessibility bus as tests/e2e/board_e2e.py does).
  nodisplay  no compositor: no display at all (one line on stderr and exit
             status 1), and a Wayland display with Qt's Wayland platform
             plugin hidden (PLUGINS is Qt's folder of platform plugins), with
             and without a stale X display (Qt's lines on what it could not
             open, and a failure status).

Usage: desktop_wayland.py MODE PROGRAM [--port PORT] [--plugins PLUGINS]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.environ.get("QELMORIN_TEST_SUPPORT") or os.path.join(HERE, os.pardir, "support")
sys.path.insert(0, SUPPORT)
sys.path.insert(0, os.path.join(HERE, os.pardir, "x11"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "e2e"))
from xsession import Failed, exit_on_sigterm, fail, missing_tools, read_text, wait_for  # noqa: E402
import namespace  # noqa: E402
import xsession  # noqa: E402
import window_x11  # noqa: E402

DEADLINE = 60.0  # seconds any one condition is waited for before failing
PROGRAM_END = 60  # seconds a program that should end at once is given
PRIVATE = "--in-private-namespace"  # given to the script when it runs again inside
X11_SOCKETS = "/tmp/.X11-unix"

# The two monitors of the mutter session: the primary one is the right one.
LEFT_MONITOR = ("Meta-1", "1024x768@60.000", 0, 0)
PRIMARY_MONITOR = ("Meta-0", "1280x1024@60.000", 1024, 0)
PRIMARY_GEOMETRY = (1024, 0, 1280, 1024)

APP_ID = "org.qelmorin.qelmorin"
NOTICE = re.compile(r"^qelmorin: Wayland lets no program keep its window above others: .*"
                    r"window's menu.*$")

TOOLS = {
    "mutter": {"mutter": "mutter", "Xwayland": "xwayland", "dbus-daemon": "dbus-daemon",
               "gdbus": "libglib2.0-bin", "xrandr": "x11-xserver-utils"},
    "kwin": {"kwin_wayland": "kwin-wayland", "Xwayland": "xwayland",
             "dbus-daemon": "dbus-daemon", "xrandr": "x11-xserver-utils"},
    "native": {"mutter": "mutter", "Xwayland": "xwayland", "dbus-daemon": "dbus-daemon",
               "openssl": "openssl"},
    "nodisplay": {},
}
NAMESPACE_TOOLS = {"unshare": "util-linux", "setpriv": "util-linux", "mount": "mount"}
COMMON_TOOLS = dict(window_x11.TOOLS)
for name in ("Xvfb", "openbox"):
    COMMON_TOOLS.pop(name)


# -- the private namespace -----------------------------------------------------

def enter_private_namespace():
    """Runs this script again in a mount and process namespace of its own
    (unshare takes this process's place, so a signal to it ends the script
    and every process in the namespace with it), with its own, empty
    /tmp/.X11-unix there."""
    # The folder itself is the X servers' usual one, made as they make it.
    if not os.path.isdir(X11_SOCKETS):
        os.makedirs(X11_SOCKETS, exist_ok=True)
        os.chmod(X11_SOCKETS, 0o1777)
    command = namespace.private([sys.executable] + sys.argv + [PRIVATE],
                                [["-t", "tmpfs", "-o", "mode=1777", "tmpfs", X11_SOCKETS]],
                                pid=True)
    sys.stdout.flush()
    os.execvp(command[0], command)


# -- a compositor and the window's checks ----------------------------------------

class Compositor(window_x11.Session):
    """A headless Wayland compositor with XWayland, seen through XWayland as
    window_x11.py sees Xvfb and openbox."""

    def __init__(self, kind, program, workdir):
        super().__init__(program, workdir)
        self.kind = kind
        self.deadline = DEADLINE
        self.wayland_display = None

    def desktop_env(self):
        env = dict(os.environ)
        for name in xsession.DESKTOP_VARIABLES + (
                "DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "QT_ACCESSIBILITY", "NO_AT_BRIDGE"):
            env.pop(name, None)
        runtime = os.path.join(self.workdir, "runtime")
        os.mkdir(runtime, 0o700)
        env.update({"XDG_RUNTIME_DIR": runtime, "HOME": self.workdir,
                    "GSETTINGS_BACKEND": "memory"})
        return env

    def start_server(self):
        """Starts the session bus and the compositor, and waits until its
        XWayland is managed by it."""
        self.env = self.desktop_env()
        self.start_session_bus()
        # The compositor starts this once it is ready, with DISPLAY and
        # WAYLAND_DISPLAY set, and ends when it ends.
        announced = os.path.join(self.workdir, "displays")
        announce = os.path.join(self.workdir, "announce.sh")
        with open(announce, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n%%s\\n%%s\\n" "$DISPLAY" "$WAYLAND_DISPLAY" '
                    '"$XAUTHORITY" > %s.tmp\nmv %s.tmp %s\nexec sleep 100000\n'
                    % (announced, announced, announced))
        os.chmod(announce, 0o755)
        if self.kind == "kwin":
            # The installed kwin_wayland carries a file capability that a
            # container may refuse to run; a plain copy runs.
            kwin = os.path.join(self.workdir, "kwin_wayland")
            shutil.copyfile(shutil.which("kwin_wayland"), kwin)
            os.chmod(kwin, 0o755)
            args = [kwin, "--virtual", "--xwayland", "--width", "1280", "--height", "1024",
                    "--socket", "wayland-qelmorin", announce]
        else:
            args = ["mutter", "--wayland", "--headless", "--sm-disable",
                    "--wayland-display", "wayland-qelmorin",
                    "--virtual-monitor", "1280x1024", "--virtual-monitor", "1024x768",
                    "--", announce]
        compositor = self.start(self.kind, args, env=self.env)

        def displays():
            self.alive(self.kind, compositor)
            lines = read_text(announced).split("\n")
            return lines[:3] if len(lines) >= 3 and lines[0] and lines[1] else None
        self.display, self.wayland_display, xauthority = wait_for(
            displays, "%s to start and name its displays" % self.kind, deadline=DEADLINE)
        self.env.update({"DISPLAY": self.display, "WAYLAND_DISPLAY": self.wayland_display})
        if xauthority:
            self.env["XAUTHORITY"] = xauthority
        wait_for(lambda: self.alive(self.kind, compositor)
                 or self.root_property("_NET_SUPPORTING_WM_CHECK") is not None,
                 "%s to manage its XWayland display %s" % (self.kind, self.display),
                 deadline=DEADLINE)
        print("desktop_wayland: %s runs with the displays %s and %s"
              % (self.kind, self.display, self.wayland_display))
        return compositor

    def arrange_monitors(self):
        """Puts mutter's primary monitor right of the other one."""
        logical = "[%s]" % ", ".join(
            '(%d, %d, 1.0, 0, %s, [("%s", "%s", @a{sv} {})])'
            % (x, y, "true" if primary else "false", connector, mode)
            for (connector, mode, x, y), primary in ((LEFT_MONITOR, False),
                                                     (PRIMARY_MONITOR, True)))
        state = self.run("gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                         "--object-path", "/org/gnome/Mutter/DisplayConfig", "--method",
                         "org.gnome.Mutter.DisplayConfig.GetCurrentState")
        if state is None:
            fail("mutter did not tell its monitors' state")
        serial = re.match(r"\(uint32 (\d+),", state)
        if not serial:
            fail("mutter's monitors' state has no serial: %s" % state[:200])
        applied = self.run("gdbus", "call", "--session", "--dest",
                           "org.gnome.Mutter.DisplayConfig", "--object-path",
                           "/org/gnome/Mutter/DisplayConfig", "--method",
                           "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig",
                           serial.group(1), "1", logical, "@a{sv} {}")
        if applied is None:
            fail("mutter refused the layout %s" % logical)
        wait_for(lambda: self.primary_monitor() == PRIMARY_GEOMETRY,
                 "XWayland's primary monitor at %s (it is {last})" % (PRIMARY_GEOMETRY,),
                 self.primary_monitor, deadline=DEADLINE)

    def primary_monitor(self):
        """The primary monitor's geometry as XWayland reports it (the only
        one where none is marked primary), or None."""
        monitors = []
        for line in (self.run("xrandr", "--listmonitors") or "").splitlines():
            match = re.search(r"\+(\*?)\S+\s+(\d+)/-?\d+x(\d+)/-?\d+\+(\d+)\+(\d+)", line)
            if match:
                width, height, x, y = (int(v) for v in match.groups()[1:])
                if match.group(1):
                    return (x, y, width, height)
                monitors.append((x, y, width, height))
        return monitors[0] if len(monitors) == 1 else None

    def primary_work_area(self):
        """The work area of the primary monitor: its entry in
        _GTK_WORKAREAS_D0 where the window manager sets one, else the
        primary monitor within _NET_WORKAREA."""
        if self.primary_monitor() is None:
            return None
        px, py, pw, ph = self.primary_monitor()
        areas = self.cardinals(None, "_GTK_WORKAREAS_D0") or []
        for i in range(0, len(areas) - 3, 4):
            x, y, w, h = areas[i:i + 4]
            if px <= x and py <= y and x + w <= px + pw and y + h <= py + ph:
                return (x, y, w, h)
        if self.work_area() is None:
            # KWin sets no work area for XWayland: the monitor is all of it.
            return (px, py, pw, ph) if self.kind == "kwin" else None
        wx, wy, ww, wh = self.work_area()
        left, top = max(px, wx), max(py, wy)
        right, bottom = min(px + pw, wx + ww), min(py + ph, wy + wh)
        return (left, top, right - left, bottom - top)

    def start_program(self):
        # The user's desktop as it starts the program: both displays named,
        # no platform chosen.
        env = dict(self.env)
        env.pop("QT_QPA_PLATFORM", None)
        self.app = self.start("program", [self.program], env=env, cwd=self.workdir)


def check_stale_display(session, name):
    """A DISPLAY where no X server listens falls back to Wayland: the program
    opens its window there, with its app id, and writes its notice."""
    env = dict(session.env)
    env.pop("QT_QPA_PLATFORM", None)
    env["DISPLAY"] = free_display()
    env["WAYLAND_DEBUG"] = "client"  # the protocol on stderr: the app id
    stale = session.start("stale", [session.program], env=env, cwd=session.workdir)
    said = lambda: read_text(session.log("stale"))
    wait_for(lambda: session.alive("stale", stale) or (
                 'set_app_id("%s")' % APP_ID in said()
                 and any(NOTICE.match(line) for line in said().splitlines())),
             "the program with the stale DISPLAY %s to open its window on Wayland, with the app "
             "id %s and its notice (it wrote {last})" % (env["DISPLAY"], APP_ID),
             lambda: [line for line in said().splitlines()
                      if "qelmorin:" in line or "app_id" in line], deadline=DEADLINE)
    print("%s: with the stale DISPLAY %s the program opened its window on Wayland"
          % (name, env["DISPLAY"]))


def check_compositor(kind, program, outdir):
    workdir = tempfile.mkdtemp(prefix="desktop_wayland.")
    session = Compositor(kind, program, workdir)
    name = "desktop_" + kind
    try:
        session.start_server()
        if kind == "mutter":
            session.arrange_monitors()
        area = wait_for(session.primary_work_area, "XWayland to report a primary monitor and "
                        "a work area (xrandr --listmonitors: {last})",
                        lambda: session.run("xrandr", "--listmonitors"), deadline=DEADLINE)
        print("%s: the primary monitor is %s, its work area %s"
              % (name, session.primary_monitor(), area))
        session.start_program()
        window_x11.check_window(session, outdir, area, name=name, manager=kind)
        if kind == "mutter":
            check_stale_display(session, name)
    except Failed as failure:
        print("%s: FAIL: %s" % (name, failure), file=sys.stderr)
        for log in ("program", kind):
            text = read_text(session.log(log))
            if text:
                print("--- %s's output ---\n%s" % (log, text[-6000:]), file=sys.stderr)
        return 1
    finally:
        session.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: the window passed every check under %s's XWayland" % (name, kind))
    return 0


# -- native Wayland ------------------------------------------------------------

def check_native(program, port, outdir):
    import board_e2e  # pylint: disable=import-outside-toplevel

    class Run(board_e2e.Run):
        """board_e2e's run with mutter in place of Xvfb and openbox. The test
        reads the accessibility bus through XWayland's display; the program
        gets the Wayland display only."""

        def __init__(self, *args):
            super().__init__(*args)
            self.compositor = Compositor("native", program, self.workdir)
            self.compositor.processes = self.processes  # one list to stop
            self.deadline = DEADLINE

        def start_display(self):
            self.compositor.start_server()
            self.env = self.compositor.env
            self.display = self.compositor.display

        def start_buses(self):
            # The compositor's session bus serves. The launcher offers the
            # accessibility bus on XWayland's root window, as board_e2e
            # finds it, only where it sees no Wayland display.
            wayland = self.env.pop("WAYLAND_DISPLAY")
            if "XAUTHORITY" in self.env:
                os.environ["XAUTHORITY"] = self.env["XAUTHORITY"]
            try:
                self.start_accessibility()
            finally:
                self.env["WAYLAND_DISPLAY"] = wayland

        def start_program(self, store):
            env = dict(self.env)
            env.pop("DISPLAY", None)
            env.pop("QT_QPA_PLATFORM", None)
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
            # The protocol as the program speaks it, on its stderr: its app id
            # and its size limits.
            env["WAYLAND_DEBUG"] = "client"
            self.app = self.start("program", xsession.trusting(store, self.program), env=env,
                                  cwd=self.workdir)

    workdir = tempfile.mkdtemp(prefix="desktop_native.")
    run = Run(program, port, workdir, SUPPORT)
    name = "desktop_native"
    try:
        certs = run.make_certificates()
        store = xsession.make_trust_store(run.workdir, os.path.join(certs, "ca.pem"))
        run.publish(1, board_e2e.FIRST_BUY, board_e2e.FIRST_SELL)
        run.start_server(certs)
        run.start_display()
        run.start_buses()
        run.start_program(store)
        tree = board_e2e.Tree(run)
        tree.find_application()

        def expect(condition, what, last):
            def holds():
                run.program_running()
                return condition()
            return wait_for(holds, what, last, deadline=DEADLINE, idle=run.dispatch)

        first = board_e2e.boxes(board_e2e.FIRST_BUY, board_e2e.FIRST_SELL)
        expect(lambda: tree.boxes() == first,
               "the boxes to read %r (they read {last})" % (first,), tree.boxes)
        print("%s: the boxes read %r" % (name, first))

        def protocol():
            return read_text(run.log("program"))
        expect(lambda: 'set_app_id("%s")' % APP_ID in protocol(),
               "the window's app id %r (the program set {last})" % APP_ID,
               lambda: re.findall(r"set_app_id\([^)]*\)", protocol()))
        limits = lambda: (re.findall(r"set_min_size\((\d+), (\d+)\)", protocol())[-1:],
                          re.findall(r"set_max_size\((\d+), (\d+)\)", protocol())[-1:])
        expect(lambda: limits() == ([("320", "375")], [("320", "375")]),
               "the window's minimum and maximum size to be 320 x 375 (they are {last})", limits)

        def frame_size():
            found = [node for role, title, _states, node in tree.nodes()
                     if role in ("frame", "window", "filler") and title == board_e2e.TITLE]
            if not found:
                return [(role, title) for role, title, _states, _node in tree.nodes()][:4]
            extents = found[0].queryComponent().getExtents(run.atspi[0].DESKTOP_COORDS)
            return (extents.width, extents.height)
        expect(lambda: frame_size() == (320, 375),
               "the window to be 320 x 375 (it is {last})", frame_size)
        print("%s: the window is 320 x 375 and cannot be resized; its app id is %s"
              % (name, APP_ID))

        # The program's own lines: the notice and nothing else.
        lines = [line for line in protocol().splitlines()
                 if line and not re.match(r"^\[\s*\d+\.\d+\]", line)]
        if len(lines) != 1 or not NOTICE.match(lines[0]):
            fail("the program should write one line, the notice that Wayland cannot keep "
                 "its window above others with the hint to the window's menu; it wrote:\n%s"
                 % "\n".join(lines))
        print("%s: the program wrote one line: %s" % (name, lines[0]))
        run.program_running()
    except Failed as failure:
        print("%s: FAIL: %s" % (name, failure), file=sys.stderr)
        for log in ("program", "native", "server", "at-spi-bus-launcher", "session-bus"):
            text = read_text(run.log(log))
            lines = [line for line in text.splitlines() if not re.match(r"^\[\s*\d", line)]
            if lines:
                print("--- %s's output ---\n%s" % (log, "\n".join(lines)[-6000:]),
                      file=sys.stderr)
        return 1
    finally:
        run.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: the program passed every check on native Wayland" % name)
    return 0


# -- no display ------------------------------------------------------------------

def free_display():
    """An X display name that no X server on the machine listens on: no
    socket of its number in this namespace's empty /tmp/.X11-unix, and none
    in the abstract namespace either."""
    with open("/proc/net/unix") as f:
        listening = f.read()
    number = 1000
    while "@/tmp/.X11-unix/X%d" % number in listening:
        number += 1
    return ":%d" % number


def check_no_display(program, plugins):
    """Each case: the environment, whether Qt's Wayland plugin is hidden, and
    what the program's output must say. With no display named at all the
    program ends with status 1 and its one line; with a display that cannot
    be opened Qt says which and ends the program, with a failure status."""
    workdir = tempfile.mkdtemp(prefix="desktop_nodisplay.")
    name = "desktop_nodisplay"
    runtime = os.path.join(workdir, "runtime")
    os.mkdir(runtime, 0o700)
    stale = free_display()
    cases = [
        ("no display at all", {}, False,
         "qelmorin: no display to show the window on: neither DISPLAY (X11) nor "
         "WAYLAND_DISPLAY (Wayland) is set"),
        ("a Wayland display without Qt's Wayland plugin",
         {"WAYLAND_DISPLAY": "wayland-0"}, True, '"wayland"'),
        ("a stale X display, and Wayland without the plugin",
         {"WAYLAND_DISPLAY": "wayland-0", "DISPLAY": stale}, True,
         "could not connect to display %s" % stale),
    ]
    try:
        if not os.path.isdir(plugins) or not any("wayland" in f for f in os.listdir(plugins)):
            fail("%s holds no Wayland platform plugin to hide" % plugins)
        for what, variables, hide, said in cases:
            env = dict(os.environ)
            for variable in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                             "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_PLUGIN_PATH"):
                env.pop(variable, None)
            env.update(variables)
            env.update({"XDG_RUNTIME_DIR": runtime, "HOME": workdir})
            command = [program]
            if hide:
                # Qt's platform plugins without the Wayland ones, over the
                # real folder in a mount namespace of the program's own.
                kept = os.path.join(workdir, "platforms")
                if not os.path.isdir(kept):
                    shutil.copytree(plugins, kept,
                                    ignore=lambda _dir, files: [f for f in files
                                                                if "wayland" in f])
                command = namespace.private([program], [["--bind", kept, plugins]])
            try:
                result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=PROGRAM_END, cwd=workdir)
            except subprocess.TimeoutExpired:
                fail("%s: the program did not end within %d s" % (what, PROGRAM_END))
            text = result.stderr.decode(errors="replace")
            lines = text.splitlines()
            if variables:
                good = result.returncode != 0 and said in text
            else:
                good = result.returncode == 1 and lines == [said]
            if not good:
                fail("%s: the program should end with a failure status and say %r; it ended "
                     "with status %d and wrote:\n%s" % (what, said, result.returncode, text))
            print("%s: %s: status %d and %s" % (name, what, result.returncode,
                                                 next(l for l in lines if said in l)))
    except Failed as failure:
        print("%s: FAIL: %s" % (name, failure), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: the program passed every check" % name)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=sorted(TOOLS))
    parser.add_argument("program")
    parser.add_argument("--port", type=int)
    parser.add_argument("--plugins")
    parser.add_argument(PRIVATE, action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    if not os.access(program, os.X_OK):
        print("desktop_wayland: FAIL: %s is not an executable program" % program,
              file=sys.stderr)
        return 1
    tools = dict(TOOLS[options.mode], **NAMESPACE_TOOLS)
    if options.mode != "nodisplay":
        tools.update(COMMON_TOOLS)
    missing = missing_tools(tools)
    if missing:
        print("desktop_wayland: FAIL: missing " + ", ".join(missing), file=sys.stderr)
        return 1
    if (options.mode == "native") != (options.port is not None):
        parser.error("--port goes with the native mode, and with it alone")
    if options.mode == "nodisplay" and not options.plugins:
        parser.error("the nodisplay mode needs --plugins")

    if not options.in_private_namespace:
        refused = namespace.refused(pid=True)
        if refused:
            print("desktop_wayland: SKIP: the test runs in a private mount and process "
                  "namespace, and " + refused, file=sys.stderr)
            return namespace.SKIP
        enter_private_namespace()
    # Stopped from outside, the script still ends what it started.
    exit_on_sigterm("desktop_wayland")
    outdir = os.getcwd()
    if options.mode == "native":
        return check_native(program, options.port, outdir)
    if options.mode == "nodisplay":
        return check_no_display(program, os.path.abspath(options.plugins))
    return check_compositor(options.mode, program, outdir)


if __name__ == "__main__":
    sys.exit(main())

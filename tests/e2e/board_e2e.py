#!/usr/bin/python3
"""The whole program against a local HTTPS rate page, read and driven through
the accessibility bus the way a screen reader does.

Starts, all on their own and all stopped by their process ids at the end:
  - the HTTPS test server on 127.0.0.1:PORT, serving the rate page from files
    the test writes (tests/support/https_server.py --pages), with a
    certificate signed by a CA made for this run;
  - Xvfb and openbox on a free display;
  - a private D-Bus session bus and the AT-SPI bus launcher on it, which
    starts the accessibility bus and its registry;
  - PROGRAM (built with https://127.0.0.1:PORT/ as its rate page) in a private
    mount namespace where /etc/ssl/certs is a copy of the system's trust store
    with the test CA added: the program trusts the system's store only. As a
    user other than root, the namespace is made in a user namespace of the
    user's own (tests/support/namespace.py).

Then, through AT-SPI only (the labels' accessible names are their texts):
  1. the buy and sell boxes fill with the rates of the first page, and the
     buy box's description tells when: "Fetched on D Mon at HH:MM:SS", a
     time between the program's start and now;
  2. pressing "REFRESH Exchange Rates" empties both boxes while the server
     holds the second answer, and the boxes fill with the second page's rates
     once it is let go;
  3. choosing "1 minute" in the interval chooser (its menu opened by its
     ShowMenu action, the item taken with the Return key) hides the chooser
     and starts the countdown at "Timer : [ 60 ]" (59 if a second has
     already passed).

Run by a user other than root on a system that does not let that user make
the namespace, the test says why and ends with status 77: skipped.

Usage: board_e2e.py PROGRAM PORT [--screenshot PNG]

--screenshot saves the window, with the first page's rates shown and no
countdown running, to PNG with ImageMagick's import; the test itself never
needs ImageMagick.
"""

import argparse
import datetime
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
SUPPORT = os.environ.get("QELMORIN_TEST_SUPPORT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "support")
sys.path.insert(0, SUPPORT)
from xsession import (XSession, Failed, exit_on_sigterm, fail,  # noqa: E402
                      read_line, read_text, wait_for)
import namespace  # noqa: E402
import xsession  # noqa: E402

DEADLINE = 45.0  # seconds any one condition is waited for before failing
SCREEN = (1280, 800)

FIRST_BUY, FIRST_SELL = "89,500", "89,900"
SECOND_BUY, SECOND_SELL = "90,150", "90,650"

TITLE = "QELMORIN"
BUY_PREFIX, SELL_PREFIX = " Buy : ", " SELL : "
TIMER_PREFIX = "Timer : [ "
REFRESH_BUTTON = "REFRESH Exchange Rates"

AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

TOOLS = {
    "Xvfb": "xvfb",
    "openbox": "openbox",
    "xprop": "x11-utils",
    "dbus-daemon": "dbus-daemon",
    AT_SPI_LAUNCHER: "at-spi2-core",
    "openssl": "openssl",
    "unshare": "util-linux",
    "setpriv": "util-linux",
    "mount": "mount",
}

XK_RETURN = 0xff0d


def rate_page(buy, sell):
    """A rate page as the publisher serves it: the figure starts at position
    13 of the buy element's text and 14 of the sell element's."""
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>USD to LBP</title></head><body>\n"
            "<h1>Today's market rate</h1>\n"
            "<div class=\"rate\" id=\"latest-buy\">Buy USD Rate %s LBP</div>\n"
            "<div class=\"rate\" id=\"latest-sell\">Sell USD Rate %s LBP "
            "<small>updated 10:00</small></div>\n"
            "</body></html>\n" % (buy, sell))


def boxes(buy, sell):
    if buy is None:
        return (BUY_PREFIX, SELL_PREFIX)
    return (BUY_PREFIX + buy + "  LBP ", SELL_PREFIX + sell + "  LBP ")


class Run(XSession):
    """Every process the test starts, with its log, and the way to stop it."""

    server_lifetime = 600  # seconds the HTTPS server lives at most

    def __init__(self, program, port, workdir, support):
        super().__init__(workdir, DEADLINE)
        self.program = program
        self.port = port
        self.support = support
        self.pages = os.path.join(workdir, "pages")
        self.stats = os.path.join(workdir, "stats.json")
        self.app = None
        self.started = None
        self.atspi = None

    # -- the rate page -------------------------------------------------------

    def make_certificates(self):
        folder = os.path.join(self.workdir, "certs")
        result = subprocess.run([sys.executable, os.path.join(self.support, "make_certs.py"),
                                 folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=120)
        if result.returncode != 0:
            fail("make_certs.py failed:\n" + result.stdout.decode(errors="replace"))
        return folder

    def publish(self, number, buy, sell):
        """Lets the server give `number`-th answer: the page with these rates."""
        os.makedirs(self.pages, exist_ok=True)
        temporary = os.path.join(self.workdir, "page.tmp")
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(rate_page(buy, sell))
        os.replace(temporary, os.path.join(self.pages, "%d.html" % number))

    def page_source(self):
        """The server's arguments that say how it answers for /."""
        return ["--pages", self.pages]

    def start_server(self, certs):
        os.makedirs(self.pages, exist_ok=True)
        server = self.start("server", [
            sys.executable, os.path.join(self.support, "https_server.py"),
            "--cert", os.path.join(certs, "server.pem"),
            "--key", os.path.join(certs, "server.key"),
            "--stats", self.stats, "--port", str(self.port), "--lifetime",
            str(self.server_lifetime)] + self.page_source(), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, ends_on_eof=True)  # the server ends when its stdin closes

        def closed():
            server.wait(timeout=10)
            return ("the HTTPS server did not start on 127.0.0.1:%d (is the port in use?):\n%s"
                    % (self.port, read_text(self.log("server"))))
        line = read_line(server.stdout, DEADLINE, closed=closed,
                         timed_out=lambda: "the HTTPS server did not say its port")
        if line.strip() != str(self.port).encode():
            fail("the HTTPS server listens on %r, not on %d" % (line.strip(), self.port))

    def rate_requests(self):
        """The requests the server has read, in order."""
        try:
            with open(self.stats) as f:
                stats = json.load(f)
        except (OSError, ValueError):
            return []
        return [r for c in stats["connections"] for r in c["requests"]]

    # -- the display ---------------------------------------------------------

    def start_display(self):
        self.start_xvfb(SCREEN)
        # Nothing of a desktop's buses or accessibility settings, and no
        # settings daemon.
        for name in ("AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                     "QT_ACCESSIBILITY", "NO_AT_BRIDGE"):
            self.env.pop(name, None)
        self.env["GSETTINGS_BACKEND"] = "memory"
        self.start_openbox()

    # -- the accessibility bus -------------------------------------------------

    def start_buses(self):
        self.start_session_bus()
        self.start_accessibility()

    def start_accessibility(self):
        # The launcher starts the accessibility bus, offers it on the session
        # bus as org.a11y.Bus and on the X root window as AT_SPI_BUS; the
        # accessibility bus starts the registry when it is first asked for.
        launcher = self.start("at-spi-bus-launcher",
                              [AT_SPI_LAUNCHER, "--launch-immediately", "--a11y=1"],
                              env=self.env)
        wait_for(lambda: self.alive("at-spi-bus-launcher", launcher)
                 or self.root_property("AT_SPI_BUS"),
                 "the AT-SPI bus launcher to set AT_SPI_BUS on the root window",
                 deadline=DEADLINE)
        for pid in child_pids(launcher.pid):
            self.adopt("accessibility bus", pid)

        # This process reads the tree as a screen reader would: it finds the
        # bus the same way, through the display and the session bus.
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        import pyatspi  # pylint: disable=import-outside-toplevel
        from gi.repository import Atspi, GLib  # pylint: disable=import-outside-toplevel
        self.atspi = (pyatspi, Atspi, GLib)
        desktop = pyatspi.Registry.getDesktop(0)
        registry = wait_for(lambda: desktop.get_process_id() if desktop else None,
                            "the AT-SPI registry to answer", deadline=DEADLINE)
        self.adopt("at-spi2-registryd", registry, first=True)

    def dispatch(self):
        """Lets the AT-SPI library handle what has come in from the bus."""
        context = self.atspi[2].MainContext.default()
        while context.pending():
            context.iteration(False)

    # -- the program ------------------------------------------------------------

    def start_program(self, store):
        env = dict(self.env)
        # Qt finds the accessibility bus through the session bus and the root
        # window, as a desktop session offers it; AT_SPI_BUS_ADDRESS stays unset.
        env["QT_QPA_PLATFORM"] = "xcb"
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.started = datetime.datetime.now()
        self.app = self.start("program", xsession.trusting(store, self.program), env=env,
                              cwd=self.workdir)

    def program_running(self):
        self.alive("program", self.app)


def child_pids(parent):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            children.append(int(entry))
    return children


# -- reading the program's accessibility tree -----------------------------------

class Tree:
    def __init__(self, run):
        self.run = run
        self.pyatspi, self.Atspi, _ = run.atspi
        self.app = None

    def find_application(self):
        def found():
            self.run.program_running()
            self.run.dispatch()
            desktop = self.pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                try:
                    if app is not None and app.get_process_id() == self.run.app.pid:
                        return app
                except Exception:  # an application that has just gone
                    continue
            return None
        self.app = wait_for(found, "the program (pid %d) to appear on the accessibility bus"
                            % self.run.app.pid, deadline=DEADLINE, idle=self.run.dispatch)

    def nodes(self, items=False):
        """(role, name, states, accessible) of every object under the
        application, read afresh; the items of lists only if `items`."""
        found = []
        stack = [self.app]
        while stack:
            node = stack.pop()
            try:
                node.clear_cache()
                role = node.getRoleName()
                name = node.name or ""
                states = set(self.pyatspi.stateToString(s) for s in node.getState().getStates())
                children = []
                if role != "list" or items:
                    children = [node.getChildAtIndex(i) for i in range(node.childCount)]
            except Exception:  # an object that went away while being read
                continue
            found.append((role, name, states, node))
            stack.extend(reversed([c for c in children if c is not None]))
        return found

    def find(self, role, name=None, prefix=None):
        for node_role, node_name, states, node in self.nodes():
            if node_role != role:
                continue
            if name is not None and node_name == name:
                return node_name, states, node
            if prefix is not None and node_name.startswith(prefix):
                return node_name, states, node
        return None

    def text(self, prefix):
        """The name of the label whose name starts with `prefix`, or None."""
        found = self.find("label", prefix=prefix)
        return found[0] if found else None

    def boxes(self):
        return (self.text(BUY_PREFIX), self.text(SELL_PREFIX))

    def description(self, prefix):
        """The description of the label whose name starts with `prefix`."""
        found = self.find("label", prefix=prefix)
        if not found:
            fail("no label named %r... in the accessibility tree:\n%s" % (prefix, self.summary()))
        return found[2].description or ""

    def summary(self):
        """What a screen reader would read of the window, for failure reports."""
        lines = []
        for role, name, states, _node in self.nodes():
            shown = "showing" if "showing" in states else "not showing"
            lines.append("  %s %r (%s)" % (role, name, shown))
        return "\n".join(lines)

    def chooser(self):
        """(name, states, accessible) of the interval chooser, or None. On
        Linux Qt names a combo box after its current item, so the chooser is
        found as the window's only combo box."""
        found = [(name, states, node) for role, name, states, node in self.nodes()
                 if role == "combo box"]
        if len(found) > 1:
            fail("the window has %d combo boxes; it should have one, the interval chooser:\n%s"
                 % (len(found), self.summary()))
        return found[0] if found else None

    def do_action(self, role, name, action, node=None):
        if node is None:
            found = self.find(role, name=name)
            if not found:
                fail("no %s named %r in the accessibility tree:\n%s"
                     % (role, name, self.summary()))
            node = found[2]
        actions = node.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        if action not in names:
            fail("the %s %r offers the actions %s, not %r" % (role, name, names, action))
        if not actions.doAction(names.index(action)):
            fail("the %s %r refused its action %r" % (role, name, action))

    def press_key(self, keysym):
        self.Atspi.generate_keyboard_event(keysym, None, self.Atspi.KeySynthType.SYM)


# -- the checks ------------------------------------------------------------------

def check_board(run, tree, screenshot):
    def expect(condition, what, last):
        def holds():
            run.program_running()
            return condition()
        return wait_for(holds, what, last, deadline=DEADLINE, idle=run.dispatch)

    # 1. The first page's rates fill the boxes.
    first = boxes(FIRST_BUY, FIRST_SELL)
    expect(lambda: tree.boxes() == first,
           "the boxes to read %r (they read {last})" % (first,), tree.boxes)
    print("board_e2e: the boxes read %r" % (first,))
    check_fetch_time(tree, run.started)
    asked = run.rate_requests()
    if [(r["method"], r["path"]) for r in asked] != [("GET", "/")]:
        fail("the program's first fetch should be one GET / to the rate page; the server "
             "read %s" % [(r["method"], r["path"]) for r in asked])
    if screenshot:
        save_screenshot(run, screenshot)

    # 2. Refresh: the boxes empty while the second answer is held, then fill
    # with the second page's rates.
    tree.do_action("push button", REFRESH_BUTTON, "Press")
    empty = boxes(None, None)
    expect(lambda: tree.boxes() == empty,
           "the boxes to be emptied by the refresh, reading %r (they read {last})" % (empty,),
           tree.boxes)
    expect(lambda: len(run.rate_requests()) == 2,
           "the refresh to ask the rate page again (the server has read {last})",
           lambda: [(r["method"], r["path"]) for r in run.rate_requests()])
    if tree.boxes() != empty:
        fail("the boxes read %r while the rate page's answer was still held back"
             % (tree.boxes(),))
    print("board_e2e: the refresh emptied the boxes: %r" % (empty,))
    run.publish(2, SECOND_BUY, SECOND_SELL)
    second = boxes(SECOND_BUY, SECOND_SELL)
    expect(lambda: tree.boxes() == second,
           "the boxes to read the second page's rates %r (they read {last})" % (second,),
           tree.boxes)
    print("board_e2e: the boxes read %r after the refresh" % (second,))

    # 3. Choosing "1 minute" hides the chooser and starts the countdown.
    timer = lambda: tree.text(TIMER_PREFIX)
    if timer() != "Timer : [ 0 ]":
        fail("before an interval is chosen the timer should read 'Timer : [ 0 ]'; it reads %r"
             % timer())
    chooser = tree.chooser()
    if not chooser or "showing" not in chooser[1]:
        fail("the interval chooser should be on the screen before an interval is chosen:\n%s"
             % tree.summary())
    # The Return key goes to the window that has the keyboard: the program's.
    window = lambda: [(name, sorted(states)) for role, name, states, _node in tree.nodes()
                      if role in ("frame", "window", "filler", "dialog") and name == TITLE]
    expect(lambda: any("active" in states for _name, states in window()),
           "the program's window %r to be active (it is {last})" % TITLE, window)
    tree.do_action("combo box", chooser[0], "ShowMenu", node=chooser[2])

    def highlighted():
        # The open list's current item: selected, and the only one focused.
        for role, name, states, _node in tree.nodes(items=True):
            if role == "list item" and "showing" in states and "selected" in states:
                return name
        return None
    current = expect(highlighted, "the interval list to open with an item selected "
                     "(the tree:\n{last})", tree.summary)
    if current != "1 minute":
        fail("the interval list opened on %r, not on '1 minute'" % current)
    tree.press_key(XK_RETURN)

    def chooser_hidden():
        found = tree.chooser()
        return found is None or "showing" not in found[1]
    seen = {}

    def counting():
        seen["timer"] = timer()
        return seen["timer"] not in (None, "Timer : [ 0 ]")
    expect(counting, "the countdown to start after choosing '1 minute' (the timer reads "
           "{last})", lambda: seen.get("timer"))
    if seen["timer"] not in ("Timer : [ 60 ]", "Timer : [ 59 ]"):
        fail("right after choosing '1 minute' the timer reads %r, not 'Timer : [ 60 ]' "
             "(or 59)" % seen["timer"])
    print("board_e2e: the countdown started: %r" % seen["timer"])
    expect(chooser_hidden, "the interval chooser to leave the screen once an interval is "
           "chosen (the tree:\n{last})", tree.summary)
    print("board_e2e: the interval chooser left the screen")
    run.program_running()


def check_fetch_time(tree, started):
    """The buy box's description tells when its rate was fetched, the day
    included: during this run."""
    description = tree.description(BUY_PREFIX)
    now = datetime.datetime.now()
    try:
        # The year is not named: it is the start's.
        fetched = datetime.datetime.strptime("%d %s" % (started.year, description),
                                             "%Y Fetched on %d %b at %H:%M:%S")
    except ValueError:
        fail("the buy box's description should read 'Fetched on D Mon at HH:MM:SS'; it "
             "reads %r" % description)
    if not started - datetime.timedelta(seconds=1) <= fetched <= now:
        fail("the buy box's description %r names a time outside the run (%s to %s)"
             % (description, started.strftime("%d %b %H:%M:%S"), now.strftime("%d %b %H:%M:%S")))
    print("board_e2e: the buy box's description reads %r" % description)


def save_screenshot(run, path):
    """Saves the program's window once two captures in a row agree, so that
    the new rates have been painted."""
    if shutil.which("import") is None:
        fail("--screenshot needs ImageMagick's import (Debian package imagemagick)")
    window = "0x%x" % wait_for(lambda: run.program_window(run.app.pid),
                               "the program's window on the X display", deadline=DEADLINE)
    previous = None
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        result = subprocess.run(["import", "-window", window, "png:-"], env=run.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if result.returncode != 0:
            fail("import could not capture the window:\n" + result.stderr.decode())
        if result.stdout == previous:
            with open(path, "wb") as f:
                f.write(result.stdout)
            print("board_e2e: saved the window to %s" % path)
            return
        previous = result.stdout
        time.sleep(0.2)
    fail("the window did not stay still long enough to be captured")


def missing_tools():
    missing = xsession.missing_tools(TOOLS)
    if importlib.util.find_spec("pyatspi") is None:
        missing.append("the Python module pyatspi for %s (Debian package python3-pyatspi)"
                       % sys.executable)
    return missing


def cannot_run(name):
    """The exit status where this machine cannot run the checks: 1 where a
    tool is missing, SKIP where no private mount namespace can be made; else
    None."""
    missing = missing_tools()
    if missing:
        print("%s: FAIL: missing %s" % (name, "; ".join(missing)), file=sys.stderr)
        return 1
    refused = namespace.refused()
    if refused:
        print("%s: SKIP: the program gets a trust store with the test CA in a private mount "
              "namespace, and %s" % (name, refused), file=sys.stderr)
        return namespace.SKIP
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("port", type=int)
    parser.add_argument("--screenshot")
    options = parser.parse_args()

    program = os.path.abspath(options.program)
    if not os.access(program, os.X_OK):
        print("board_e2e: FAIL: %s is not an executable program" % program, file=sys.stderr)
        return 1
    unable = cannot_run("board_e2e")
    if unable is not None:
        return unable
    screenshot = os.path.abspath(options.screenshot) if options.screenshot else None

    return run_checks("board_e2e", Run(program, options.port, tempfile.mkdtemp(prefix="board_e2e."),
                                       SUPPORT),
                      lambda run: run.publish(1, FIRST_BUY, FIRST_SELL),
                      lambda run, store: run.start_program(store),
                      lambda run, tree: check_board(run, tree, screenshot),
                      ("program", "server", "at-spi-bus-launcher", "session-bus"))


def run_checks(name, run, prepare, start, check, logs):
    """Starts the server (after `prepare(run)`), the display, the buses and the
    program (`start(run, store)`), finds it on the accessibility bus and runs
    `check(run, tree)`; on a failure, says what failed with the tree and the
    `logs`. Ends everything it started and removes run.workdir. The exit
    status: 0, or 1 on a failure."""
    # Stopped from outside, the script still ends what it started.
    exit_on_sigterm(name)
    tree = None
    try:
        certs = run.make_certificates()
        store = xsession.make_trust_store(run.workdir, os.path.join(certs, "ca.pem"))
        prepare(run)
        run.start_server(certs)
        run.start_display()
        run.start_buses()
        start(run, store)
        tree = Tree(run)
        tree.find_application()
        check(run, tree)
    except Failed as failure:
        print("%s: FAIL: %s" % (name, failure), file=sys.stderr)
        if tree is not None and tree.app is not None:
            try:
                print("--- the program's accessibility tree ---\n" + tree.summary(),
                      file=sys.stderr)
            except Exception as error:  # the tree could not be read at all
                print("--- the accessibility tree could not be read: %s" % error,
                      file=sys.stderr)
        for log_name in logs:
            log = read_text(run.log(log_name))
            if log:
                print("--- %s's output ---\n%s" % (log_name, log), file=sys.stderr)
        return 1
    finally:
        run.stop()
        shutil.rmtree(run.workdir, ignore_errors=True)
    print("%s: the program passed every check" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())

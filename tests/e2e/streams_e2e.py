#!/usr/bin/python3
"""The whole program with its standard error as a shell, a pipe or a launcher
may leave it, against the local HTTPS rate page, read and driven through the
accessibility bus as board_e2e.py does (with its server, display, buses and
private trust store).

MODE is what standard error is when the program starts:
  closed  closed (2>&-)
  gone    a pipe whose reader has gone (a pager closed)
  full    a pipe that nobody reads, full to the last byte
In each, XDG_RUNTIME_DIR is unset, so that Qt has a warning to write as it
starts, and the program's first fetch gets a page whose Content-Type is
70,000 bytes of no media type, which costs it a failure line. Then the window
is on the screen, and once that answer has gone out, the refresh button is
pressed with a good page served: it fills both boxes, and the program lives
on.

Usage: streams_e2e.py PROGRAM PORT MODE
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_e2e import (DEADLINE, SUPPORT, TITLE, REFRESH_BUTTON, Run, Tree,  # noqa: E402
                       boxes, cannot_run, run_checks)
from xsession import wait_for  # noqa: E402
import namespace  # noqa: E402
import xsession  # noqa: E402

GOOD_BUY, GOOD_SELL = "91,000", "91,400"


def rates_path(**query):
    return "/rates?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)


FAULTY = rates_path(buy="Buy USD Rate 90,100 LBP", sell="Sell USD Rate 90,600 LBP",
                    type="x" * 70000)
GOOD = rates_path(buy="Buy USD Rate %s LBP" % GOOD_BUY, sell="Sell USD Rate %s LBP" % GOOD_SELL)


class StreamsRun(Run):
    def __init__(self, *args):
        super().__init__(*args)
        self.control = os.path.join(self.workdir, "control.json")
        self.unread = None  # the read end of a pipe that nobody reads

    def page_source(self):
        return ["--control", self.control]

    def serve(self, path):
        """The requests for / on the next connections are answered as `path`."""
        temporary = self.control + ".tmp"
        with open(temporary, "w") as f:
            json.dump({"target": path}, f)
        os.replace(temporary, self.control)

    def start_program(self, store, mode):
        env = dict(self.env)
        env["QT_QPA_PLATFORM"] = "xcb"
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env.pop("XDG_RUNTIME_DIR", None)
        mounts = [["--bind", store, xsession.TRUST_STORE]]
        command = [self.program]
        error = None
        if mode == "closed":
            command = ["/bin/sh", "-c", 'exec "$0" 2>&-', self.program]
        else:
            read_end, error = os.pipe()
            if mode == "gone":
                os.close(read_end)
            else:
                self.unread = read_end
                # Filled through a description of its own: the program's
                # stays blocking, as a shell leaves it.
                own = os.open("/proc/self/fd/%d" % error, os.O_WRONLY | os.O_NONBLOCK)
                for block in (b"x" * 4096, b"x"):
                    try:
                        while True:
                            os.write(own, block)
                    except BlockingIOError:
                        pass
                os.close(own)
        with open(self.log("program"), "wb") as log:
            self.app = subprocess.Popen(namespace.private(command, mounts), env=env,
                                        cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=log if error is None else error)
        if error is not None:
            os.close(error)
        self.processes.append(("program", self.app, False))

    def stop(self):
        super().stop()
        if self.unread is not None:
            os.close(self.unread)


def check_streams(run, tree):
    def expect(condition, what, last=None):
        def holds():
            run.program_running()
            return condition()
        return wait_for(holds, what, last, deadline=DEADLINE, idle=run.dispatch)

    windows = lambda: [sorted(states) for role, name, states, _node in tree.nodes()
                       if role in ("frame", "window", "filler", "dialog") and name == TITLE]
    expect(lambda: any("showing" in states for states in windows()),
           "the program's window %r to be shown (it is {last})" % TITLE, windows)
    print("streams_e2e: the window is shown")
    # The faulty answer goes out before the press, so its outcome, and its
    # line, come before the good page's.
    expect(lambda: run.rate_requests(), "the program's first fetch")
    run.serve(GOOD)
    tree.do_action("push button", REFRESH_BUTTON, "Press")
    pressed = time.monotonic()
    good = boxes(GOOD_BUY, GOOD_SELL)
    expect(lambda: tree.boxes() == good, "the boxes to read %r (they read {last})" % (good,),
           tree.boxes)
    print("streams_e2e: the boxes read %r %.2f s after the press"
          % (good, time.monotonic() - pressed))
    run.program_running()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["closed", "gone", "full"])
    options = parser.parse_args()

    program = os.path.abspath(options.program)
    unable = cannot_run("streams_e2e")
    if unable is not None:
        return unable
    return run_checks("streams_e2e (standard error %s)" % options.mode,
                      StreamsRun(program, options.port, tempfile.mkdtemp(prefix="streams_e2e."),
                                 SUPPORT),
                      lambda run: run.serve(FAULTY),
                      lambda run, store: run.start_program(store, options.mode),
                      check_streams, ("program", "server"))


if __name__ == "__main__":
    sys.exit(main())

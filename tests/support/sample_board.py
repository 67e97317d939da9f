#!/usr/bin/env python3
"""The board on a sample rate page served on this machine: what `./dev run`
starts.

    sample_board.py PROGRAM PORT PLACEHOLDER

PROGRAM is the program built for https://127.0.0.1:PORT/ (the build's
qelmorin_sample). The end-to-end test's own pieces (tests/e2e/board_e2e.py)
serve the rate page there: the tests' HTTPS server (https_server.py --pages)
with a certificate signed by a CA made for this run, and PROGRAM started on the
desktop's display in a private mount namespace where the system's trust store
has that CA added (xsession.trusting). Each fetch gets a page of its own,
written one fetch ahead: figures marked TEST, a hundredth of the size of
real ones, that move a little from one fetch to the next, so that REFRESH and
the countdown visibly do something. (A longer mark, or a figure of real
size, would not fit in the sell box, which shortens it in the middle.)
One line on stdout says what the board shows. When the program ends, the
server is stopped and the work folder removed; the program's exit status is
this script's.

Where this user may not make the private namespace, one line on stderr says
why, and PLACEHOLDER (the program built for the placeholder address, whose
boxes stay empty) is started in this script's place.

Python's standard library only.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
SUPPORT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, SUPPORT)
sys.path.insert(0, os.path.join(SUPPORT, os.pardir, "e2e"))
from xsession import Failed, exit_on_sigterm  # noqa: E402
import board_e2e  # noqa: E402
import namespace  # noqa: E402
import xsession  # noqa: E402

NAME = "./dev run"
POLL = 0.2  # seconds between two looks at the program and the server's requests

# The buy figure moves by these steps, one a fetch, and starts over; the sell
# figure stays 4 above it.
SWING = (0, 5, 10, 5, 0, -5, -10, -5)
BUY, SPREAD = 895, 4


def figures(number):
    """The buy and sell figures of the `number`-th page (1, 2, ...)."""
    buy = BUY + SWING[(number - 1) % len(SWING)]
    return "TEST %d" % buy, "TEST %d" % (buy + SPREAD)


class SamplePage(board_e2e.Run):
    """The end-to-end test's rate page and its server, kept up for as long as
    the certificates made for it are valid (make_certs.py: two days)."""

    server_lifetime = 2 * 24 * 3600

    def serve(self):
        """Makes the certificates and the trust store with their CA, and
        starts the server with the first two pages. Returns the store."""
        certs = self.make_certificates()
        store = xsession.make_trust_store(self.workdir, os.path.join(certs, "ca.pem"))
        for number in (1, 2):
            self.publish(number, *figures(number))
        self.published = 2
        self.start_server(certs)
        return store

    def keep_ahead(self):
        """Writes the page after the next one the server will be asked for."""
        while self.published <= len(self.rate_requests()) + 1:
            self.published += 1
            self.publish(self.published, *figures(self.published))


def one_line(text):
    """`text` on one line: its first line, and its last where it has more
    (the end of a log, where the reason usually is)."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if len(lines) > 2:
        lines = [lines[0], "...", lines[-1]]
    return " ".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: sample_board.py PROGRAM PORT PLACEHOLDER")
    program, port, placeholder = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    refused = namespace.refused(as_root="run ./dev run as root")
    if refused:
        print("%s: no sample rate page: the board would trust it in a private mount namespace, "
              "and %s; starting %s on the placeholder address instead, where its boxes stay "
              "empty" % (NAME, refused, placeholder), file=sys.stderr, flush=True)
        os.execv(placeholder, [placeholder])

    # Stopped from outside, the script still stops the server.
    exit_on_sigterm(NAME)
    workdir = tempfile.mkdtemp(prefix="qelmorin-sample.")
    page = SamplePage(program, port, workdir, SUPPORT)
    app = None
    try:
        store = page.serve()
        app = subprocess.Popen(xsession.trusting(store, program), stdin=subprocess.DEVNULL)
        print("%s: the board shows made-up TEST rates from a sample page that this machine "
              "serves at https://127.0.0.1:%d/, a little different at each fetch; for the "
              "real rates build it for the publisher's page: "
              "QELMORIN_RATE_URL=https://<publisher's host>/ ./dev run" % (NAME, port),
              flush=True)
        while True:
            try:
                status = app.wait(timeout=POLL)
                return status if status >= 0 else 128 - status  # as a shell tells a signal
            except subprocess.TimeoutExpired:
                page.keep_ahead()
    except Failed as failure:
        print("%s: the sample rate page could not be served: %s"
              % (NAME, one_line(str(failure))), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        if app is not None and app.poll() is None:
            app.terminate()
            app.wait()
        page.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

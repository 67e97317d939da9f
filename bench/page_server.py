#!/usr/bin/env python3
"""The local HTTPS test server (tests/support/https_server.py), also serving
a rate page from a file.

    page_server.py --cert PEM --key KEY --stats FILE --page HTML [--page HTML ...]
                   [--lifetime S] [--port PORT] [--stall-when FILE] [--sent FILE]

Everything https_server.py serves, and /page?rate=1 and / answer 200 with the
bytes of HTML as "text/html; charset=utf-8", except that / stays silent
while the file of --stall-when exists. Given several pages, / answers with
each in turn, the last from then on; /page?rate=1 always with the first.
With --sent, each answer of / adds a line "N SECONDS" to FILE once all its
bytes are sent: N counts the answers from 0 in the order they began, SECONDS
is time.monotonic() (CLOCK_MONOTONIC, the clock of the benchmark).
Listens on 127.0.0.1 only (at PORT when given) and prints its port alone on
the first line of stdout.
"""

import argparse
import itertools
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "support"))
import https_server  # noqa: E402

RATE_PAGES = [b""]
STALL_WHEN = None
SENT = None
SENT_LOCK = threading.Lock()
ANSWERED = itertools.count()


class RatePageConnection(https_server.Connection):
    def dispatch(self, target):
        if target == "/":
            if STALL_WHEN and os.path.exists(STALL_WHEN):
                self.stay_silent()
                return False
            number = next(ANSWERED)
            turn = min(number, len(RATE_PAGES) - 1)
            kept = self.answer(200, RATE_PAGES[turn], {"Content-Type": "text/html; charset=utf-8"})
            if SENT:
                line = "%d %.4f\n" % (number, time.monotonic())
                with SENT_LOCK, open(SENT, "a") as f:
                    f.write(line)
            return kept
        return super().dispatch(target)

    def page(self, query):
        if query.get("rate") == "1":
            return self.answer(200, RATE_PAGES[0], {"Content-Type": "text/html; charset=utf-8"})
        return super().page(query)


def main():
    global RATE_PAGES, STALL_WHEN, SENT
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--stats", required=True)
    parser.add_argument("--page", required=True, action="append")
    parser.add_argument("--lifetime", type=float, default=1200)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stall-when")
    parser.add_argument("--sent")
    options = parser.parse_args()
    STALL_WHEN = options.stall_when
    SENT = options.sent
    RATE_PAGES = []
    for path in options.page:
        with open(path, "rb") as f:
            RATE_PAGES.append(f.read())

    https_server.Connection = RatePageConnection
    server = https_server.Server(options.cert, options.key, options.stats, options.port)
    threading.Thread(target=https_server.end_when_stdin_closes, daemon=True).start()
    threading.Timer(options.lifetime, os._exit, (0,)).start()
    print(server.port, flush=True)
    server.serve()


if __name__ == "__main__":
    main()

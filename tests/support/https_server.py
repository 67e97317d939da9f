#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the HTTPS client's tests and the
program's end-to-end test.

    https_server.py --cert PEM --key KEY --stats FILE [--lifetime SECONDS]
                    [--port PORT] [--pages DIR | --control FILE]

Listens on 127.0.0.1 at PORT, or at a port the system picks when PORT is 0 or
not given, and prints that port alone on the first line of stdout. Ends after
--lifetime seconds, or as soon as its stdin closes (the test that started it
is gone).

After every accepted connection and every request read, FILE is replaced by
  {"connections": [{"requests": [{"method", "path", "headers"}...]}...]}
in the order the connections were accepted, so reading it never disturbs the
counts. A request is written there before its answer is sent.

Paths (N, M numbers):
  /page?size=N&type=T&chunked=1&cut=M&end=E
      200 with N bytes of the pattern byte(i) = (7 i + 3) mod 251; a
      Content-Type field only when `type` is given; chunked instead of a
      Content-Length when chunked=1. With `cut`, only the first M body bytes
      are sent and then E happens: stall (stay silent), close (close
      cleanly) or reset (TCP reset).
  /rates?buy=B&sell=S&pad=N&nest=K&badutf8=1&latin1=1&type=T&chunked=1&cut=M&end=E
      200 with a rate page: N bytes of filler text, then K nested <div>
      elements never closed, then <p id="latest-buy">B</p> when `buy` is
      given and <p id="latest-sell">S</p> when `sell` is given, each text as
      UTF-8, or as ISO-8859-1 with latin1=1. badutf8=1 puts bytes that are
      not UTF-8 into the filler. The Content-Type is T, by default text/html;
      charset=utf-8, and none where T is "none"; `chunked`, `cut` and `end`
      as for /page.
      With numbered=1, every "{n}" in B and S becomes the number of the
      request among all requests the server has read (1, 2, ...).
  /trickle?size=N&every=S
      200 with a Content-Length of N, then one byte of the body every S
      seconds (1 by default).
  /bigheader?size=N   200 with a header line N bytes long before a short body
  /coded?coding=C     200 with a short body and "Content-Encoding: C"
  /status/N?pad=M&location=L
                      status N with a short text body, or one of M bytes;
                      with `location`, a Location field of L
  /redirect/N?to=L&pad=M&type=T
                      N hops of 302, each with a body of M bytes (0 by
                      default) and, with `type`, a Content-Type of T, before
                      a /page of 64 bytes; with `to`, the last hop's
                      Location is L as given (blanks included)
  /hints?type=T&to=L  a 103 Early Hints response with a Content-Type of T,
                      then the answer for the path L
  /to-http            302 to http://127.0.0.1:<this port>/page
  /raw?send=B         sends the bytes B (percent-encoded, each %XX one byte)
                      as they are, header and all, and closes cleanly
  /close              reads the request and closes without answering
  /silent             reads the request and never answers
  /hold?until=PATH    answers as /page once the file PATH exists
  /                   with --pages DIR: the n-th request for / (n = 1, 2, ...
                      across all connections) is answered 200 with the
                      contents of DIR/n.html as text/html; charset=utf-8 once
                      that file exists (write it elsewhere and rename it
                      there), or 503 if it does not appear within
                      HOLD_SECONDS. Without --pages, / is not found (404)
                      unless --control is given.

With --control FILE, FILE is read when each connection is accepted, if it
exists; it holds a JSON object whose optional members are
  "cert": NAME    the connection's certificate is NAME.pem with its key
                  NAME.key, both from the folder of --cert
  "target": PATH  every request for / on the connection is answered as if it
                  were for PATH (the stats still record /)
Write it elsewhere and rename it there, so that it is read whole.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

# A stalled answer stays silent until the server ends, so that only a client
# of its own accord can end the wait.
IO_TIMEOUT_SECONDS = 60
HOLD_SECONDS = 60

_pattern_period = bytes((7 * i + 3) % 251 for i in range(251))


def pattern(size):
    return (_pattern_period * (size // 251 + 1))[:size]


class Stats:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._connections = []
        self._texts = []  # each connection as JSON, so that a write encodes one
        self._requests = 0
        self._write()

    def connection(self):
        with self._lock:
            self._connections.append({"requests": []})
            self._texts.append(json.dumps(self._connections[-1]))
            index = len(self._connections) - 1
            self._write()
            return index

    def request(self, index, method, path, headers):
        with self._lock:
            self._connections[index]["requests"].append(
                {"method": method, "path": path, "headers": headers})
            self._texts[index] = json.dumps(self._connections[index])
            self._requests += 1
            self._write()
            return self._requests

    def _write(self):
        temporary = self._path + ".tmp"
        with open(temporary, "w") as f:
            f.write('{"connections": [' + ", ".join(self._texts) + "]}")
        os.replace(temporary, self._path)


class Connection:
    def __init__(self, server, sock, index, control):
        self.server = server
        self.sock = sock
        self.index = index
        self.control = control

    def run(self):
        try:
            reader = self.sock.makefile("rb")
            while self.serve_one(reader):
                pass
        except (OSError, ValueError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def serve_one(self, reader):
        line = reader.readline(8192)
        if not line:
            return False
        parts = line.decode("latin-1").split()
        if len(parts) != 3:
            return False
        method, target, _ = parts
        headers = {}
        while True:
            field = reader.readline(8192)
            if field in (b"\r\n", b"\n", b""):
                break
            name, _, value = field.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        self.number = self.server.stats.request(self.index, method, target, headers)
        return self.dispatch(target)

    def dispatch(self, target):
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        steps = [s for s in url.path.split("/") if s]
        what = steps[0] if steps else ""

        if not steps and self.server.pages is not None:
            return self.rate_page()
        if not steps and "target" in self.control:
            return self.dispatch(self.control["target"])
        if what == "rates":
            return self.rates(query)
        if what == "page":
            return self.page(query)
        if what == "trickle":
            size = int(query.get("size", "100"))
            every = float(query.get("every", "1"))
            self.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                              b"Content-Length: %d\r\n\r\n" % size)
            for byte in pattern(size):
                time.sleep(every)
                self.sock.sendall(bytes([byte]))
            return True
        if what == "bigheader":
            size = int(query.get("size", "200000"))
            return self.answer(200, b"small\n", {"Content-Type": "text/plain",
                                                 "X-Filler": "f" * max(0, size - 10)})
        if what == "coded":
            return self.answer(200, b"\x1f\x8b\x08\x00 not really", {
                "Content-Type": "text/html", "Content-Encoding": query.get("coding", "gzip")})
        if what == "status" and len(steps) == 2:
            code = int(steps[1])
            body = b"s" * int(query["pad"]) if "pad" in query else b"status %d\n" % code
            fields = {"Content-Type": "text/plain"}
            if "location" in query:
                fields["Location"] = query["location"]
            return self.answer(code, body, fields)
        if what == "hints":
            self.sock.sendall(b"HTTP/1.1 103 Early Hints\r\nContent-Type: "
                              + query.get("type", "").encode("latin-1")
                              + b"\r\nLink: </style.css>; rel=preload\r\n\r\n")
            return self.dispatch(query.get("to", "/page"))
        if what == "redirect" and len(steps) == 2:
            hops = int(steps[1])
            if hops <= 0:
                return self.page({"size": "64", "type": "text/html"})
            location = "/redirect/%d" % (hops - 1) + ("?" + url.query if url.query else "")
            if hops == 1 and "to" in query:
                location = query["to"]
            fields = {"Location": location}
            if "type" in query:
                fields["Content-Type"] = query["type"]
            return self.answer(302, b"r" * int(query.get("pad", "0")), fields)
        if what == "raw":
            send = dict(urllib.parse.parse_qsl(url.query, encoding="latin-1")).get("send", "")
            self.sock.sendall(send.encode("latin-1"))
            self.close_cleanly()
            return False
        if what == "to-http":
            location = "http://127.0.0.1:%d/page" % self.server.port
            return self.answer(302, b"", {"Location": location})
        if what == "close":
            return False
        if what == "silent":
            self.stay_silent()
            return False
        if what == "hold":
            deadline = time.monotonic() + HOLD_SECONDS
            while not os.path.exists(query.get("until", "")) and time.monotonic() < deadline:
                time.sleep(0.02)
            return self.page({"size": "64", "type": "text/html"})
        return self.answer(404, b"no such path\n", {"Content-Type": "text/plain"})

    def answer(self, code, body, fields):
        head = "HTTP/1.1 %d Answer\r\nContent-Length: %d\r\n" % (code, len(body))
        for name, value in fields.items():
            head += "%s: %s\r\n" % (name, value)
        self.sock.sendall(head.encode("latin-1") + b"\r\n" + body)
        return True

    def rate_page(self):
        path = os.path.join(self.server.pages, "%d.html" % self.server.next_page())
        deadline = time.monotonic() + HOLD_SECONDS
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                return self.answer(503, b"no page yet\n", {"Content-Type": "text/plain"})
            time.sleep(0.02)
        with open(path, "rb") as f:
            body = f.read()
        return self.answer(200, body, {"Content-Type": "text/html; charset=utf-8"})

    def page(self, query):
        return self.send_body(pattern(int(query.get("size", "0"))), query.get("type"), query)

    def rates(self, query):
        filler = b"Rates of the day, as published. " * (int(query.get("pad", "0")) // 32 + 1)
        filler = filler[:int(query.get("pad", "0"))]
        if query.get("badutf8") == "1":
            half = len(filler) // 2
            filler = filler[:half] + b"\xff\xc3\x28\xe2\x82" + filler[half:]
        body = b"<!doctype html><html><head><title>Rates</title></head><body>"
        body += b"<p>" + filler + b"</p>"
        body += b"<div>" * int(query.get("nest", "0"))
        for key, element in (("buy", b"latest-buy"), ("sell", b"latest-sell")):
            if key in query:
                text = query[key]
                if query.get("numbered") == "1":
                    text = text.replace("{n}", str(self.number))
                encoding = "latin-1" if query.get("latin1") == "1" else "utf-8"
                body += b'<p id="' + element + b'">' + text.encode(encoding) + b"</p>"
        body += b"</body></html>"
        content_type = query.get("type", "text/html; charset=utf-8")
        return self.send_body(body, None if content_type == "none" else content_type, query)

    def send_body(self, body, content_type, query):
        chunked = query.get("chunked") == "1"
        head = "HTTP/1.1 200 OK\r\n"
        if content_type is not None:
            head += "Content-Type: %s\r\n" % content_type
        if chunked:
            head += "Transfer-Encoding: chunked\r\n"
        else:
            head += "Content-Length: %d\r\n" % len(body)
        cut = int(query["cut"]) if "cut" in query else None
        if cut is not None:
            body = body[:cut]
        if chunked:
            wire = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 16384]), body[i:i + 16384])
                            for i in range(0, len(body), 16384))
            if cut is None:
                wire += b"0\r\n\r\n"
        else:
            wire = body
        self.sock.sendall(head.encode("latin-1") + b"\r\n" + wire)
        if cut is None:
            return True
        end = query.get("end", "close")
        if end == "stall":
            self.stay_silent()
        elif end == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            self.close_cleanly()
        return False

    def close_cleanly(self):
        try:
            self.sock = self.sock.unwrap()
        except (OSError, ValueError):
            pass

    def stay_silent(self):
        while True:
            time.sleep(1)


class Server:
    def __init__(self, cert, key, stats_path, port=0, pages=None, control=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.cert_folder = os.path.dirname(os.path.abspath(cert))
        self.control = control
        self.listener = socket.create_server(("127.0.0.1", port), backlog=1024)
        self.port = self.listener.getsockname()[1]
        self.stats = Stats(stats_path)
        self.pages = pages
        self._pages_lock = threading.Lock()
        self._pages_asked = 0

    def next_page(self):
        with self._pages_lock:
            self._pages_asked += 1
            return self._pages_asked

    def serve(self):
        while True:
            sock, _ = self.listener.accept()
            index = self.stats.connection()
            threading.Thread(target=self.handshake, args=(sock, index), daemon=True).start()

    def read_control(self):
        if self.control is None:
            return {}
        try:
            with open(self.control) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def context_for(self, control):
        if "cert" not in control:
            return self.context
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        base = os.path.join(self.cert_folder, control["cert"])
        context.load_cert_chain(base + ".pem", base + ".key")
        return context

    def handshake(self, sock, index):
        sock.settimeout(IO_TIMEOUT_SECONDS)
        try:
            control = self.read_control()
            tls = self.context_for(control).wrap_socket(sock, server_side=True)
        except (OSError, ValueError):
            sock.close()
            return
        Connection(self, tls, index, control).run()


def end_when_stdin_closes():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--stats", required=True)
    parser.add_argument("--lifetime", type=float, default=240)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--pages")
    parser.add_argument("--control")
    options = parser.parse_args()

    server = Server(options.cert, options.key, options.stats, options.port, options.pages,
                    options.control)
    threading.Thread(target=end_when_stdin_closes, daemon=True).start()
    threading.Timer(options.lifetime, os._exit, (0,)).start()
    print(server.port, flush=True)
    server.serve()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A name server for one name, on UDP port 53 of a loopback address.

    slow_dns.py --address ADDR --name NAME --delay SECONDS --slow-when FILE

Every query for NAME is answered with 127.0.0.1 for an A query and no address
for any other type: at once, or SECONDS after it came while FILE exists. A
query for another name is answered at once with "no such name". Prints
"ready" once it listens; ends when its stdin closes.
"""

import argparse
import os
import socket
import struct
import sys
import threading

NOERROR, NXDOMAIN = 0, 3
TYPE_A = 1


def question(query):
    """The question's name (lower case), type and the bytes up to its end."""
    at, labels = 12, []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, query[:at + 5]


def answer(asked, code, address=None):
    ident = asked[:2]
    records = 1 if address else 0
    head = ident + struct.pack("!HHHHH", 0x8180 | code, 1, records, 0, 0)
    body = asked[12:]
    if address:
        body += struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 0, 4) + socket.inet_aton(address)
    return head + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--delay", type=float, required=True)
    parser.add_argument("--slow-when", required=True)
    options = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((options.address, 53))
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ready", flush=True)
    while True:
        query, peer = sock.recvfrom(4096)
        try:
            name, qtype, asked = question(query)
        except (IndexError, struct.error):
            continue
        if name != options.name.lower():
            sock.sendto(answer(asked, NXDOMAIN), peer)
            continue
        reply = answer(asked, NOERROR, "127.0.0.1" if qtype == TYPE_A else None)
        if os.path.exists(options.slow_when):
            threading.Timer(options.delay, sock.sendto, (reply, peer)).start()
        else:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()

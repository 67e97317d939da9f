#!/usr/bin/env python3
"""Makes the certificates the client's tests serve, with the openssl command.

    make_certs.py DIR

writes into DIR:
  ca.pem                      the test CA, which the tests trust
  server.pem, server.key      for 127.0.0.1, localhost and rates.bench.test (the
                              benchmark's slow name), signed by the test CA
  wrongname.pem, wrongname.key  signed by the test CA, for another name only
  stranger.pem, stranger.key  for 127.0.0.1 and localhost, signed by a CA the
                              tests never trust
  expired.pem, expired.key    for 127.0.0.1 and localhost, signed by the test
                              CA, valid only on 1 January 2020
"""

import os
import subprocess
import sys
import tempfile


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def make_ca(folder, name, subject):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)


def make_request(folder, name, alt_names):
    """Writes name.key, name.csr and the extensions file name.ext; returns the
    latter's path."""
    extensions = os.path.join(folder, name + ".ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + alt_names + "\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + name, cwd=folder)
    return extensions


def make_leaf(folder, name, ca, alt_names, serial):
    extensions = make_request(folder, name, alt_names)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-set_serial", str(serial), "-days", "2", "-extfile", extensions,
            "-out", name + ".pem", cwd=folder)


def make_dated_leaf(folder, name, ca, alt_names, serial, start, end):
    """A leaf valid from `start` to `end` (YYYYMMDDHHMMSSZ). `openssl x509
    -req` of OpenSSL 3.0 only counts days from now, so this one is signed by
    `openssl ca`, with a throwaway database of its own."""
    extensions = make_request(folder, name, alt_names)
    with tempfile.TemporaryDirectory(dir=folder) as db:
        config = os.path.join(db, "ca.cnf")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca = dated\n"
                    "[dated]\n"
                    "database = %s\n"
                    "new_certs_dir = %s\n"
                    "serial = %s\n"
                    "default_md = sha256\n"
                    "policy = any_name\n"
                    "unique_subject = no\n"
                    "[any_name]\ncommonName = supplied\n"
                    % (os.path.join(db, "index.txt"), db, os.path.join(db, "serial.txt")))
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial.txt"), "w") as f:
            f.write("%02X\n" % serial)
        openssl("ca", "-batch", "-config", config, "-cert", ca + ".pem", "-keyfile", ca + ".key",
                "-in", name + ".csr", "-out", name + ".pem", "-notext",
                "-startdate", start, "-enddate", end, "-extfile", extensions, cwd=folder)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_certs.py DIR")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make_ca(folder, "ca", "/CN=qelmorin test CA")
    make_ca(folder, "stranger-ca", "/CN=qelmorin unknown CA")
    loopback = "IP:127.0.0.1,DNS:localhost"
    make_leaf(folder, "server", "ca", loopback + ",DNS:rates.bench.test", 1)
    make_leaf(folder, "wrongname", "ca", "DNS:rates.invalid", 2)
    make_leaf(folder, "stranger", "stranger-ca", loopback, 3)
    make_dated_leaf(folder, "expired", "ca", loopback, 4, "20200101000000Z", "20200102000000Z")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.exit("openssl failed: %s\n%s" % (" ".join(e.cmd), e.stderr.decode(errors="replace")))

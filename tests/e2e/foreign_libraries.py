#!/usr/bin/python3
"""The program started from a folder that holds libraries under the names of
those it loads (Qt and the C++ library at its start, libcurl at its first
fetch) loads none of them. Each holds nothing but a constructor that ends the
program with status 3; the dynamic loader ends it with 127 where it finds
one of them lacking what the program needs.

Usage: foreign_libraries.py PROGRAM COMPILER
"""

import os
import subprocess
import sys
import tempfile
import time

NAMES = ["libQt6Core.so.6", "libQt6Widgets.so.6", "libstdc++.so.6", "libcurl.so.4"]
FOREIGN = r"""
#include <unistd.h>
__attribute__((constructor)) static void loaded(void)
{
    static const char text[] = "a library from the current folder was loaded\n";
    write(2, text, sizeof text - 1);
    _exit(3);
}
"""


def loaded_curl(pid):
    """Where the program has libcurl mapped from, or None."""
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            if "/libcurl.so" in line:
                return line.split(None, 5)[-1].strip()
    return None


def main():
    program, compiler = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "foreign.c")
        with open(source, "w") as f:
            f.write(FOREIGN)
        library = os.path.join(folder, "foreign.so")
        subprocess.run([compiler, "-x", "c", "-shared", "-fPIC", "-o", library, source],
                       check=True)
        for name in NAMES:
            os.link(library, os.path.join(folder, name))
        errors = os.path.join(folder, "stderr")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        with open(errors, "wb") as err:
            board = subprocess.Popen([program], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err)
        curl = None
        try:
            # The first fetch loads libcurl once the first frame is drawn.
            deadline = time.monotonic() + 60
            while board.poll() is None and time.monotonic() < deadline:
                curl = loaded_curl(board.pid)
                if curl:
                    break
                time.sleep(0.1)
        finally:
            status = board.poll()
            board.kill()
            board.wait()
        with open(errors, "rb") as f:
            said = f.read().decode(errors="replace")
        if status is not None:
            sys.exit("the program ended with status %d:\n%s" % (status, said))
        if not curl:
            sys.exit("the program loaded no libcurl within 60 s:\n%s" % said)
        print("libcurl loaded from %s" % curl)


if __name__ == "__main__":
    main()

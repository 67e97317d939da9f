#!/usr/bin/env python3
"""The program's window on a real X server under a real window manager.

Starts Xvfb and openbox on a free display, runs the program there on Qt's xcb
platform and checks what the window manager sees of its window: size, fixed
size, always on top, title, taskbar entry, centring in the work area, black
background and focus. Leaves a screenshot of the window and of the whole
screen in the current folder for people to look at.

Usage: window_x11.py PROGRAM
"""

import os
import re
import shutil
import struct
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.environ.get("QELMORIN_TEST_SUPPORT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from xsession import (XSession, Failed, exit_on_sigterm, fail,  # noqa: E402
                      missing_tools, read_text, wait_for)

WIDTH, HEIGHT = 320, 375
TITLE = "QELMORIN"
SCREEN = (1280, 800)
# openbox keeps these margins free at the screen's edges, so the work area
# neither starts at the origin nor is the whole screen: a window centred on
# the whole screen, or placed at the work area's far corner, is caught.
MARGINS = {"top": 40, "bottom": 16, "left": 100, "right": 30}
WORK_AREA = (MARGINS["left"], MARGINS["top"],
             SCREEN[0] - MARGINS["left"] - MARGINS["right"],
             SCREEN[1] - MARGINS["top"] - MARGINS["bottom"])
TOLERANCE = 2  # pixels, either way, for the centring
DEADLINE = 30.0  # seconds any one condition is waited for before failing

TOOLS = {
    "Xvfb": "xvfb",
    "openbox": "openbox",
    "xprop": "x11-utils",
    "xwininfo": "x11-utils",
    "xwd": "x11-apps",
    "xdotool": "xdotool",
}


class Session(XSession):
    """The X server, the window manager and the program, with their logs."""

    def __init__(self, program, workdir):
        super().__init__(workdir, DEADLINE)
        self.program = program
        self.app = None

    # -- starting ------------------------------------------------------------

    def start_server(self):
        # a white root: a window that paints nothing does not pass for black
        self.start_xvfb(SCREEN, ["-wr"])

    def start_window_manager(self):
        # openbox does not focus new windows here: the window is the active
        # one only if the program activates it itself.
        config = os.path.join(self.workdir, "rc.xml")
        with open(config, "w") as out:
            out.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                      '<openbox_config xmlns="http://openbox.org/3.4/rc">\n'
                      '  <margins><top>%(top)d</top><bottom>%(bottom)d</bottom>'
                      '<left>%(left)d</left><right>%(right)d</right></margins>\n'
                      '  <focus><focusNew>no</focusNew></focus>\n'
                      '</openbox_config>\n' % MARGINS)
        self.start_openbox(config, ready=lambda: self.work_area() == WORK_AREA,
                           what="openbox to manage the screen with the work area %s "
                                "(it reports {last})" % (WORK_AREA,),
                           last=self.work_area)

    def start_program(self):
        env = dict(self.env)
        env["QT_QPA_PLATFORM"] = "xcb"
        self.app = self.start("program", [self.program], env=env, cwd=self.workdir)

    def program_running(self):
        self.alive("program", self.app)

    # -- asking the X server ------------------------------------------------

    def work_area(self):
        values = self.cardinals(None, "_NET_WORKAREA")
        return tuple(values[:4]) if values and len(values) >= 4 else None

    def atoms(self, window, name):
        text = self.property_text(window, name)
        if text is None or "=" not in text:
            return []
        return [a.strip() for a in text.split("=", 1)[1].split(",") if a.strip()]

    def string(self, window, name):
        text = self.property_text(window, name)
        if text is None:
            return None
        match = re.search(r'=\s*"(.*)"\s*$', text, re.S)
        return match.group(1) if match else None

    def geometry(self, window):
        """The client area: absolute top-left, size and map state."""
        out = self.run("xwininfo", "-id", str(window))
        if out is None:
            return None
        def field(label):
            match = re.search(r"^\s*" + re.escape(label) + r":\s*(.+)$", out, re.M)
            return match.group(1).strip() if match else None
        return {
            "x": int(field("Absolute upper-left X")),
            "y": int(field("Absolute upper-left Y")),
            "width": int(field("Width")),
            "height": int(field("Height")),
            "viewable": field("Map State") == "IsViewable",
        }

    def screenshot(self, window=None):
        args = ["xwd", "-silent"] + (["-root"] if window is None else ["-id", str(window)])
        data = self.run(*args, binary=True)
        return read_xwd(data) if data else None


# -- images --------------------------------------------------------------------

def read_xwd(data):
    """Decodes an XWD dump of a TrueColor window into rows of (r, g, b)."""
    fields = struct.unpack(">25I", data[:100])
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual_class,
     red_mask, green_mask, blue_mask, _bits_per_rgb, _entries, ncolors) = fields[:20]
    if bits_per_pixel not in (24, 32):
        fail("xwd gave %d bits a pixel; only 24 or 32 are read" % bits_per_pixel)
    offset = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    endian = "little" if byte_order == 0 else "big"

    def channel(pixel, mask):
        shift = (mask & -mask).bit_length() - 1
        return ((pixel & mask) >> shift) * 255 // (mask >> shift)

    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + (y + 1) * bytes_per_line]
        row = []
        for x in range(width):
            pixel = int.from_bytes(line[x * step:(x + 1) * step], endian)
            row.append((channel(pixel, red_mask), channel(pixel, green_mask),
                        channel(pixel, blue_mask)))
        rows.append(row)
    return rows


def write_png(path, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def background_samples(width, height):
    """Points of the window's background near its edges, where the board draws
    nothing: the four corners, a few pixels in."""
    inset = 3
    xs = (inset, width - 1 - inset)
    ys = (inset, height - 1 - inset)
    return [(x, y) for x in xs for y in ys]


# -- the checks ------------------------------------------------------------------

def check_window(session, outdir):
    session.program_running()
    found = {}

    def mapped():
        session.program_running()
        window = session.program_window(session.app.pid)
        if window is None:
            return False
        geometry = session.geometry(window)
        if geometry is None or not geometry["viewable"]:
            return False
        found["window"] = window
        return True

    wait_for(mapped, "the program's window to be mapped and managed by openbox",
             deadline=DEADLINE)
    window = found["window"]
    print("window_x11: the program's window is 0x%x on display %s" % (window, session.display))

    # Each condition is awaited in turn: the window manager may still be
    # acting on the window when it first appears.
    def expect(condition, what, last):
        def holds():
            session.program_running()
            return condition()
        wait_for(holds, what, last, deadline=DEADLINE)

    def geometry():
        current = session.geometry(window)
        if current is None:
            fail("the window 0x%x went away" % window)
        return current
    expect(lambda: (geometry()["width"], geometry()["height"]) == (WIDTH, HEIGHT),
           "a client area of %d x %d (it is {last})" % (WIDTH, HEIGHT),
           lambda: (geometry()["width"], geometry()["height"]))

    hints = lambda: session.property_text(window, "WM_NORMAL_HINTS") or ""
    def size_hint(kind):
        match = re.search(r"program specified %s size: (\d+) by (\d+)" % kind, hints())
        return (int(match.group(1)), int(match.group(2))) if match else None
    expect(lambda: size_hint("minimum") == (WIDTH, HEIGHT) == size_hint("maximum"),
           "WM_NORMAL_HINTS with minimum = maximum = %d x %d, so the window cannot be "
           "resized (hints: {last})" % (WIDTH, HEIGHT), hints)

    state = lambda: session.atoms(window, "_NET_WM_STATE")
    expect(lambda: "_NET_WM_STATE_ABOVE" in state(),
           "_NET_WM_STATE_ABOVE in the window's _NET_WM_STATE (it is {last})", state)

    names = lambda: (session.string(window, "_NET_WM_NAME"), session.string(window, "WM_NAME"))
    expect(lambda: names() == (TITLE, TITLE),
           "the title %r in _NET_WM_NAME and WM_NAME (they are {last})" % TITLE, names)

    active = lambda: session.window_ids(None, "_NET_ACTIVE_WINDOW")
    expect(lambda: active()[:1] == [window],
           "the window 0x%x to be the active window (_NET_ACTIVE_WINDOW is {last})" % window,
           lambda: [hex(w) for w in active()])

    # Where openbox puts the frame. Qt reports no frame for a window that has
    # not been shown yet, so the window's preparation centres a rectangle of
    # the client area's size, and Qt places the frame's top-left corner there
    # (north-west gravity in WM_NORMAL_HINTS). So the frame's top-left corner
    # is where a 320 x 375 rectangle centred in the work area has its corner;
    # the client area sits below and to the right of it by the frame's left
    # and top edges. Centring the whole frame, or the client area itself,
    # would land 10 px or more away in y under openbox's title bar.
    extents = lambda: session.cardinals(window, "_NET_FRAME_EXTENTS")
    expect(lambda: extents() is not None and len(extents()) == 4,
           "_NET_FRAME_EXTENTS on the window (it is {last})", extents)
    left, _right, top, _bottom = extents()
    area_x, area_y, area_w, area_h = WORK_AREA
    want = (area_x + (area_w - WIDTH) / 2, area_y + (area_h - HEIGHT) / 2)
    frame_corner = lambda: (geometry()["x"] - left, geometry()["y"] - top)
    expect(lambda: all(abs(got - w) <= TOLERANCE for got, w in zip(frame_corner(), want)),
           "the frame's top-left corner at %s, centring %d x %d in the work area %s, "
           "within %d px (it is at {last})" % (want, WIDTH, HEIGHT, WORK_AREA, TOLERANCE),
           frame_corner)

    # The window is on the screen now; nothing below may have changed since.
    geometry_now = geometry()
    if (geometry_now["width"], geometry_now["height"]) != (WIDTH, HEIGHT):
        fail("the client area changed to %d x %d" % (geometry_now["width"], geometry_now["height"]))
    if "_NET_WM_STATE_SKIP_TASKBAR" in state():
        fail("the window is left out of the taskbar: _NET_WM_STATE is %s" % state())
    kinds = session.atoms(window, "_NET_WM_WINDOW_TYPE")
    if kinds and kinds[0] != "_NET_WM_WINDOW_TYPE_NORMAL":
        fail("the window is of the type %s, which taskbars leave out; it must be "
             "_NET_WM_WINDOW_TYPE_NORMAL" % kinds[0])

    shot = {}
    def black_background():
        rows = session.screenshot(window)
        if not rows:
            return False
        shot["rows"] = rows
        shot["samples"] = [(x, y, rows[y][x]) for x, y in background_samples(len(rows[0]), len(rows))]
        return all(colour == (0, 0, 0) for _x, _y, colour in shot["samples"])
    try:
        expect(black_background, "a black background at the window's corners (pixels: {last})",
               lambda: shot.get("samples"))
    finally:
        if shot.get("rows"):
            write_png(os.path.join(outdir, "window_x11.png"), shot["rows"])
        screen = session.screenshot()
        if screen:
            write_png(os.path.join(outdir, "window_x11_screen.png"), screen)

    session.program_running()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = os.path.abspath(sys.argv[1])
    if not os.access(program, os.X_OK):
        print("window_x11: FAIL: %s is not an executable program" % program, file=sys.stderr)
        return 1
    missing = missing_tools(TOOLS)
    if missing:
        print("window_x11: FAIL: this test needs a real X server and window manager; "
              "missing: " + ", ".join(missing), file=sys.stderr)
        return 1

    # Stopped from outside, the script still ends what it started.
    exit_on_sigterm("window_x11")
    outdir = os.getcwd()
    workdir = tempfile.mkdtemp(prefix="window_x11.")
    session = Session(program, workdir)
    try:
        session.start_server()
        session.start_window_manager()
        session.start_program()
        check_window(session, outdir)
    except Failed as failure:
        print("window_x11: FAIL: %s" % failure, file=sys.stderr)
        log = read_text(session.log("program"))
        if log:
            print("--- the program's output ---\n" + log, file=sys.stderr)
        return 1
    finally:
        session.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("window_x11: the window passed every check; screenshots in %s" % outdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())

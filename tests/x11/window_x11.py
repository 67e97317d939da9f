#!/usr/bin/env python3
"""The program's window on a real X server under a real window manager.

Starts Xvfb and openbox on a free display, runs the program there on Qt's xcb
platform and checks what the window manager sees of its window: size, fixed
size, always on top (and still on top once another window is made the active
one), title, window class, taskbar entry, centring in the work area, black
background and focus. Leaves a screenshot of the window and of the whole
screen in the current folder for people to look at.

Usage: window_x11.py PROGRAM [--scale RATIO] [--no-output]

--scale runs the program at the device pixel ratio RATIO (QT_SCALE_FACTOR).
--no-output switches the X server's one output off before the program starts,
so that Qt reports a primary screen of 0 x 0: the window then cannot be
centred, but must be wholly on the X screen.
"""

import argparse
import math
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
    "xlogo": "x11-apps",
    "xrandr": "x11-xserver-utils",
}

# The menu entry, whose StartupWMClass must name the window's class.
DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                             "packaging", "org.qelmorin.qelmorin.desktop")


class Session(XSession):
    """The X server, the window manager and the program, with their logs."""

    def __init__(self, program, workdir, scale=None, no_output=False):
        super().__init__(workdir, DEADLINE)
        self.program = program
        self.scale = scale
        self.no_output = no_output
        self.app = None
        self.other = None

    # -- starting ------------------------------------------------------------

    def start_server(self):
        # a white root: a window that paints nothing does not pass for black
        self.start_xvfb(SCREEN, ["-wr"])
        if self.no_output:
            # The X screen keeps its size; its one output goes dark.
            if self.run("xrandr", "--fb", "%dx%d" % SCREEN, "--output", "screen", "--off") is None:
                fail("xrandr could not switch the X server's output off")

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
        if self.scale:
            env["QT_SCALE_FACTOR"] = str(self.scale)
        self.app = self.start("program", [self.program], env=env, cwd=self.workdir)

    def start_other_window(self):
        """Starts xlogo and returns its managed window, to be made the active one."""
        self.other = self.start("xlogo", ["xlogo", "-geometry", "200x200+10+10"], env=self.env)

        def managed():
            self.alive("xlogo", self.other)
            for window in self.window_ids(None, "_NET_CLIENT_LIST"):
                if "xlogo" in (self.string_list(window, "WM_CLASS") or []):
                    return window
            return None
        return wait_for(managed, "xlogo's window to be managed", deadline=self.deadline)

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

    def string_list(self, window, name):
        text = self.property_text(window, name)
        if text is None or "=" not in text:
            return None
        return re.findall(r'"((?:[^"\\]|\\.)*)"', text.split("=", 1)[1])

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

    def root_size(self):
        """The size of the X screen, the root window."""
        out = self.run("xwininfo", "-root") or ""
        size = {}
        for label in ("Width", "Height"):
            match = re.search(r"^\s*%s:\s*(\d+)" % label, out, re.M)
            if not match:
                fail("xwininfo -root gave no %s:\n%s" % (label, out))
            size[label.lower()] = int(match.group(1))
        return size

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

def startup_wm_class():
    """The StartupWMClass of the menu entry."""
    match = re.search(r"^StartupWMClass=(.*)$", read_text(DESKTOP_ENTRY), re.M)
    if not match:
        fail("the menu entry %s names no StartupWMClass" % DESKTOP_ENTRY)
    return match.group(1).strip()


def check_window(session, outdir, centre_in, name="window_x11", manager="openbox", ratio=1):
    """Checks the program's window as the window manager `manager` sees it.
    The window's frame is centred in `centre_in` (x, y, width, height), or
    where that is None only wholly on the X screen, and
    the window is drawn at the device pixel ratio `ratio`. Screenshots go to
    `outdir` as NAME.png and NAME_screen.png."""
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

    wait_for(mapped, "the program's window to be mapped and managed by %s" % manager,
             deadline=DEADLINE)
    window = found["window"]
    print("%s: the program's window is 0x%x on display %s" % (name, window, session.display))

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

    # The size in device pixels: 320 x 375 times the ratio. Where that is no
    # whole number (375 x 1.5 = 562.5) either neighbour will do, and the
    # size hints may lie one device pixel from the size: Qt rounds the hints
    # to the nearest pixel (563) and asks for a resize step of one logical
    # pixel, rounded to 2 device pixels, to which the window manager rounds
    # the window (562).
    exact = (WIDTH * ratio, HEIGHT * ratio)
    near = lambda size: size is not None and all(abs(got - want) < 1
                                                  for got, want in zip(size, exact))
    size = lambda: (geometry()["width"], geometry()["height"])
    expect(lambda: near(size()),
           "a client area of %g x %g device pixels (it is {last})" % exact, size)

    hints = lambda: session.property_text(window, "WM_NORMAL_HINTS") or ""
    def size_hint(kind):
        match = re.search(r"program specified %s size: (\d+) by (\d+)" % kind, hints())
        return (int(match.group(1)), int(match.group(2))) if match else None
    expect(lambda: (size_hint("minimum") == size_hint("maximum") and near(size_hint("minimum"))
                    and all(abs(h - c) <= 1 for h, c in zip(size_hint("minimum"), size()))),
           "WM_NORMAL_HINTS with minimum = maximum = %g x %g device pixels, within one pixel "
           "of the window's size %s, so the window cannot be resized (hints: {last})"
           % (exact + (size(),)), hints)

    state = lambda: session.atoms(window, "_NET_WM_STATE")
    expect(lambda: "_NET_WM_STATE_ABOVE" in state(),
           "_NET_WM_STATE_ABOVE in the window's _NET_WM_STATE (it is {last})", state)

    names = lambda: (session.string(window, "_NET_WM_NAME"), session.string(window, "WM_NAME"))
    expect(lambda: names() == (TITLE, TITLE),
           "the title %r in _NET_WM_NAME and WM_NAME (they are {last})" % TITLE, names)

    # The desktop matches the window to its menu entry by the window's class.
    wm_class = session.string_list(window, "WM_CLASS")
    wanted_class = startup_wm_class()
    if not wm_class or wm_class[-1] != wanted_class:
        fail("the window's WM_CLASS is %s; its class must be the menu entry's StartupWMClass "
             "%r" % (wm_class, wanted_class))

    active = lambda: session.window_ids(None, "_NET_ACTIVE_WINDOW")
    expect(lambda: active()[:1] == [window],
           "the window 0x%x to be the active window (_NET_ACTIVE_WINDOW is {last})" % window,
           lambda: [hex(w) for w in active()])

    # Where the window manager puts the frame. Qt reports no frame for a
    # window that has not been shown yet, so the window's preparation centres
    # a rectangle of the client area's size, and Qt places the frame's
    # top-left corner there (north-west gravity in WM_NORMAL_HINTS). So the
    # frame's top-left corner is where a rectangle of the client area's size
    # centred in the area has its corner; the client area sits below and to
    # the right of it by the frame's left and top edges. Centring the whole
    # frame, or the client area itself, would land 10 px or more away in y
    # under a title bar.
    extents = lambda: session.cardinals(window, "_NET_FRAME_EXTENTS")
    expect(lambda: extents() is not None and len(extents()) == 4,
           "_NET_FRAME_EXTENTS on the window (it is {last})", extents)
    left, right, top, bottom = extents()
    width, height = size()
    frame_corner = lambda: (geometry()["x"] - left, geometry()["y"] - top)
    root = session.root_size()
    area_x, area_y, area_w, area_h = centre_in or (0, 0, root["width"], root["height"])
    if centre_in:
        want = (area_x + (area_w - width) / 2, area_y + (area_h - height) / 2)
        tolerance = TOLERANCE * math.ceil(ratio)
        expect(lambda: all(abs(got - w) <= tolerance for got, w in zip(frame_corner(), want)),
               "the frame's top-left corner at %s, centring %d x %d in %s, within %d px (it "
               "is at {last})" % (want, width, height, centre_in, tolerance), frame_corner)
    frame = lambda: (frame_corner()[0], frame_corner()[1], width + left + right,
                     height + top + bottom)
    if frame()[2] <= area_w and frame()[3] <= area_h:
        expect(lambda: frame()[0] >= 0 and frame()[1] >= 0
               and frame()[0] + frame()[2] <= root["width"]
               and frame()[1] + frame()[3] <= root["height"],
               "the window's frame wholly on the X screen of %d x %d (it is {last})"
               % (root["width"], root["height"]), frame)

    # The window is on the screen now; nothing below may have changed since.
    if size() != (width, height):
        fail("the client area changed to %d x %d" % size())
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
            write_png(os.path.join(outdir, name + ".png"), shot["rows"])
        screen = session.screenshot()
        if screen:
            write_png(os.path.join(outdir, name + "_screen.png"), screen)

    # Another window made the active one stays below the board.
    other = session.start_other_window()
    session.run("xdotool", "windowactivate", str(other))
    expect(lambda: active()[:1] == [other],
           "xlogo's window 0x%x to become the active one (_NET_ACTIVE_WINDOW is {last})" % other,
           lambda: [hex(w) for w in active()])
    stacking = lambda: session.window_ids(None, "_NET_CLIENT_LIST_STACKING")
    above = lambda: (other in stacking() and window in stacking()
                     and stacking().index(window) > stacking().index(other)
                     and "_NET_WM_STATE_ABOVE" in state())
    expect(above, "the window 0x%x to stay above the active window 0x%x, with "
           "_NET_WM_STATE_ABOVE (_NET_CLIENT_LIST_STACKING, bottom first, is {last})"
           % (window, other), lambda: [hex(w) for w in stacking()])
    print("%s: the window stays above the active window" % name)

    session.program_running()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("--scale", type=float)
    parser.add_argument("--no-output", action="store_true")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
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
    session = Session(program, workdir, options.scale, options.no_output)
    name = "window_x11"
    if options.scale:
        name += "_scale%g" % options.scale
    if options.no_output:
        name += "_no_output"
    # With no output Qt knows no screen, so none to centre in: the window
    # need only be on the X screen.
    centre_in = None if options.no_output else WORK_AREA
    try:
        session.start_server()
        session.start_window_manager()
        session.start_program()
        check_window(session, outdir, centre_in, name=name, ratio=options.scale or 1)
    except Failed as failure:
        print("%s: FAIL: %s" % (name, failure), file=sys.stderr)
        log = read_text(session.log("program"))
        if log:
            print("--- the program's output ---\n" + log, file=sys.stderr)
        return 1
    finally:
        session.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: the window passed every check; screenshots in %s" % (name, outdir))
    return 0


if __name__ == "__main__":
    sys.exit(main())

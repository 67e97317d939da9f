// Watches a rectangle of a window from outside and prints when it is redrawn.
//
//   qelmorin_repaints WINDOW X Y WIDTH HEIGHT
//
// WINDOW is an X window id (decimal or 0x hex) on $DISPLAY; the rectangle is
// in the window's coordinates. Prints "ready" once it watches, then one line
// per drawing that touches the rectangle: milliseconds of CLOCK_MONOTONIC,
// the clock of Python's time.monotonic(). Ends when its stdin closes.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include "xwatch.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s WINDOW X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const int width = std::atoi(argv[4]), height = std::atoi(argv[5]);
    int damageEvent = 0;
    Display *display = xwatch::openDamageDisplay(damageEvent);
    if (!display)
        return 2;
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damageEvent + XDamageNotify)
                continue;
            const auto &damage = reinterpret_cast<const XDamageNotifyEvent &>(event);
            const XRectangle &area = damage.area;
            if (area.x < x + width && area.x + area.width > x && area.y < y + height
                && area.y + area.height > y) {
                std::printf("%.1f\n", xwatch::nowMs());
                std::fflush(stdout);
            }
        }
        if (poll(waits, 2, -1) < 0)
            return 1;
        if (waits[1].revents) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                return 0;
        }
    }
}

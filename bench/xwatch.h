#pragma once

// What the benchmark's programs that watch windows being drawn from outside
// share: the monotonic clock in milliseconds, and the X display with its
// DAMAGE extension.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <time.h>

#include <cstdio>

namespace xwatch {

// Milliseconds of CLOCK_MONOTONIC, the clock of Python's time.monotonic().
inline double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Opens $DISPLAY and gives the first event number of DAMAGE in
// `damageEvent`; X errors are ignored from then on, as watched windows may go
// away while they are looked at. Null, after a line on stderr, where there is
// no display or it has no DAMAGE.
inline Display *openDamageDisplay(int &damageEvent)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return nullptr;
    }
    int damageError = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "the X server has no DAMAGE extension\n");
        return nullptr;
    }
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    return display;
}

} // namespace xwatch

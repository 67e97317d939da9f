// Measures a program's start from outside: the time from exec to the first
// frame painted into its window, and its peak memory at that moment.
//
//   qelmorin_firstframe TITLE PROGRAM [ARGS...]
//
// Watches the X server of $DISPLAY for a top-level window named TITLE, then
// for the first damage (drawing) reported on that window once it is mapped.
// Prints one line, "frame_ms map_ms vmhwm_kb": milliseconds from the fork to
// the first frame and to the map, and the program's VmHWM read right after
// the first frame. Then kills the program. Exits non-zero after 30 s without
// a frame.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include "xwatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

long vmHwmKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

bool named(Display *display, Window window, const char *title)
{
    char *name = nullptr;
    const bool match = XFetchName(display, window, &name) && name && std::strcmp(name, title) == 0;
    if (name)
        XFree(name);
    return match;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TITLE PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const char *title = argv[1];
    int damageEvent = 0;
    Display *display = xwatch::openDamageDisplay(damageEvent);
    if (!display)
        return 2;
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double start = xwatch::nowMs();
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[2], argv + 2);
        std::perror("exec");
        _exit(127);
    }

    std::set<Window> watched;
    Window target = 0;
    double mapped = -1, frame = -1;
    const auto watch = [&](Window window) {
        if (!watched.insert(window).second)
            return;
        XSelectInput(display, window, StructureNotifyMask);
        XDamageCreate(display, window, XDamageReportRawRectangles);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable
            && named(display, window, title)) {
            target = window;
            mapped = xwatch::nowMs();
        }
    };

    const int fd = ConnectionNumber(display);
    while (frame < 0) {
        if (!XPending(display)) {
            pollfd wait{fd, POLLIN, 0};
            const int left = int(30000 - (xwatch::nowMs() - start));
            if (left <= 0 || poll(&wait, 1, left) <= 0)
                break;
            if (!XPending(display))
                continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root
            && !event.xcreatewindow.override_redirect) {
            watch(event.xcreatewindow.window);
        } else if (event.type == MapNotify && watched.count(event.xmap.window) && !target
                   && named(display, event.xmap.window, title)) {
            target = event.xmap.window;
            mapped = xwatch::nowMs();
        } else if (event.type == damageEvent + XDamageNotify) {
            const auto &damage = reinterpret_cast<const XDamageNotifyEvent &>(event);
            if (target && damage.drawable == target)
                frame = xwatch::nowMs();
        }
    }

    const long hwm = vmHwmKb(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (frame < 0) {
        std::fprintf(stderr, "no frame of a window named \"%s\" within 30 s\n", title);
        return 1;
    }
    std::printf("%.1f %.1f %ld\n", frame - start, mapped - start, hwm);
    return 0;
}

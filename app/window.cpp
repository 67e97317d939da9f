/*
 * Runs the window's start-up as a chain of coroutines over the facilities' asynchronous requests.
 * startUp begins prepareWindow, whose `ready` callback begins onWindowReady. Each co_await
 * suspends until the reply resumes it; a failed answer is thrown there, so the catch reports it
 * and the later steps are skipped. The facilities are held by reference across these waits and
 * must outlive the sequences.
 */
#include "app/window.h"

#include <sstream>

namespace qelmorin {

using enum Ask;

namespace {

// In the order of Ask: a request's name, and its argument's words for yes and no.
struct Name
{
    const char *text;
    const char *yes = "";
    const char *no = "";
};
// clang-format off
constexpr Name kNames[] = {
    {"initialise"},
    {"wait until the window can be shown"},
    {"is full screen?"},
    {"set full screen", " on", " off"},
    {"is maximised?"},
    {"unmaximise"},
    {"is minimised?"},
    {"restore"},
    {"get bounds"},
    {"set bounds"},
    {"set minimum size"},
    {"set maximum size"},
    {"set always on top", " on", " off"},
    {"set background colour argb"},
    {"set hidden from the taskbar", " yes", " no"},
    {"set title"},
    {"set title-bar style normal, window buttons", " shown", " hidden"},
    {"show", " inactive", ""},
    {"focus"},
    {"get the primary display"},
};
// clang-format on
static_assert(std::size(kNames) == std::size_t(PrimaryDisplay) + 1);

// In the display's visible area, or the whole display where it reports none.
QPointF centredPosition(QSizeF window, const Display &display)
{
    const QRectF area(display.visiblePosition.value_or(QPointF(0, 0)),
                      display.visibleSize.value_or(display.size));
    // An area of no size: the window goes to its corner, on the screen.
    if (area.isEmpty())
        return area.topLeft();
    QRectF placed({}, window);
    // A 320 x 375 window in a 1920 x 1040 area at 0, 0 has its centre moved to 960, 520, which
    // gives the corner 800, 332.5. The area's own offset is kept, so panels at the left or top are
    // respected.
    placed.moveCenter(area.center());
    return placed.topLeft();
}

} // namespace

std::string describe(const Request &request)
{
    // The enum value is the index. The static_assert checks only the number of entries, so a new
    // request needs its name at the same place as in Ask.
    const Name &name = kNames[std::size_t(request.ask)];
    const Request::Argument &argument = request.argument;
    std::ostringstream out;
    out << name.text;
    // A request without an argument matches no branch and prints its name alone.
    if (const auto *yes = std::get_if<bool>(&argument))
        out << (*yes ? name.yes : name.no);
    else if (const auto *position = std::get_if<QPointF>(&argument))
        out << " position " << position->x() << ", " << position->y();
    else if (const auto *size = std::get_if<QSizeF>(&argument))
        out << (request.ask == SetBounds ? " size " : " ") << size->width() << " x "
            << size->height();
    else if (const auto *color = std::get_if<Rgba>(&argument))
        out << ' ' << color->alpha << ' ' << color->red << ' ' << color->green << ' '
            << color->blue;
    else if (const auto *text = std::get_if<std::string_view>(&argument))
        out << ' ' << *text;
    return out.str();
}

Sequence onWindowReady(Facility &window, Diagnostics report)
{
    try {
        if (co_await window.ask<bool>(IsMinimized))
            co_await window.ask(Restore);
        co_await window.ask(show(false));
        co_await window.ask(Focus);
    } catch (const Failure &failure) {
        report("window: " + failure.what);
    }
}

// `settings` is a reference read again after each wait, so it must outlive the sequence; startUp
// passes the constant windowSettings. The callbacks are taken by value and live in the coroutine's
// frame.
Sequence prepareWindow(Facility &window, Facility &display, const WindowSettings &settings,
                       std::function<void()> ready, Diagnostics report)
{
    try {
        co_await window.ask(WaitUntilReadyToShow);
        if (co_await window.ask<bool>(IsFullScreen))
            co_await window.ask(setFullScreen(false));
        if (co_await window.ask<bool>(IsMaximized))
            co_await window.ask(Unmaximize);
        if (co_await window.ask<bool>(IsMinimized))
            co_await window.ask(Restore);
        co_await window.ask(setBounds(settings.size));
        // By the size the window reports, which the platform may have adjusted.
        const QRectF bounds = co_await window.ask<QRectF>(GetBounds);
        const Display screen = co_await display.ask<Display>(PrimaryDisplay);
        co_await window.ask(setBounds(centredPosition(bounds.size(), screen)));
        for (const Request &setting : settings.afterCentring)
            co_await window.ask(setting);
    } catch (const Failure &failure) {
        report("window preparation: " + failure.what);
        co_return;
    }
    // Reached only when every step has succeeded: after a failure the window is not shown from
    // here.
    ready();
}

Sequence startUp(Facility &window, Facility &display, Diagnostics report,
                 std::function<void()> handOverRoot, std::function<void()> failed)
{
    try {
        co_await window.ask(Initialise);
    } catch (const Failure &failure) {
        report("start-up: " + failure.what);
        failed();
        co_return;
    }
    // Returns at its first wait, not when the window is ready, so the root is handed over while
    // the preparation is still under way. `report` is copied into the callback because this frame
    // may be gone when it runs.
    prepareWindow(
        window, display, windowSettings, [&window, report] { onWindowReady(window, report); },
        report);
    handOverRoot();
}

} // namespace qelmorin

#include "app/window.h"

#include <sstream>

namespace qelmorin {

namespace {

// "320 x 375"
std::string widthByHeight(QSizeF size)
{
    std::ostringstream out;
    out << size.width() << " x " << size.height();
    return out.str();
}

} // namespace

std::string describe(const WindowRequest &request)
{
    using namespace request;
    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    std::ostringstream out;
    std::visit(
        Overloaded{
            [&](const Initialise &) { out << "initialise"; },
            [&](const WaitUntilReadyToShow &) { out << "wait until the window can be shown"; },
            [&](const IsFullScreen &) { out << "is full screen?"; },
            [&](const SetFullScreen &r) { out << "set full screen " << onOff(r.on); },
            [&](const IsMaximized &) { out << "is maximised?"; },
            [&](const Unmaximize &) { out << "unmaximise"; },
            [&](const IsMinimized &) { out << "is minimised?"; },
            [&](const Restore &) { out << "restore"; },
            [&](const GetBounds &) { out << "get bounds"; },
            [&](const SetBounds &r) {
                out << "set bounds";
                if (r.position)
                    out << " position " << r.position->x() << ", " << r.position->y();
                if (r.size)
                    out << " size " << widthByHeight(*r.size);
            },
            [&](const SetMinimumSize &r) { out << "set minimum size " << widthByHeight(r.size); },
            [&](const SetMaximumSize &r) { out << "set maximum size " << widthByHeight(r.size); },
            [&](const SetAlwaysOnTop &r) { out << "set always on top " << onOff(r.on); },
            [&](const SetBackgroundColor &r) {
                out << "set background colour argb " << r.color.alpha << ' ' << r.color.red << ' '
                    << r.color.green << ' ' << r.color.blue;
            },
            [&](const SetSkipTaskbar &r) {
                out << "set hidden from the taskbar " << (r.skip ? "yes" : "no");
            },
            [&](const SetTitle &r) { out << "set title " << r.title; },
            [&](const SetTitleBarStyle &r) {
                out << "set title-bar style normal, window buttons "
                    << (r.windowButtonsVisible ? "shown" : "hidden");
            },
            [&](const Show &r) { out << "show" << (r.inactive ? " inactive" : ""); },
            [&](const Focus &) { out << "focus"; },
        },
        request);
    return out.str();
}

QPointF centredPosition(QSizeF window, const Display &display)
{
    const QSizeF area = display.visibleSize.value_or(display.size);
    const QPointF origin = display.visiblePosition.value_or(QPointF(0, 0));
    // An area of no size is no display that could be measured: the window
    // goes to its origin, on the screen, rather than its middle there.
    if (area.width() <= 0 || area.height() <= 0)
        return origin;
    return {(origin.x() + area.width() / 2) - window.width() / 2,
            origin.y() + (area.height() / 2 - window.height() / 2)};
}

Sequence onWindowReady(WindowFacility &window, Diagnostics report)
{
    using namespace request;
    try {
        if (co_await window.askYesNo(IsMinimized{}))
            co_await window.perform(Restore{});
        co_await window.perform(Show{.inactive = false});
        co_await window.perform(Focus{});
    } catch (const WindowError &error) {
        report(std::string("window: ") + error.what());
    }
}

Sequence prepareWindow(WindowFacility &window, DisplayFacility &display,
                       const WindowSettings &settings, std::function<void()> ready,
                       Diagnostics report)
{
    using namespace request;
    try {
        co_await window.perform(WaitUntilReadyToShow{});
        if (co_await window.askYesNo(IsFullScreen{}))
            co_await window.perform(SetFullScreen{false});
        if (co_await window.askYesNo(IsMaximized{}))
            co_await window.perform(Unmaximize{});
        if (co_await window.askYesNo(IsMinimized{}))
            co_await window.perform(Restore{});
        co_await window.perform(SetBounds{.size = settings.size});

        // Centred by the size the window reports, which the platform may have
        // adjusted.
        const QRectF bounds = co_await window.getBounds();
        const Display screen = co_await display.primaryDisplay();
        co_await window.perform(SetBounds{.position = centredPosition(bounds.size(), screen)});

        for (const WindowRequest &setting : settings.afterCentring)
            co_await window.perform(setting);
    } catch (const WindowError &error) {
        report(std::string("window preparation: ") + error.what());
        co_return;
    }
    ready();
}

Sequence startUp(WindowFacility &window, DisplayFacility &display, Diagnostics report,
                 std::function<void()> handOverRoot, std::function<void()> failed)
{
    try {
        co_await window.perform(request::Initialise{});
    } catch (const WindowError &error) {
        report(std::string("start-up: ") + error.what());
        failed();
        co_return;
    }
    prepareWindow(
        window, display, windowSettings, [&window, report] { onWindowReady(window, report); },
        report);
    handOverRoot();
}

} // namespace qelmorin

#include "app/window.h"

#include <sstream>

namespace qelmorin {

namespace {

template<class... Ts>
struct Overloaded : Ts...
{
    using Ts::operator()...;
};

std::string onOff(bool on)
{
    return on ? "on" : "off";
}

std::string sizeText(Size size)
{
    std::ostringstream out;
    out << size.width << " x " << size.height;
    return out.str();
}

} // namespace

std::string describe(const WindowRequest &request)
{
    using namespace request;
    return std::visit(
        Overloaded{
            [](const Initialise &) -> std::string { return "initialise"; },
            [](const WaitUntilReadyToShow &) -> std::string {
                return "wait until the window can be shown";
            },
            [](const IsFullScreen &) -> std::string { return "is full screen?"; },
            [](const SetFullScreen &r) { return "set full screen " + onOff(r.on); },
            [](const IsMaximized &) -> std::string { return "is maximised?"; },
            [](const Unmaximize &) -> std::string { return "unmaximise"; },
            [](const IsMinimized &) -> std::string { return "is minimised?"; },
            [](const Restore &) -> std::string { return "restore"; },
            [](const GetBounds &) -> std::string { return "get bounds"; },
            [](const SetBounds &r) {
                std::ostringstream out;
                out << "set bounds";
                if (r.position)
                    out << " position " << r.position->x << ", " << r.position->y;
                if (r.size)
                    out << " size " << sizeText(*r.size);
                return out.str();
            },
            [](const SetMinimumSize &r) { return "set minimum size " + sizeText(r.size); },
            [](const SetMaximumSize &r) { return "set maximum size " + sizeText(r.size); },
            [](const SetAlwaysOnTop &r) { return "set always on top " + onOff(r.on); },
            [](const SetBackgroundColor &r) {
                std::ostringstream out;
                out << "set background colour argb " << r.color.alpha << ' ' << r.color.red << ' '
                    << r.color.green << ' ' << r.color.blue;
                return out.str();
            },
            [](const SetSkipTaskbar &r) {
                return std::string("set hidden from the taskbar ") + (r.skip ? "yes" : "no");
            },
            [](const SetTitle &r) { return std::string("set title ") + r.title; },
            [](const SetTitleBarStyle &r) {
                return std::string("set title-bar style normal, window buttons ")
                       + (r.windowButtonsVisible ? "shown" : "hidden");
            },
            [](const Show &r) { return std::string("show") + (r.inactive ? " inactive" : ""); },
            [](const Focus &) -> std::string { return "focus"; },
        },
        request);
}

Point centredPosition(Size window, const Display &display)
{
    const Size area = display.visibleSize.value_or(display.size);
    const Point origin = display.visiblePosition.value_or(Point{0, 0});
    // An area of no size is no display that could be measured: the window
    // goes to its origin, on the screen, rather than its middle there.
    if (area.width <= 0 || area.height <= 0)
        return origin;
    return {(origin.x + area.width / 2) - window.width / 2,
            origin.y + (area.height / 2 - window.height / 2)};
}

Sequence onWindowReady(WindowFacility &window, Diagnostics report)
{
    try {
        if (co_await window.askYesNo(request::IsMinimized{}))
            co_await window.perform(request::Restore{});
        co_await window.perform(request::Show{.inactive = false});
        co_await window.perform(request::Focus{});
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
        co_await window.perform(SetBounds{.position = {}, .size = settings.size});

        // Centred by the size the window reports, which the platform may have
        // adjusted.
        const Bounds bounds = co_await window.getBounds();
        const Display screen = co_await display.primaryDisplay();
        const Point corner = centredPosition({bounds.width, bounds.height}, screen);
        co_await window.perform(SetBounds{.position = corner, .size = {}});

        co_await window.perform(SetMinimumSize{settings.minimumSize});
        co_await window.perform(SetMaximumSize{settings.maximumSize});
        co_await window.perform(SetAlwaysOnTop{settings.alwaysOnTop});
        co_await window.perform(SetFullScreen{settings.fullScreen});
        co_await window.perform(SetBackgroundColor{settings.backgroundColor});
        co_await window.perform(SetSkipTaskbar{settings.skipTaskbar});
        co_await window.perform(SetTitle{settings.title});
        co_await window.perform(SetTitleBarStyle{settings.titleBarStyle,
                                                 settings.windowButtonsVisible});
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
    prepareWindow(window, display, windowSettings,
                  [&window, report] { onWindowReady(window, report); }, report);
    handOverRoot();
}

} // namespace qelmorin

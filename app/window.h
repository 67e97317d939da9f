#pragma once

// The one window: its fixed settings, the window and display facilities that
// carry requests to the platform, and the start-up sequences that drive them.
// Every request is answered later, as an event on the event loop; a sequence
// waits for each answer before it makes its next request.
//
// Why coroutines: each sequence is a fixed list of steps, each started only
// when the answer to the one before has arrived, and ended at the first
// failed step. Written with callbacks, every step would nest inside the
// answer of the step before (the preparation is fifteen deep) and the failure
// rule would be repeated at each level; a state machine would scatter the
// order over a switch. As coroutines the sequences below read as the ordered
// steps they are, one `co_await` a request, and one catch ends each at the
// failing step. What that costs is the Awaitable (forty lines) and Sequence
// (ten). The requests are one variant, so that a facility, the Qt one and the
// tests' fake alike, implements a single `send` and the tests read the
// requests made as a list of lines (describe()).

#include "board/platform.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace qelmorin {

struct Point
{
    double x = 0;
    double y = 0;
    bool operator==(const Point &) const = default;
};

struct Size
{
    double width = 0;
    double height = 0;
    bool operator==(const Size &) const = default;
};

struct Bounds
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Bounds &) const = default;
};

struct Rgba
{
    int alpha = 255;
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgba &) const = default;
};

enum class TitleBarStyle { Normal };

struct WindowSettings
{
    Size size;
    Size minimumSize;
    Size maximumSize;
    bool alwaysOnTop;
    bool fullScreen;
    Rgba backgroundColor;
    bool skipTaskbar;
    const char *title;
    TitleBarStyle titleBarStyle;
    bool windowButtonsVisible;
};

// The window is 320 x 375 and cannot be resized: one size serves as size,
// minimum and maximum.
inline constexpr Size kWindowSize{320, 375};

inline constexpr WindowSettings windowSettings{
    .size = kWindowSize,
    .minimumSize = kWindowSize,
    .maximumSize = kWindowSize,
    .alwaysOnTop = true,
    .fullScreen = false,
    .backgroundColor = {255, 0, 0, 0},
    .skipTaskbar = false,
    .title = "QELMORIN",
    .titleBarStyle = TitleBarStyle::Normal,
    .windowButtonsVisible = true,
};

// The requests the window facility takes.
namespace request {
struct Initialise {};
struct WaitUntilReadyToShow {};
struct IsFullScreen {};
struct SetFullScreen { bool on; };
struct IsMaximized {};
struct Unmaximize {};
struct IsMinimized {};
struct Restore {};
struct GetBounds {};
// What is not passed stays as it was; the change is never animated.
struct SetBounds { std::optional<Point> position; std::optional<Size> size; };
struct SetMinimumSize { Size size; };
struct SetMaximumSize { Size size; };
struct SetAlwaysOnTop { bool on; };
struct SetBackgroundColor { Rgba color; };
struct SetSkipTaskbar { bool skip; };
struct SetTitle { const char *title; }; // the title is a constant
struct SetTitleBarStyle { TitleBarStyle style; bool windowButtonsVisible; };
struct Show { bool inactive; };
struct Focus {};
} // namespace request

using WindowRequest =
    std::variant<request::Initialise, request::WaitUntilReadyToShow, request::IsFullScreen,
                 request::SetFullScreen, request::IsMaximized, request::Unmaximize,
                 request::IsMinimized, request::Restore, request::GetBounds, request::SetBounds,
                 request::SetMinimumSize, request::SetMaximumSize, request::SetAlwaysOnTop,
                 request::SetBackgroundColor, request::SetSkipTaskbar, request::SetTitle,
                 request::SetTitleBarStyle, request::Show, request::Focus>;

// A request as a line of text, for the diagnostic output and for tests.
std::string describe(const WindowRequest &request);

struct Done {};

// A facility's answer: completion, yes or no, the window's bounds, or a failure.
using WindowAnswer = std::variant<Done, bool, Bounds, Failure>;
using WindowReply = std::function<void(WindowAnswer)>;

// The primary display: its full size and, where the system reports them, the
// position and size of its visible area.
struct Display
{
    Size size;
    std::optional<Point> visiblePosition;
    std::optional<Size> visibleSize;
};

using DisplayAnswer = std::variant<Display, Failure>;
using DisplayReply = std::function<void(DisplayAnswer)>;

// A request that failed, or was answered with the wrong kind of answer.
class WindowError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Awaits the answer to one request inside a Sequence and gives its value of
// the kind T, or throws a WindowError for a failure or an answer of another
// kind. The answer may come at once (a fake facility) or in a later event.
template<class Answer, class T>
class Awaitable
{
public:
    using Reply = std::function<void(Answer)>;

    Awaitable(std::string what, std::function<void(Reply)> send)
        : m_what(std::move(what)), m_send(std::move(send))
    {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> handle)
    {
        m_sending = true;
        m_send([this, handle](Answer answer) {
            m_answer = std::move(answer);
            if (!m_sending)
                handle.resume();
        });
        m_sending = false;
        return !m_answer.has_value(); // an answer given at once goes on without suspending
    }

    T await_resume()
    {
        if (const auto *failure = std::get_if<Failure>(&*m_answer))
            throw WindowError(m_what + " failed: " + failure->what);
        if (const auto *value = std::get_if<T>(&*m_answer))
            return *value;
        throw WindowError(m_what + " was answered with the wrong kind of answer");
    }

private:
    std::string m_what;
    std::function<void(Reply)> m_send;
    std::optional<Answer> m_answer;
    bool m_sending = false;
};

template<class T>
using WindowAwaitable = Awaitable<WindowAnswer, T>;
using DisplayAwaitable = Awaitable<DisplayAnswer, Display>;

// The desktop window-management facility of the one window.
class WindowFacility
{
public:
    virtual ~WindowFacility() = default;

    WindowAwaitable<Done> perform(WindowRequest request) { return ask<Done>(std::move(request)); }
    WindowAwaitable<bool> askYesNo(WindowRequest request) { return ask<bool>(std::move(request)); }
    WindowAwaitable<Bounds> getBounds() { return ask<Bounds>(request::GetBounds{}); }

protected:
    // Carries out `request`; `reply` is called once with the answer, later,
    // as an event on the event loop.
    virtual void send(const WindowRequest &request, WindowReply reply) = 0;

private:
    template<class T>
    WindowAwaitable<T> ask(WindowRequest request)
    {
        std::string what = describe(request);
        return WindowAwaitable<T>(std::move(what),
                                  [this, request = std::move(request)](WindowReply reply) {
                                      send(request, std::move(reply));
                                  });
    }
};

// The display facility: tells about the primary display.
class DisplayFacility
{
public:
    virtual ~DisplayFacility() = default;

    DisplayAwaitable primaryDisplay()
    {
        return DisplayAwaitable("get the primary display",
                                [this](DisplayReply reply) { send(std::move(reply)); });
    }

protected:
    virtual void send(DisplayReply reply) = 0;
};

// A sequence of requests that runs on its own: started by a call, it goes on
// as the answers arrive, and nobody waits for it.
struct Sequence
{
    struct promise_type
    {
        Sequence get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// Where the top-left corner of a window of `window` size goes to centre it in
// the display's visible area (or the whole display where it reports none).
Point centredPosition(Size window, const Display &display);

// Shows and focuses the window, restoring it first if it is minimised.
Sequence onWindowReady(WindowFacility &window, Diagnostics report);

// Brings the window out of full-screen, maximised or minimised state, applies
// `settings`, centres the window and then starts `ready`, without waiting for
// it. A failing step ends the preparation there and is reported.
Sequence prepareWindow(WindowFacility &window, DisplayFacility &display,
                       const WindowSettings &settings, std::function<void()> ready,
                       Diagnostics report);

// The program's start: initialises the window facility and, once it has
// answered, starts the window's preparation and hands over the root with
// `handOverRoot`. A failed initialisation is reported, then `failed` runs and
// nothing else starts.
Sequence startUp(WindowFacility &window, DisplayFacility &display, Diagnostics report,
                 std::function<void()> handOverRoot, std::function<void()> failed);

} // namespace qelmorin

#pragma once

// The one window: its fixed settings, the window and display facilities that
// carry requests to the platform, and the start-up sequences that drive them.
// Every request is answered later, as an event on the event loop; a sequence
// waits for each answer before it makes its next request.
//
// The sequences are coroutines: each is a fixed list of steps, each started
// only when the answer to the one before has arrived, and ended at the first
// failed step. Written with callbacks, every step would nest inside the answer
// of the one before (the preparation is fifteen deep); as coroutines they read
// as the ordered steps they are, one `co_await` a request, and one catch ends
// each at the failing step. The requests are values of one variant, so that a
// facility, the Qt one and the tests' fake alike, implements a single `send`.

#include "board/platform.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace qelmorin {

struct Rgba
{
    int alpha = 255;
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgba &) const = default;
};

enum class TitleBarStyle { Normal };

// The requests the window facility takes, compared as values; one a line,
// as the table they are.
// clang-format off
namespace request {
struct Initialise { bool operator==(const Initialise &) const = default; };
struct WaitUntilReadyToShow { bool operator==(const WaitUntilReadyToShow &) const = default; };
struct IsFullScreen { bool operator==(const IsFullScreen &) const = default; };
struct SetFullScreen { bool on; bool operator==(const SetFullScreen &) const = default; };
struct IsMaximized { bool operator==(const IsMaximized &) const = default; };
struct Unmaximize { bool operator==(const Unmaximize &) const = default; };
struct IsMinimized { bool operator==(const IsMinimized &) const = default; };
struct Restore { bool operator==(const Restore &) const = default; };
struct GetBounds { bool operator==(const GetBounds &) const = default; };
// What is not passed stays as it was; the change is never animated.
struct SetBounds
{
    std::optional<QPointF> position = {};
    std::optional<QSizeF> size = {};
    bool operator==(const SetBounds &) const = default;
};
struct SetMinimumSize { QSizeF size; bool operator==(const SetMinimumSize &) const = default; };
struct SetMaximumSize { QSizeF size; bool operator==(const SetMaximumSize &) const = default; };
struct SetAlwaysOnTop { bool on; bool operator==(const SetAlwaysOnTop &) const = default; };
struct SetBackgroundColor { Rgba color; bool operator==(const SetBackgroundColor &) const = default; };
struct SetSkipTaskbar { bool skip; bool operator==(const SetSkipTaskbar &) const = default; };
struct SetTitle { std::string_view title; bool operator==(const SetTitle &) const = default; };
struct SetTitleBarStyle
{
    TitleBarStyle style;
    bool windowButtonsVisible;
    bool operator==(const SetTitleBarStyle &) const = default;
};
struct Show { bool inactive; bool operator==(const Show &) const = default; };
struct Focus { bool operator==(const Focus &) const = default; };
} // namespace request
// clang-format on

using WindowRequest
    = std::variant<request::Initialise, request::WaitUntilReadyToShow, request::IsFullScreen,
                   request::SetFullScreen, request::IsMaximized, request::Unmaximize,
                   request::IsMinimized, request::Restore, request::GetBounds, request::SetBounds,
                   request::SetMinimumSize, request::SetMaximumSize, request::SetAlwaysOnTop,
                   request::SetBackgroundColor, request::SetSkipTaskbar, request::SetTitle,
                   request::SetTitleBarStyle, request::Show, request::Focus>;

// Visits a variant with one lambda for each kind of value.
template<class... Ts>
struct Overloaded : Ts...
{
    using Ts::operator()...;
};

// A request as a line of text: the step's name in a failure line.
std::string describe(const WindowRequest &request);

// The window's fixed settings: its size, given before it is centred, and the
// requests that apply the others, in their order, once it is centred. The
// window is 320 x 375 and cannot be resized: one size serves as size, minimum
// and maximum.
struct WindowSettings
{
    QSizeF size;
    std::array<WindowRequest, 8> afterCentring;
};

inline constexpr QSizeF kWindowSize{320, 375};

inline constexpr WindowSettings windowSettings{
    .size = kWindowSize,
    .afterCentring = {
        request::SetMinimumSize{kWindowSize},
        request::SetMaximumSize{kWindowSize},
        request::SetAlwaysOnTop{.on = true},
        request::SetFullScreen{.on = false},
        request::SetBackgroundColor{{.alpha = 255, .red = 0, .green = 0, .blue = 0}},
        request::SetSkipTaskbar{.skip = false}, // the window keeps its taskbar entry
        request::SetTitle{"QELMORIN"},
        request::SetTitleBarStyle{.style = TitleBarStyle::Normal, .windowButtonsVisible = true},
    },
};

// The primary display: its full size and, where the system reports them, the
// position and size of its visible area.
struct Display
{
    QSizeF size;
    std::optional<QPointF> visiblePosition;
    std::optional<QSizeF> visibleSize;
    bool operator==(const Display &) const = default;
};

struct Done
{
    bool operator==(const Done &) const = default;
};

// A facility's answer: completion, yes or no, the window's bounds (its
// frame's top-left corner and its size), the primary display, or a failure.
using Answer = std::variant<Done, bool, QRectF, Display, Failure>;
using Reply = std::function<void(Answer)>;

// A request that failed, or was answered with the wrong kind of answer.
class WindowError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Awaits the answer to one request inside a Sequence and gives its value of
// the kind T, or throws a WindowError for a failure or an answer of another
// kind. The answer comes in a later event, never inside `send`.
template<class T>
class Awaitable
{
public:
    Awaitable(std::string what, std::function<void(Reply)> send)
        : m_what(std::move(what))
        , m_send(std::move(send))
    {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_send([this, handle](Answer answer) {
            m_answer = std::move(answer);
            handle.resume();
        });
    }

    T await_resume() const
    {
        if (const auto *failure = std::get_if<Failure>(&m_answer))
            throw WindowError(m_what + " failed: " + failure->what);
        if (const auto *value = std::get_if<T>(&m_answer))
            return *value;
        throw WindowError(m_what + " was answered with the wrong kind of answer");
    }

private:
    std::string m_what;
    std::function<void(Reply)> m_send;
    Answer m_answer;
};

// The desktop window-management facility of the one window.
class WindowFacility
{
public:
    virtual ~WindowFacility() = default;

    Awaitable<Done> perform(const WindowRequest &request) { return ask<Done>(request); }
    Awaitable<bool> askYesNo(const WindowRequest &request) { return ask<bool>(request); }
    Awaitable<QRectF> getBounds() { return ask<QRectF>(request::GetBounds{}); }

protected:
    // Carries out `request`; `reply` is called once with the answer, later,
    // as an event on the event loop.
    virtual void send(const WindowRequest &request, Reply reply) = 0;

private:
    template<class T>
    Awaitable<T> ask(const WindowRequest &request)
    {
        return {describe(request),
                [this, request](Reply reply) { send(request, std::move(reply)); }};
    }
};

// The display facility: tells about the primary display.
class DisplayFacility
{
public:
    virtual ~DisplayFacility() = default;

    Awaitable<Display> primaryDisplay()
    {
        return {"get the primary display", [this](Reply reply) { send(std::move(reply)); }};
    }

protected:
    // Answers with the primary display, later, as an event on the event loop.
    virtual void send(Reply reply) = 0;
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
QPointF centredPosition(QSizeF window, const Display &display);

// Shows and focuses the window, restoring it first if it is minimised.
Sequence onWindowReady(WindowFacility &window, Diagnostics report);

// Brings the window out of full-screen, maximised or minimised state, sizes
// and centres it, applies the rest of `settings` and then starts `ready`,
// without waiting for it. A failing step ends the preparation there and is
// reported.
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

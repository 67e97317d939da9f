#pragma once

// The window's settings, the requests to the window and display facilities,
// and the start-up sequences: coroutines that await each answer before the
// next request, one catch ending each at its failing step.

#include "board/platform.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <coroutine>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelmorin {

// PrimaryDisplay asks the display facility, all else the window facility.
// clang-format off
enum class Ask {
    Initialise, WaitUntilReadyToShow, IsFullScreen, SetFullScreen, IsMaximized, Unmaximize,
    IsMinimized, Restore, GetBounds, SetBounds, SetMinimumSize, SetMaximumSize, SetAlwaysOnTop,
    SetBackgroundColor, SetSkipTaskbar, SetTitle, SetTitleBarStyle, Show, Focus, PrimaryDisplay
};
// clang-format on

struct Rgba
{
    int alpha, red, green, blue;
    bool operator==(const Rgba &) const = default;
};

// The argument, where there is one, is typed by the request's maker below.
struct Request
{
    using Argument = std::variant<std::monostate, bool, QPointF, QSizeF, Rgba, std::string_view>;
    constexpr Request(Ask ask, Argument argument = {})
        : ask(ask)
        , argument(argument)
    {}
    Ask ask;
    Argument argument;
    bool operator==(const Request &) const = default;
};

// clang-format off
constexpr Request setFullScreen(bool on) { return {Ask::SetFullScreen, on}; }
// A position or a size; the other stays as it was. The change is never animated.
constexpr Request setBounds(QPointF position) { return {Ask::SetBounds, position}; }
constexpr Request setBounds(QSizeF size) { return {Ask::SetBounds, size}; }
constexpr Request setMinimumSize(QSizeF size) { return {Ask::SetMinimumSize, size}; }
constexpr Request setMaximumSize(QSizeF size) { return {Ask::SetMaximumSize, size}; }
constexpr Request setAlwaysOnTop(bool on) { return {Ask::SetAlwaysOnTop, on}; }
constexpr Request setBackgroundColor(Rgba color) { return {Ask::SetBackgroundColor, color}; }
constexpr Request setSkipTaskbar(bool skip) { return {Ask::SetSkipTaskbar, skip}; }
constexpr Request setTitle(std::string_view title) { return {Ask::SetTitle, title}; }
// The normal style, with or without the window buttons.
constexpr Request setTitleBarStyle(bool buttons) { return {Ask::SetTitleBarStyle, buttons}; }
constexpr Request show(bool inactive) { return {Ask::Show, inactive}; }
// clang-format on

// The request in words, as a failure line names it: "set bounds size 320 x 375".
std::string describe(const Request &request);

// The primary display: its full size and, where the system reports them, the
// position and size of its visible area.
struct Display
{
    QSizeF size;
    std::optional<QPointF> visiblePosition;
    std::optional<QSizeF> visibleSize;
    bool operator==(const Display &) const = default;
};

using Done = std::monostate;
// Completion, yes or no, the window's bounds (its frame's top-left corner and
// its size), the primary display, or a failure.
using Answer = std::variant<Done, bool, QRectF, Display, Failure>;
using Reply = std::function<void(Answer)>;

template<class T>
struct Answered;

class Facility
{
public:
    virtual ~Facility() = default;

    // `reply` is called once with the answer, later, as an event on the loop.
    virtual void send(const Request &request, Reply reply) = 0;

    // The answer of the kind T, awaited in a Sequence.
    template<class T = Done>
    Answered<T> ask(Request request)
    {
        return {*this, request, Done{}};
    }
};

// Gives the answer to one request, or throws the Failure that names it: a
// failed request, or an answer of another kind than T.
template<class T>
struct Answered
{
    Facility &facility;
    Request request;
    Answer answer;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> sequence)
    {
        facility.send(request, [this, sequence](Answer a) {
            answer = std::move(a);
            sequence.resume();
        });
    }
    T await_resume() const
    {
        if (const auto *failure = std::get_if<Failure>(&answer))
            throw Failure{describe(request) + " failed: " + failure->what};
        if (const auto *value = std::get_if<T>(&answer))
            return *value;
        throw Failure{describe(request) + " was answered with the wrong kind of answer"};
    }
};

// Started by a call, it goes on as the answers arrive; nobody waits for it.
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

// The size is given before the window is centred, the rest in this order
// after; the size is also the minimum and maximum, so it cannot be resized.
struct WindowSettings
{
    QSizeF size;
    std::array<Request, 8> afterCentring;
};

// clang-format off
inline constexpr WindowSettings windowSettings{{320, 375}, {
    setMinimumSize({320, 375}),
    setMaximumSize({320, 375}),
    setAlwaysOnTop(true),
    setFullScreen(false),
    setBackgroundColor({.alpha = 255, .red = 0, .green = 0, .blue = 0}),
    setSkipTaskbar(false), // the window keeps its taskbar entry
    setTitle("QELMORIN"),
    setTitleBarStyle(true),
}};
// clang-format on

// Shows and focuses the window, restoring it first if it is minimised.
Sequence onWindowReady(Facility &window, Diagnostics report);

// Brings the window out of full-screen, maximised or minimised state, sizes
// and centres it, applies the rest of `settings`, then starts `ready`.
Sequence prepareWindow(Facility &window, Facility &display, const WindowSettings &settings,
                       std::function<void()> ready, Diagnostics report);

// Initialises the window facility and, once it has answered, starts the
// preparation and hands over the root. A failed initialisation is reported,
// then `failed` runs and nothing else starts.
Sequence startUp(Facility &window, Facility &display, Diagnostics report,
                 std::function<void()> handOverRoot, std::function<void()> failed);

} // namespace qelmorin

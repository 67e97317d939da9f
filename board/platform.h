#pragma once

// The services the board needs from its surroundings. The program hands it the
// Qt loop and timers (board/qt/platform.h) and the rate fetch over libcurl
// (board/fetch.h, board/net/curlclient.h); the tests hand it fakes they step
// by hand.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qelmorin {

// What could not be done, and why: a request, a step of the fetch or a
// request to the window.
struct Failure
{
    std::string what;
    bool operator==(const Failure &) const = default;
};

// Writes one line about a failure to the diagnostic output.
using Diagnostics = std::function<void(const std::string &line)>;

// `line` as the diagnostic output shows it: every control character (C0, DEL
// and C1) written as \xHH, so that no text from the network can move the
// cursor, retitle or clear the user's terminal.
std::string escapeControls(std::string_view line);

// Text from the network (a header field, a server's words) as a failure line
// quotes it: in double quotes, its first 200 bytes at most, cut at the start
// of a UTF-8 character and followed by "…" where there was more, so that no
// response can make a line of any length. Its control characters are left to
// escapeControls.
std::string quoteNetworkText(std::string_view text);

// A span of time as a failure line says it: "60 s", or "1500 ms" where it is
// no whole number of seconds.
std::string durationText(std::chrono::milliseconds span);

// Makes the process as a launcher may leave it safe, before anything else
// opens a descriptor: descriptors 0, 1 and 2 that are closed are opened on
// /dev/null, so that no later descriptor (the display's connection) takes one
// of their numbers; SIGPIPE and SIGXFSZ are ignored, so that a write to a
// pipe whose reader has gone, or past the file-size limit, fails instead of
// ending the program; SIGCHLD is at its default, so that the cut's helper can
// be waited for; the soft limit of descriptors is raised to the hard one, as
// each fetch in flight holds a socket.
void prepareProcess();

// The program's diagnostic output: "qelmorin: " and the escaped line on
// standard error, from any thread. It never waits: a line that standard error
// cannot take at once (a full pipe, a stopped terminal) is dropped, and the
// next line that gets through is preceded by one that says how many were.
void writeDiagnostic(std::string_view line);

// The user-interface thread's event loop.
class EventLoop
{
public:
    virtual ~EventLoop() = default;

    // Runs `task` on the loop's thread, as an event of its own after the
    // current one. Safe to call from any thread.
    virtual void post(std::function<void()> task) = 0;
};

// What one completed fetch does to the board: the figures to show as the buy
// and the sell rate (none: that rate is left as it is), then the one failure
// line to write, if any, and when its response arrived, by the system's clock.
struct RateOutcome
{
    std::optional<QString> buy;
    std::optional<QString> sell;
    std::optional<std::string> failure;
    std::chrono::system_clock::time_point arrived{};
    bool operator==(const RateOutcome &) const = default;
};

// The rate page's fetch and cut, off the event loop.
class RateSource
{
public:
    using Done = std::function<void(const RateOutcome &outcome)>;

    virtual ~RateSource() = default;

    // Starts a fetch of the rate page and returns at once. `done` runs once,
    // on the event loop as an event of its own, with the outcome; the
    // outcomes of several fetches come in the order their responses arrived.
    virtual void fetch(Done done) = 0;
};

// A complete HTTP response, after any redirects.
struct HttpResponse
{
    long status = 0;
    std::optional<std::string> contentType; // the final response's Content-Type, if any
    std::string body;                       // read only where the status is 200
};

// The outcome of one GET: the response, or why no response came.
struct HttpResult
{
    std::optional<HttpResponse> response;
    Failure failure; // when `response` is empty: what failed, naming the address
};

class HttpClient
{
public:
    using Reply = std::function<void(HttpResult)>;

    virtual ~HttpClient() = default;

    // Starts a GET of the https address `url` and returns at once. `done` runs
    // exactly once, on the event loop as an event of its own, with the
    // complete response or the failure, in the order the requests ended. Each
    // call uses a connection of its own and sends exactly one request per
    // address it is sent to. Throws, without calling `done`, where the
    // request cannot even be started.
    virtual void get(const std::string &url, Reply done) = 0;
};

// A periodic timer on the event loop.
class PeriodicTimer
{
public:
    virtual ~PeriodicTimer() = default;

    // After stop() the timer never fires again, not even a firing already
    // due. Stopping a stopped timer does nothing. A timer may be destroyed
    // from within its own action.
    virtual void stop() = 0;
};

class TimerFactory
{
public:
    using Action = std::function<void(PeriodicTimer &fired)>;

    virtual ~TimerFactory() = default;

    // Starts a timer that first fires one `period` from now and then every
    // `period` until stopped; each firing is an event of its own on the loop
    // and hands `action` the timer that fired.
    virtual std::unique_ptr<PeriodicTimer> start(std::chrono::milliseconds period, Action action)
        = 0;
};

} // namespace qelmorin

#pragma once

// The services the board needs from its surroundings. The program hands it the
// Qt and libcurl implementations (board/qt/platform.h, board/net/curlclient.h)
// and its parse worker (board/fetch.h); the tests hand it fakes they step by
// hand.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The user-interface thread's event loop.
class EventLoop
{
public:
    virtual ~EventLoop() = default;

    // Runs `task` on the loop's thread, as an event of its own after the
    // current one. Safe to call from any thread.
    virtual void post(std::function<void()> task) = 0;

    // The time of day now, by the system's clock.
    virtual std::chrono::system_clock::time_point now() const = 0;
};

// A complete HTTP response, after any redirects.
struct HttpResponse
{
    long status = 0;
    std::optional<std::string> contentType; // the Content-Type field, if any
    std::string body;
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
    // exactly once, on the client's network thread and never on the event
    // loop, with the complete response or the failure; the calls of `done`
    // come one at a time, in the order the requests ended. `done` must not
    // block: the client's transfers may wait while it runs, so it hands the
    // result on and returns. Each call uses a connection of its own and sends
    // exactly one request per address it is sent to. Throws, without calling
    // `done`, where the request cannot even be started.
    virtual void get(const std::string &url, Reply done) = 0;
};

// A thread of its own that runs jobs one at a time, in the order they were
// handed over: the rate pages are parsed there, off the event loop.
class Worker
{
public:
    virtual ~Worker() = default;

    // Makes sure the thread runs. Throws std::system_error where it cannot
    // be started; a later call tries again.
    virtual void start() = 0;

    // Queues `job` and returns at once, never waiting for a job to run. Safe
    // to call from any thread once start() has returned.
    virtual void run(std::function<void()> job) = 0;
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

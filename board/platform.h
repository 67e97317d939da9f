#pragma once

// The services the board needs from its surroundings: the program hands it
// Qt's and libcurl's, the tests fakes they step by hand.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qelmorin {

// What could not be done, and why.
struct Failure
{
    std::string what;
    bool operator==(const Failure &) const = default;
};

// Writes one line about a failure to the diagnostic output.
using Diagnostics = std::function<void(const std::string &line)>;

// Every control character (C0, DEL and C1) as \xHH, so that no text from the
// network can move the cursor, retitle or clear the user's terminal.
std::string escapeControls(std::string_view line);

// Text from the network in double quotes, cut after 200 bytes (at a UTF-8
// character) with "…" so that no response makes a line of any length; its
// control characters are left to escapeControls.
std::string quoteNetworkText(std::string_view text);

// "60 s", or "1500 ms" where it is no whole number of seconds.
std::string durationText(std::chrono::milliseconds span);

// Call before anything opens a descriptor. Opens closed 0, 1 and 2 on
// /dev/null; ignores SIGPIPE and SIGXFSZ, so that a write to a gone reader or
// past the file-size limit fails instead of ending the program; puts SIGCHLD
// back to its default, so that the cut's helper can be waited for; raises the
// soft descriptor limit to the hard one; keeps the threads' memory in one heap.
void prepareProcess();

// "qelmorin: " and the escaped line on standard error, from any thread. It
// never waits: docs/fetch.md says what it drops and how it says so.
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

// What one completed fetch does to the board: a rate without a value leaves
// its box as it is; `arrived` is by the system's clock.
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

    // Returns at once. `done` runs once, as an event of its own on the loop;
    // outcomes come in the order their responses arrived.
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

    // A GET of the https address `url`; returns at once. `done` runs exactly
    // once, as an event of its own on the loop, in the order the requests
    // ended. Each call has a connection of its own and sends one request per
    // address. Throws, without calling `done`, where it cannot even start.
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

    // First fires one `period` from now; each firing is an event of its own
    // and hands `action` the timer that fired.
    virtual std::unique_ptr<PeriodicTimer> start(std::chrono::milliseconds period, Action action)
        = 0;
};

} // namespace qelmorin

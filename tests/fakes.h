#pragma once

// Hand-stepped stand-ins for the event loop, the rate fetch, the timers and
// the window and display facilities.

#include "app/window.h"
#include "board/platform.h"
#include "board/rates.h"

#include <QList>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qelmorin::fake {

// Runs posted tasks only when told to. Its clock, where the test sets it,
// says when the responses of fake::Rates arrive.
class Loop final : public EventLoop
{
public:
    void post(std::function<void()> task) override { m_tasks.push_back(std::move(task)); }

    // Runs the tasks posted so far and those they post, until none is left.
    void runAll()
    {
        while (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            task();
        }
    }

    std::size_t pending() const { return m_tasks.size(); }

    std::chrono::system_clock::time_point clock{};

private:
    std::deque<std::function<void()>> m_tasks;
};

// Keeps every fetch until the test completes it, and completes it as the
// program's fetch does: the rates cut out of an HTTP result, handed over as
// an event of its own on the loop.
class Rates final : public RateSource
{
public:
    Rates(Loop &loop, std::string url)
        : m_loop(loop)
        , m_url(std::move(url))
    {}

    void fetch(Done done) override { m_waiting.push_back(std::move(done)); }

    // Completes fetch `index` (in the order they were made) with `outcome`,
    // whose response arrived at the loop's clock unless it says otherwise.
    void complete(std::size_t index, RateOutcome outcome)
    {
        if (outcome.arrived == std::chrono::system_clock::time_point{})
            outcome.arrived = m_loop.clock;
        auto done = std::move(m_waiting.at(index));
        m_waiting.at(index) = nullptr;
        m_loop.post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
    }

    void respond(std::size_t index, long status, std::string body,
                 std::optional<std::string> contentType = "text/html; charset=utf-8")
    {
        complete(index,
                 extractRates(m_url,
                              {HttpResponse{status, std::move(contentType), std::move(body)}, {}}));
    }

    void fail(std::size_t index, std::string error)
    {
        complete(index, extractRates(m_url, {std::nullopt, {std::move(error)}}));
    }

    // The fetches started so far.
    std::size_t requests() const { return m_waiting.size(); }

    // The fetches not completed yet.
    std::size_t waiting() const
    {
        return std::size_t(
            std::ranges::count_if(m_waiting, [](const Done &done) { return bool(done); }));
    }

private:
    Loop &m_loop;
    std::string m_url;
    std::vector<Done> m_waiting;
};

class Timers;

class Timer final : public PeriodicTimer
{
public:
    Timer(Timers &owner, TimerFactory::Action action);
    ~Timer() override;

    void stop() override { m_running = false; }
    bool running() const { return m_running; }

    // One firing; a stopped timer ignores it, as a late firing must be.
    void fire()
    {
        if (!m_running)
            return;
        auto action = m_action; // the action may destroy this timer
        (*action)(*this);
    }

private:
    Timers &m_owner;
    std::shared_ptr<TimerFactory::Action> m_action;
    bool m_running = true;
};

class Timers final : public TimerFactory
{
public:
    std::unique_ptr<PeriodicTimer> start(std::chrono::milliseconds period, Action action) override
    {
        periods.push_back(period);
        ++started;
        auto timer = std::make_unique<Timer>(*this, std::move(action));
        m_newest = timer.get();
        return timer;
    }

    // The timer started last, while it lives; else none.
    Timer *newest() const { return m_newest; }

    // Fires every live timer that runs, once.
    void fireRunning()
    {
        const auto live = m_live;
        for (Timer *timer : live) {
            if (std::ranges::find(m_live, timer) != m_live.end() && timer->running())
                timer->fire();
        }
    }

    int runningCount() const
    {
        int count = 0;
        for (const Timer *timer : m_live)
            count += timer->running();
        return count;
    }

    std::size_t liveCount() const { return m_live.size(); }

    std::vector<std::chrono::milliseconds> periods;
    int started = 0;

private:
    friend class Timer;
    std::vector<Timer *> m_live;
    Timer *m_newest = nullptr;
};

inline Timer::Timer(Timers &owner, TimerFactory::Action action)
    : m_owner(owner)
    , m_action(std::make_shared<TimerFactory::Action>(std::move(action)))
{
    m_owner.m_live.push_back(this);
}

inline Timer::~Timer()
{
    std::erase(m_owner.m_live, this);
    if (m_owner.m_newest == this)
        m_owner.m_newest = nullptr;
}

// Collects the lines written to the diagnostic output.
struct Log
{
    std::vector<std::string> lines;
    Diagnostics sink()
    {
        return [this](const std::string &line) { lines.push_back(line); };
    }
};

// Records the requests to a facility and answers each in the loop's next turn:
// from `answers` where it names the request, else a yes-or-no question with
// no, get bounds with a window of 320 x 375 at the origin, the primary display
// with one of 800 x 600 that reports no visible area, and every other request
// with completion. It stands for the window facility and the display facility.
class Facility final : public qelmorin::Facility
{
public:
    explicit Facility(Loop &loop)
        : m_loop(loop)
    {}

    void send(const Request &request, Reply reply) override
    {
        requests.push_back(request);
        const auto scripted = std::ranges::find(answers, request, &Scripted::first);
        const Answer answer = scripted != answers.end() ? scripted->second : usual(request.ask);
        m_loop.post([reply = std::move(reply), answer] { reply(answer); });
    }

    using Scripted = std::pair<Request, Answer>;
    QList<Request> requests;
    std::vector<Scripted> answers;

private:
    static Answer usual(Ask ask)
    {
        switch (ask) {
        case Ask::IsFullScreen:
        case Ask::IsMaximized:
        case Ask::IsMinimized:
            return false;
        case Ask::GetBounds:
            return QRectF(0, 0, 320, 375);
        case Ask::PrimaryDisplay:
            return Display{{800, 600}, std::nullopt, std::nullopt};
        default:
            return Done{};
        }
    }

    Loop &m_loop;
};
using Window = Facility;
using Screen = Facility;

} // namespace qelmorin::fake

#pragma once

// A board on the hand-stepped fakes, started as the program starts it, and
// the rate pages the tests answer its fetches with.

#include "board/state.h"
#include "fakes.h"

#include <QString>

#include <optional>
#include <string>

namespace qelmorin::fake {

inline const std::string kRateUrl = "https://rates.test/";

// A rate page whose buy element reads "Buy USD Rate <buy> LBP per dollar"
// (13 characters before the figure) and whose sell element reads
// "Sell USD Rate <sell> LBP per dollar" (14). An empty figure leaves that
// element out.
inline std::string ratePage(const std::string &buy, const std::string &sell)
{
    std::string html = "<!doctype html><html><body><h1>Today</h1>";
    if (!buy.empty())
        html += "<p id=\"latest-buy\">Buy USD Rate " + buy + " LBP per dollar</p>";
    if (!sell.empty())
        html += "<p id=\"latest-sell\">Sell USD Rate " + sell + " LBP per dollar</p>";
    return html + "</body></html>";
}

// The rate text the board shows for `figure`.
inline QString rate(const QString &figure)
{
    return figure + QStringLiteral("  LBP ");
}

// Why the countdown's invariants do not hold, or an empty text.
inline QString invariantsBroken(const MyAppState &state, const Timers &timers)
{
    const std::int64_t seconds = state.seconds();
    const std::int64_t minutes = state.minutes();
    const bool counting = !state.chooserTakesPointerInput();
    if (state.chooserShown() == counting)
        return QStringLiteral("the chooser is shown while counting, or hidden while idle");
    if (timers.runningCount() != (counting ? 1 : 0))
        return QStringLiteral("%1 running timers").arg(timers.runningCount());
    if (timers.liveCount() > 1)
        return QStringLiteral("%1 live timers").arg(timers.liveCount());
    if (seconds < 0 || seconds > 60 * minutes || 60 * minutes > 7200)
        return QStringLiteral("%1 seconds of %2 minutes").arg(seconds).arg(minutes);
    if (!counting && seconds != 0)
        return QStringLiteral("%1 seconds while idle").arg(seconds);
    return {};
}

// Whether a new board has drawn its first frame: the start-up step schedules
// it for after the current event, and a test may look at the board before.
enum class FirstFrame { Drawn, Pending };

struct Board
{
    Loop loop;
    Rates fetches{loop, kRateUrl};
    Timers timers;
    Log log;
    int frames = 0; // drawn so far
    std::optional<Page> lastPage;
    // What each frame does with its page besides counting it: by default it
    // keeps it.
    std::function<void(const Page &)> onFrame = [this](const Page &page) { lastPage = page; };
    MyAppState state{{loop, fetches, timers, log.sink()}, [this](const Page &page) {
                         ++frames;
                         onFrame(page);
                     }};

    // Runs the start-up step, and where `first` says so its first frame.
    explicit Board(FirstFrame first)
    {
        state.initState();
        if (first == FirstFrame::Drawn)
            loop.runAll();
    }

    // Answers fetch `index` and runs what it leads to.
    void respond(std::size_t index, const std::string &body, long status = 200)
    {
        fetches.respond(index, status, body);
        loop.runAll();
    }

    // Completes the latest fetch with a page of these rates.
    void rates(const char *buy, const char *sell)
    {
        respond(fetches.requests() - 1, ratePage(buy, sell));
    }

    // `n` seconds pass: `n` firings of the running timer, each with the events
    // it leads to.
    void passSeconds(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            timers.fireRunning();
            loop.runAll();
        }
    }

    // What the last frame showed: the count, and each box's text.
    QString count() const { return lastPage->count; }
    QString buyBox() const { return QStringLiteral(" Buy : ") + rateText(lastPage->buy); }
    QString sellBox() const { return QStringLiteral(" SELL : ") + rateText(lastPage->sell); }
};

} // namespace qelmorin::fake

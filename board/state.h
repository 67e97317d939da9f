#pragma once

// The board state: the one record that changes while the program runs, and
// the operations that change it. Every change goes through update(), which
// asks for one redraw after the current event; the redraw describes the whole
// page anew with build().

#include "board/fetch.h"
#include "board/page.h"
#include "board/platform.h"
#include "board/rates.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qelmorin {

class MyAppState
{
public:
    // What the board needs from its surroundings; each must outlive the board.
    struct Platform
    {
        EventLoop &loop;
        HttpClient &http;
        Worker &parser; // where the rate page is cut
        TimerFactory &timers;
        Diagnostics report;
        std::string rateUrl;
    };

    // `draw` shows a page; it is called once per frame.
    MyAppState(Platform platform, std::function<void(const Page &)> draw);
    MyAppState(const MyAppState &) = delete;
    MyAppState &operator=(const MyAppState &) = delete;

    // The start-up step: starts the first fetch and returns at once. The
    // first frame is scheduled with it.
    void initState();

    // Describes the whole page from the current state. Changes nothing.
    Page build() const;

    // Runs `change` at once, then asks for a redraw after the current event.
    // Any number of updates before that frame give one build().
    void update(const std::function<void()> &change);

    // The rate fetch.
    void fetchExchangeRates();
    void refreshRates();

    // The countdown.
    void startTimer();
    void tick(PeriodicTimer &fired);
    void selectInterval(std::int64_t minutes);
    void resetTimer();

    // What the screen shows.
    const QString &buy() const { return _buy; }
    const QString &sell() const { return _sell; }
    std::int64_t minutes() const { return _minutes; }
    std::int64_t seconds() const { return _seconds; }
    bool chooserTakesPointerInput() const { return !_onoff; }
    bool chooserShown() const { return _visi; }

private:
    void requestFrame();
    void applyRates(const RateOutcome &outcome);

    QString _buy;
    QString _sell;
    std::int64_t _minutes = 1;
    std::int64_t _seconds = 0;
    bool _onoff = false;
    std::unique_ptr<PeriodicTimer> _timer;
    bool _visi = true;

    // Beside the rate texts: when each was set, by the loop's clock at the
    // event that applied its fetch's outcome. The screen tells it.
    std::optional<std::chrono::system_clock::time_point> m_buyFetched;
    std::optional<std::chrono::system_clock::time_point> m_sellFetched;

    Platform m_platform;
    RateFetch m_fetch;
    std::function<void(const Page &)> m_draw;
    bool m_framePending = false;
};

} // namespace qelmorin

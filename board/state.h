#pragma once

// The board state: the one record that changes while the program runs, and
// the operations that change it. Every change goes through update(), which
// asks for one redraw after the current event; the redraw describes the page
// anew with build().

#include "board/page.h"
#include "board/platform.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qelmorin {

class MyAppState
{
public:
    // What the board needs from its surroundings; each must outlive the board.
    struct Platform
    {
        EventLoop &loop;
        RateSource &rates;
        TimerFactory &timers;
        Diagnostics report;
    };

    // `draw` shows a page; it is called once per frame.
    MyAppState(Platform platform, std::function<void(const Page &)> draw);
    MyAppState(const MyAppState &) = delete;
    MyAppState &operator=(const MyAppState &) = delete;

    // The start-up step: starts the first fetch and returns at once. The
    // first frame is scheduled with it.
    void initState();

    // Describes the page from the current state. Changes nothing.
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

    // The rate texts: empty, or the figure followed by "  LBP ".
    QString buy() const { return rateText(_buy); }
    QString sell() const { return rateText(_sell); }
    std::int64_t minutes() const { return _minutes; }
    std::int64_t seconds() const { return _seconds; }
    bool chooserTakesPointerInput() const { return !_onoff; }
    bool chooserShown() const { return _visi; }

private:
    void requestFrame();
    void applyRates(const RateOutcome &outcome);

    std::optional<Rate> _buy;
    std::optional<Rate> _sell;
    std::int64_t _minutes = 1;
    std::int64_t _seconds = 0;
    bool _onoff = false;
    std::unique_ptr<PeriodicTimer> _timer;
    bool _visi = true;

    Platform m_platform;
    std::function<void(const Page &)> m_draw;
    bool m_framePending = false;
};

} // namespace qelmorin

#pragma once

#include "board/page.h"
#include "board/platform.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qelmorin {

// The board state and its operations; every change goes through update().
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

    // The start-up step: starts the first fetch and schedules the first frame.
    void initState();

    Page build() const;

    // Runs `change` at once, then asks for a redraw after the current event.
    // Any number of updates before that frame give one build().
    void update(const std::function<void()> &change);

    void fetchExchangeRates();
    void refreshRates();

    void startTimer();
    void tick(PeriodicTimer &fired);
    void selectInterval(std::int64_t minutes);
    void resetTimer();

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

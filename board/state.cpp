/*
 * Holds the countdown, the chosen interval and the two rates, and draws a page built from them
 * after a change. Changes pass through update, which queues a frame; fetched rates come back
 * through applyRates. A running timer calls tick once per period until tick refreshes the rates
 * and starts the next timer.
 */
#include "board/state.h"

#include <chrono>

namespace qelmorin {

namespace {

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::chrono::milliseconds kTickPeriod{1000};

} // namespace

MyAppState::MyAppState(Platform platform, std::function<void(const Page &)> draw)
    : m_platform(std::move(platform))
    , m_draw(std::move(draw))
{}

void MyAppState::initState()
{
    fetchExchangeRates();
    requestFrame();
}

void MyAppState::update(const std::function<void()> &change)
{
    change();
    requestFrame();
}

void MyAppState::requestFrame()
{
    // Changes made before the loop gets to the frame share it: a buy and a sell rate from one
    // outcome draw once.
    if (m_framePending)
        return;
    m_framePending = true;
    m_platform.loop.post([this] {
        m_framePending = false;
        m_draw(build());
    });
}

void MyAppState::fetchExchangeRates()
{
    m_platform.rates.fetch([this](const RateOutcome &outcome) { applyRates(outcome); });
}

void MyAppState::applyRates(const RateOutcome &outcome)
{
    if (outcome.buy) {
        _buy = Rate{*outcome.buy, fetchedOn(outcome.arrived)};
        update([] {});
    }
    if (outcome.sell) {
        _sell = Rate{*outcome.sell, fetchedOn(outcome.arrived)};
        update([] {});
    }
    if (outcome.failure)
        m_platform.report(*outcome.failure);
}

void MyAppState::refreshRates()
{
    update([this] {
        // Cleared before the fetch, so that an outcome delivered at once is not wiped.
        _buy.reset();
        _sell.reset();
        fetchExchangeRates();
    });
}

void MyAppState::startTimer()
{
    _seconds = _minutes * kSecondsPerMinute;
    _timer = m_platform.timers.start(
        kTickPeriod, [this](PeriodicTimer &fired) { update([this, &fired] { tick(fired); }); });
}

void MyAppState::tick(PeriodicTimer &fired)
{
    // With one minute, 60 ticks count down to 0 and the 61st refreshes.
    if (_seconds > 0) {
        --_seconds;
        return;
    }
    fired.stop();
    refreshRates();
    _seconds = _minutes * kSecondsPerMinute;
    // Last, because it replaces the timer that `fired` refers to.
    startTimer();
}

void MyAppState::selectInterval(std::int64_t minutes)
{
    update([this, minutes] {
        _minutes = minutes;
        startTimer();
        _onoff = true;
        _visi = false;
    });
}

void MyAppState::resetTimer()
{
    update([this] {
        _seconds = 0;
        // There is no timer until an interval has been chosen.
        if (_timer)
            _timer->stop();
        _onoff = false;
        _visi = true;
    });
}

Page MyAppState::build() const
{
    return Page{
        .count = QStringLiteral("Timer : [ %1 ]").arg(_seconds),
        .minutes = _minutes,
        .chooserShown = _visi,
        .chooserTakesPointerInput = !_onoff,
        .buy = _buy,
        .sell = _sell,
    };
}

} // namespace qelmorin

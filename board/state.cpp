#include "board/state.h"

#include <chrono>

namespace qelmorin {

namespace {

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kLongestInterval = 120;
constexpr std::chrono::milliseconds kTickPeriod{1000};

std::vector<ChooserItem> intervalItems()
{
    std::vector<ChooserItem> items;
    items.reserve(kLongestInterval);
    for (std::int64_t n = 1; n <= kLongestInterval; ++n)
        items.push_back({n, QString::number(n) + QStringLiteral(" minute")
                                  + (n == 1 ? QString() : QStringLiteral("s"))});
    return items;
}

} // namespace

MyAppState::MyAppState(Platform platform, std::function<void(const Page &)> draw)
    : m_platform(std::move(platform)), m_draw(std::move(draw))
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
    if (m_framePending)
        return;
    m_framePending = true;
    m_platform.loop.post([this] {
        m_framePending = false;
        ++m_builds;
        m_draw(build());
    });
}

void MyAppState::fetchExchangeRates()
{
    // The page is parsed and cut on the client's one worker, which takes the
    // fetches in the order their transfers ended, failures included; only
    // the outcome comes back to the loop, where it is applied in one event.
    try {
        m_platform.http.get(m_platform.rateUrl, [this, url = m_platform.rateUrl](HttpResult result) {
            RateOutcome outcome = extractRates(url, std::move(result));
            m_platform.loop.post(
                [this, outcome = std::move(outcome)] { applyRates(outcome); });
        });
    } catch (const std::exception &error) {
        m_platform.report("rate page " + m_platform.rateUrl + ": " + error.what());
    }
}

void MyAppState::applyRates(const RateOutcome &outcome)
{
    if (outcome.buy) {
        _buy = *outcome.buy;
        update([] {});
    }
    if (outcome.sell) {
        _sell = *outcome.sell;
        update([] {});
    }
    if (outcome.failure)
        m_platform.report(*outcome.failure);
}

void MyAppState::refreshRates()
{
    update([this] {
        _buy.clear();
        _sell.clear();
        fetchExchangeRates();
    });
}

void MyAppState::startTimer()
{
    _seconds = _minutes * kSecondsPerMinute;
    _timer = m_platform.timers.start(kTickPeriod, [this](PeriodicTimer &fired) {
        update([this, &fired] { tick(fired); });
    });
}

void MyAppState::tick(PeriodicTimer &fired)
{
    if (_seconds > 0) {
        --_seconds;
        return;
    }
    fired.stop();
    refreshRates();
    _seconds = _minutes * kSecondsPerMinute;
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
        if (_timer)
            _timer->stop();
        _onoff = false;
        _visi = true;
    });
}

Page MyAppState::build() const
{
    static const std::vector<ChooserItem> items = intervalItems();
    constexpr int kDefaultSize = 0;
    auto text = [](QString content, int size, bool bold = false) {
        return Text{std::move(content), size, bold};
    };

    Page page;
    page.column = {
        LogoRow{.lead = {20, 0},
                .image = QStringLiteral(":/assets/tik.png"),
                .diameter = 80,
                .border = 3,
                .brand = text(QStringLiteral("     vantisk"), 30)},
        Gap{0, 10},
        text(QStringLiteral("AUTO CHECK BY TIME IN :"), kDefaultSize),
        TimerRow{.count = text(QStringLiteral("Timer : [ ") + QString::number(_seconds) + QStringLiteral(" ]"), 25),
                 .gap = {20, 0},
                 .chooser = {.items = items,
                             .selected = _minutes,
                             .labelSize = 15,
                             .shown = _visi,
                             .takesPointerInput = !_onoff}},
        Gap{0, 10},
        ButtonRow{.lead = {10, 0},
                  .refresh = {text(QStringLiteral("REFRESH Exchange Rates"), 15, true),
                              Action::RefreshRates},
                  .between = {10, 0},
                  .reset = {text(QStringLiteral("RESET TIMER"), 12, true), Action::ResetTimer}},
        Gap{0, 15},
        Box{text(QStringLiteral(" Buy : ") + _buy, 30), 1},
        Gap{0, 10},
        Box{text(QStringLiteral(" SELL : ") + _sell, 30), 1},
    };
    return page;
}

} // namespace qelmorin

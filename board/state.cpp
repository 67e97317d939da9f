#include "board/state.h"

#include <chrono>

namespace qelmorin {

namespace {

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kLongestInterval = 120;
constexpr std::chrono::milliseconds kTickPeriod{1000};
constexpr int kDefaultSize = 0;

FixedParts fixedParts()
{
    const auto text = [](const char16_t *content, int size, bool bold = false) {
        return Text{QString::fromUtf16(content), size, bold};
    };
    FixedParts parts{
        .logo = {.lead = {20, 0},
                 .image = QStringLiteral(":/assets/tik.png"),
                 .diameter = 80,
                 .border = 3,
                 .brand = text(u"     vantisk", 30)},
        .belowLogo = {0, 10},
        .caption = text(u"AUTO CHECK BY TIME IN :", kDefaultSize),
        .timerGap = {20, 0},
        .intervals = {},
        .intervalLabelSize = 15,
        .belowTimer = {0, 10},
        .buttons = {.lead = {10, 0},
                    .refresh = {text(u"REFRESH Exchange Rates", 15, true), Action::RefreshRates},
                    .between = {10, 0},
                    .reset = {text(u"RESET TIMER", 12, true), Action::ResetTimer}},
        .belowButtons = {0, 15},
        .betweenBoxes = {0, 10},
    };
    parts.intervals.reserve(kLongestInterval);
    for (std::int64_t n = 1; n <= kLongestInterval; ++n)
        parts.intervals.push_back({n, QString::number(n) + QStringLiteral(" minute")
                                          + (n == 1 ? QString() : QStringLiteral("s"))});
    return parts;
}

// A rate box: the label and the rate text, whose figure (the text before the
// suffix) came from the rate page, and when it was fetched.
Box rateBox(const QString &label, const QString &rate,
            const std::optional<std::chrono::system_clock::time_point> &fetched)
{
    static const QString suffix = QStringLiteral("  LBP ");
    Box box{.text = {label + rate, 30, false}, .border = 1};
    if (rate.isEmpty())
        return box;
    box.figureStart = label.size();
    box.figureLength = rate.endsWith(suffix) ? rate.size() - suffix.size() : rate.size();
    box.fetched = fetched;
    return box;
}

} // namespace

MyAppState::MyAppState(Platform platform, std::function<void(const Page &)> draw)
    : m_platform(std::move(platform))
    , m_fetch(m_platform.http, m_platform.parser, m_platform.loop)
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
    m_fetch.fetch(m_platform.rateUrl, [this](const RateOutcome &outcome) { applyRates(outcome); });
}

void MyAppState::applyRates(const RateOutcome &outcome)
{
    const auto now = m_platform.loop.now();
    if (outcome.buy) {
        _buy = *outcome.buy;
        m_buyFetched = now;
        update([] {});
    }
    if (outcome.sell) {
        _sell = *outcome.sell;
        m_sellFetched = now;
        update([] {});
    }
    if (outcome.failure)
        m_platform.report(outcome.failure->what);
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
    _timer = m_platform.timers.start(
        kTickPeriod, [this](PeriodicTimer &fired) { update([this, &fired] { tick(fired); }); });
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
    static const auto fixed = std::make_shared<const FixedParts>(fixedParts());
    return Page{
        .fixed = fixed,
        .timer = {.count = {QStringLiteral("Timer : [ %1 ]").arg(_seconds), 25, false},
                  .chooser = {.selected = _minutes, .shown = _visi, .takesPointerInput = !_onoff}},
        .buy = rateBox(QStringLiteral(" Buy : "), _buy, m_buyFetched),
        .sell = rateBox(QStringLiteral(" SELL : "), _sell, m_sellFetched),
    };
}

} // namespace qelmorin

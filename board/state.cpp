#include "board/state.h"

#include <QDateTime>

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

// "Fetched at 14:05:12", in local time, with the day in front where it is not
// the day of `now` ("Fetched on 14 Dec at 18:40:03"). The month's name is
// English, as all of the board's texts are, whatever the locale.
QString fetchedNote(std::chrono::system_clock::time_point fetched,
                    std::chrono::system_clock::time_point now)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto local = [](std::chrono::system_clock::time_point t) {
        return QDateTime::fromMSecsSinceEpoch(
            duration_cast<milliseconds>(t.time_since_epoch()).count(), Qt::LocalTime);
    };
    const QDateTime at = local(fetched);
    const QString time = at.time().toString(QStringLiteral("HH:mm:ss"));
    if (at.date() == local(now).date())
        return QStringLiteral("Fetched at ") + time;
    return QStringLiteral("Fetched on %1 %2 at %3")
        .arg(at.date().day())
        .arg(QLatin1StringView(months[at.date().month() - 1]), time);
}

// A rate box: the label and the rate text, whose figure (the text before the
// suffix) came from the rate page, and when it was fetched.
Box rateBox(const QString &label, const QString &rate,
            const std::optional<std::chrono::system_clock::time_point> &fetched,
            std::chrono::system_clock::time_point now)
{
    static const QString suffix = QStringLiteral("  LBP ");
    Box box{.text = {label + rate, 30, false}, .border = 1};
    if (rate.isEmpty())
        return box;
    box.figureStart = label.size();
    box.figureLength = rate.endsWith(suffix) ? rate.size() - suffix.size() : rate.size();
    if (fetched)
        box.note = fetchedNote(*fetched, now);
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

    const auto now = m_platform.loop.now();
    return Page{
        .logo = {.lead = {20, 0},
                 .image = QStringLiteral(":/assets/tik.png"),
                 .diameter = 80,
                 .border = 3,
                 .brand = text(QStringLiteral("     vantisk"), 30)},
        .belowLogo = {0, 10},
        .caption = text(QStringLiteral("AUTO CHECK BY TIME IN :"), kDefaultSize),
        .timer = {.count = text(QStringLiteral("Timer : [ ") + QString::number(_seconds) + QStringLiteral(" ]"), 25),
                  .gap = {20, 0},
                  .chooser = {.items = items,
                              .selected = _minutes,
                              .labelSize = 15,
                              .shown = _visi,
                              .takesPointerInput = !_onoff}},
        .belowTimer = {0, 10},
        .buttons = {.lead = {10, 0},
                    .refresh = {text(QStringLiteral("REFRESH Exchange Rates"), 15, true),
                                Action::RefreshRates},
                    .between = {10, 0},
                    .reset = {text(QStringLiteral("RESET TIMER"), 12, true), Action::ResetTimer}},
        .belowButtons = {0, 15},
        .buy = rateBox(QStringLiteral(" Buy : "), _buy, m_buyFetched, now),
        .betweenBoxes = {0, 10},
        .sell = rateBox(QStringLiteral(" SELL : "), _sell, m_sellFetched, now),
    };
}

} // namespace qelmorin

#include "board/page.h"

#include <QDateTime>

namespace qelmorin {

QString rateText(const std::optional<Rate> &rate)
{
    return rate ? rate->figure + kRateSuffix : QString();
}

// The month's name is English, as all of the board's texts are, whatever the
// locale.
QString fetchedTooltip(std::chrono::system_clock::time_point fetched,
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

} // namespace qelmorin

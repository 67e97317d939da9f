/*
 * Formats a rate and its time of arrival as text for the board.
 */
#include "board/page.h"

#include <QDateTime>
#include <QLocale>

namespace qelmorin {

QString rateText(const std::optional<Rate> &rate)
{
    return rate ? rate->figure + kRateSuffix : QString();
}

QString fetchedOn(std::chrono::system_clock::time_point arrived)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        arrived.time_since_epoch());
    // QLocale::c() keeps `MMM` English under any system locale; the single quotes mark literal
    // text.
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::LocalTime),
                                 u"'Fetched on 'd MMM' at 'HH:mm:ss");
}

} // namespace qelmorin

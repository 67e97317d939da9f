#pragma once

#include <QLatin1StringView>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qelmorin {

inline constexpr QLatin1StringView kRateSuffix("  LBP ");

// A figure cut from the rate page, and when it was fetched (fetchedOn).
struct Rate
{
    QString figure;
    QString fetched;
    bool operator==(const Rate &) const = default;
};

// Empty where there is no rate, else its figure and kRateSuffix.
QString rateText(const std::optional<Rate> &rate);

// "Fetched on 17 Dec at 14:05:12" in local time, in English as all the board's
// texts are; the day keeps it true past midnight.
QString fetchedOn(std::chrono::system_clock::time_point arrived);

// What of the board screen the state changes, built anew every frame; the
// screen (board/qt/screen.h) holds all else.
struct Page
{
    QString count;                        // the timer text, "Timer : [ 42 ]"
    std::int64_t minutes = 1;             // the interval the chooser shows
    bool chooserShown = true;             // else it takes no space
    bool chooserTakesPointerInput = true; // else clicks on it do nothing
    std::optional<Rate> buy;              // shown after " Buy : "
    std::optional<Rate> sell;             // shown after " SELL : "
    bool operator==(const Page &) const = default;
};

} // namespace qelmorin

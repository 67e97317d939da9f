#pragma once

// What the board screen shows that the board state changes, made anew from
// the state at every frame. The screen (board/qt/screen.h) owns everything
// else: the logo, the caption, the buttons, the 120 intervals and the gaps.

#include <QLatin1StringView>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qelmorin {

// What follows a rate's figure in its rate text.
inline constexpr QLatin1StringView kRateSuffix("  LBP ");

// A rate on the board: the figure cut from the rate page, and when its
// response arrived, as its box describes it (fetchedOn).
struct Rate
{
    QString figure;
    QString fetched;
    bool operator==(const Rate &) const = default;
};

// The rate text of `rate`: empty where there is no rate, else its figure
// followed by kRateSuffix.
QString rateText(const std::optional<Rate> &rate);

// "Fetched on 17 Dec at 14:05:12": `arrived` in local time, the month in
// English as all of the board's texts are. It names the day, so that it
// stays true past midnight.
QString fetchedOn(std::chrono::system_clock::time_point arrived);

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

#pragma once

// A plain description of the whole board screen, made anew from the board
// state after every change. The widget layer (board/qt/screen.h) applies it.

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qelmorin {

// A text size of 0 means the toolkit's default body-text size; others are in
// logical pixels.
struct Text
{
    QString text;
    int size = 0;
    bool bold = false;
    bool operator==(const Text &) const = default;
};

struct Gap
{
    int width = 0;
    int height = 0;
    bool operator==(const Gap &) const = default;
};

// The logo in a circle with a border inside its square, and the brand text.
struct LogoRow
{
    Gap lead;
    QString image;
    int diameter = 0;
    int border = 0;
    Text brand;
    bool operator==(const LogoRow &) const = default;
};

struct ChooserItem
{
    std::int64_t value = 0;
    QString label;
    bool operator==(const ChooserItem &) const = default;
};

// The drop-down list of intervals as the board state has it; its items are
// the page's fixed parts. Choosing an item calls selectInterval.
struct Chooser
{
    std::int64_t selected = 0;
    bool shown = true;
    bool takesPointerInput = true;
    bool operator==(const Chooser &) const = default;
};

// The count and the chooser, centred as one group with a gap between them.
struct TimerRow
{
    Text count;
    Chooser chooser;
    bool operator==(const TimerRow &) const = default;
};

enum class Action { RefreshRates, ResetTimer };

struct Button
{
    Text label;
    Action action = Action::RefreshRates;
    bool operator==(const Button &) const = default;
};

struct ButtonRow
{
    Gap lead;
    Button refresh;
    Gap between;
    Button reset;
    bool operator==(const ButtonRow &) const = default;
};

// A text in a rectangular box as large as the text and its border.
//
// Part of the text may be a figure taken from the rate page: the screen
// shows it on one line, its direction kept apart from the text around it,
// and shortened in the middle where the box would not fit the window. The
// text itself is what the box is named for screen readers.
struct Box
{
    Text text;
    int border = 0;
    qsizetype figureStart = 0; // the figure: text.text.sliced(figureStart, figureLength)
    qsizetype figureLength = 0;
    // When the figure was fetched, by the board's clock; the screen tells it
    // in the box's tooltip and accessible description.
    std::optional<std::chrono::system_clock::time_point> fetched{};
    bool operator==(const Box &) const = default;
};

// The parts of the page that no state of the board changes, in the column's
// order: made once, and shared by every page.
struct FixedParts
{
    LogoRow logo;
    Gap belowLogo;
    Text caption; // directly above the timer row
    Gap timerGap; // between the count and the chooser
    std::vector<ChooserItem> intervals;
    int intervalLabelSize = 0;
    Gap belowTimer;
    ButtonRow buttons;
    Gap belowButtons;
    Gap betweenBoxes;
    bool operator==(const FixedParts &) const = default;
};

// The page: one column, centred vertically as a group, of ten parts from top
// to bottom: the logo row, a gap, the caption, the timer row, a gap, the
// button row, a gap, the buy box, a gap and the sell box. A copy shares the
// fixed parts and the texts.
struct Page
{
    std::shared_ptr<const FixedParts> fixed;
    TimerRow timer;
    Box buy;
    Box sell;
};

// "Fetched at 14:05:12", in local time, where `fetched` is on the day of
// `now`; else with the day in front: "Fetched on 14 Dec at 18:40:03".
QString fetchedTooltip(std::chrono::system_clock::time_point fetched,
                       std::chrono::system_clock::time_point now);

} // namespace qelmorin

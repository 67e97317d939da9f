#pragma once

// A plain description of the whole board screen, made anew from the board
// state after every change. The widget layer (board/qt/screen.h) applies it.

#include <QString>

#include <cstdint>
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

// The drop-down list of intervals; choosing an item calls selectInterval.
struct Chooser
{
    std::vector<ChooserItem> items;
    std::int64_t selected = 0;
    int labelSize = 0;
    bool shown = true;
    bool takesPointerInput = true;
    bool operator==(const Chooser &) const = default;
};

// The count and the chooser, centred as one group.
struct TimerRow
{
    Text count;
    Gap gap;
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
    QString note{}; // the box's tooltip and accessible description; none where empty
    bool operator==(const Box &) const = default;
};

// The page: one column, centred vertically as a group, of these parts from
// top to bottom.
struct Page
{
    LogoRow logo;
    Gap belowLogo;
    Text caption; // directly above the timer row
    TimerRow timer;
    Gap belowTimer;
    ButtonRow buttons;
    Gap belowButtons;
    Box buy;
    Gap betweenBoxes;
    Box sell;
    bool operator==(const Page &) const = default;
};

} // namespace qelmorin

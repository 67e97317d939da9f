#pragma once

// The board screen on Qt Widgets: applies each page description to widgets
// it creates once, changing only the parts that differ from the last page.

#include "board/page.h"
#include "board/platform.h"

#include <QComboBox>
#include <QIcon>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace qelmorin {

class RateBox;

// The operations the screen's controls call.
struct Controls
{
    std::function<void()> refreshRates;
    std::function<void()> resetTimer;
    std::function<void(std::int64_t minutes)> selectInterval;
};

// The logo in a circle: the picture keeps its size (in logical pixels) where
// it fits inside the border, is scaled down where it does not, and is never
// clipped to the circle. On a screen with a device pixel ratio above 1 it is
// drawn from its "@2x" variant where there is one. An image that cannot be
// loaded leaves the circle empty.
class LogoBox final : public QWidget
{
    Q_OBJECT

public:
    explicit LogoBox(QWidget *parent = nullptr);

    void setLogo(const QString &image, int diameter, int border);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QIcon m_image;
    int m_border = 0;
};

// The interval chooser: only a choice in its opened list calls anything. The
// wheel does nothing, and keys that would change the item of a closed list
// open the list instead.
class IntervalChooser final : public QComboBox
{
    Q_OBJECT

public:
    explicit IntervalChooser(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};

class BoardView final : public QWidget
{
    Q_OBJECT

public:
    // `clock` is the board's: the rate boxes tell by it when their rates
    // were fetched.
    BoardView(Controls controls, const EventLoop &clock, QWidget *parent = nullptr);

    // Shows `page`. The first page decides which widgets there are; later
    // pages change only the parts that differ.
    void apply(const Page &page);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void create(const FixedParts &fixed);
    void applyFixedParts(const FixedParts &fixed);
    void applyCount(const Text &count, const Text *last);
    void applyChooser(const Chooser &chooser, const Chooser *last);
    void applyBox(RateBox *box, const Box &part, const Box *last);

    Controls m_controls;
    const EventLoop &m_clock;
    std::optional<Page> m_last;
    QLabel *m_brand = nullptr;
    QLabel *m_caption = nullptr;
    QLabel *m_count = nullptr;
    IntervalChooser *m_chooser = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_reset = nullptr;
    RateBox *m_buy = nullptr;
    RateBox *m_sell = nullptr;
};

} // namespace qelmorin

#pragma once

// The board screen on Qt Widgets: the fixed layout, built once, and the parts
// of it that each page sets.

#include "board/page.h"

#include <QIcon>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;

namespace qelmorin {

class RateBox;

// The operations the screen's controls call.
struct Controls
{
    std::function<void()> refreshRates;
    std::function<void()> resetTimer;
    std::function<void(std::int64_t minutes)> selectInterval;
};

// The logo in a circle of 80 with a border of 3: the picture keeps its size
// (in logical pixels) where it fits inside the border, is scaled down where
// it does not, and is never clipped to the circle. On a screen with a device
// pixel ratio above 1 it is drawn from its "@2x" variant where there is one.
// An image that cannot be loaded leaves the circle empty.
class LogoBox final : public QWidget
{
    Q_OBJECT

public:
    explicit LogoBox(const QString &image, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QIcon m_image;
};

class BoardView final : public QWidget
{
    Q_OBJECT

public:
    explicit BoardView(Controls controls, QWidget *parent = nullptr);

    // Shows `page`. A widget whose part is unchanged is left as it is.
    void apply(const Page &page);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    Controls m_controls;
    QLabel *m_count;
    QComboBox *m_chooser;
    RateBox *m_buy;
    RateBox *m_sell;
};

} // namespace qelmorin

#pragma once

// The board screen on Qt Widgets: the fixed layout, built once, and the parts
// of it that each page sets.

#include "board/page.h"

#include <QIcon>
#include <QWidget>

#include <cstdint>

class QComboBox;
class QLabel;

namespace qelmorin {

class RateBox;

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

// The board screen. It opens with the keyboard focus on the refresh button,
// so that Enter or Space fetches at once.
class BoardView final : public QWidget
{
    Q_OBJECT

public:
    explicit BoardView(QWidget *parent = nullptr);

    // Shows `page`. A widget whose part is unchanged is left as it is.
    void apply(const Page &page);

signals:
    void refreshPressed(); // the refresh button or F5
    void resetPressed();
    void intervalChosen(std::int64_t minutes); // a choice in the opened list

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_count;
    QComboBox *m_chooser;
    RateBox *m_buy;
    RateBox *m_sell;
};

} // namespace qelmorin

#pragma once

// The board screen on Qt Widgets: applies each page description to widgets
// it creates once, changing only what differs from the last description.

#include "board/page.h"

#include <QComboBox>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace qelmorin {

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
    QPixmap m_image;
    // The picture at twice the pixel density, read at the first paint on a
    // screen that needs it; empty where there is none.
    QString m_sharpFile;
    std::optional<QPixmap> m_sharpImage;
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
    explicit BoardView(Controls controls, QWidget *parent = nullptr);

    // Shows `page`. The first page decides which widgets there are; later
    // pages change only what differs.
    void apply(const Page &page);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void create(const Page &page);
    void applyTimerRow(const TimerRow &row, const TimerRow *last);
    void applyBox(QLabel *label, const Box &box, const Box *last);
    void showBox(QLabel *label, const Box &box);

    Controls m_controls;
    std::optional<Page> m_last;
    QLabel *m_brand = nullptr;
    QLabel *m_caption = nullptr;
    QLabel *m_count = nullptr;
    IntervalChooser *m_chooser = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_reset = nullptr;
    QLabel *m_buy = nullptr;
    QLabel *m_sell = nullptr;
};

} // namespace qelmorin

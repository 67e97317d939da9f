#pragma once

#include "board/page.h"

#include <QIcon>
#include <QWidget>

#include <cstdint>

class QComboBox;
class QLabel;

namespace qelmorin {

class RateBox;

// The logo in a circle: at its own size where it fits inside the border, else
// scaled down, never clipped; from its "@2x" variant at a device pixel ratio
// above 1. An image that cannot be loaded leaves the circle empty.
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

// The board screen, its layout built once. It opens with the focus on the
// refresh button, so that Enter or Space fetches at once.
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

#pragma once

// A rate box of the board screen on Qt Widgets.

#include "board/page.h"
#include "board/platform.h"

#include <QLabel>

namespace qelmorin {

// A box that may show a rate: its text on one line that fits the room it is
// given, the figure from the rate page with its control characters as blanks,
// in an isolate of its own, and shortened in the middle with "…" where the box
// would be wider than the room. Screen readers get the box's whole text as
// its name. Its tooltip, which is its accessible description too, tells when
// the rate was fetched, read from the board's clock whenever it is asked for,
// and follows a shortened figure in full.
class RateBox final : public QLabel
{
    Q_OBJECT

public:
    RateBox(const EventLoop &clock, QWidget *parent);

    void setBox(const qelmorin::Box &box, int room);
    // Fits the box's text into `room` anew.
    void fit(int room);

    // The tooltip at this moment; empty where the box shows no rate.
    QString tooltip() const;

protected:
    bool event(QEvent *event) override;

private:
    const EventLoop &m_clock;
    qelmorin::Box m_box; // "Box" alone is QFrame's shape here
    QString m_shortened; // where the drawn figure is shortened: the figure on one line
};

} // namespace qelmorin

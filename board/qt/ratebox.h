#pragma once

// A rate box of the board screen on Qt Widgets.

#include "board/page.h"
#include "board/platform.h"

#include <QLabel>

#include <optional>

namespace qelmorin {

// A label, then the rate text where there is a rate, in a box with a border
// of 1, on one line that fits the room it is given: the figure with its
// control characters as blanks, in an isolate of its own, shortened in the
// middle with "…" where the box would be wider than the room. Screen readers
// get the label and the rate text as its name. Its tooltip, which is its
// accessible description too, tells when the rate was fetched, read from the
// board's clock whenever it is asked for, and follows a shortened figure in
// full.
class RateBox final : public QLabel
{
    Q_OBJECT

public:
    RateBox(const QString &label, const EventLoop &clock, QWidget *parent);

    // Like QLabel::setText, does nothing where the rate is unchanged.
    void setRate(const std::optional<Rate> &rate, int room);
    // Fits the box's text into `room` anew.
    void fit(int room);

    // The tooltip at this moment; empty where the box shows no rate.
    QString tooltip() const;

protected:
    bool event(QEvent *event) override;

private:
    const QString m_label;
    const EventLoop &m_clock;
    std::optional<Rate> m_rate;
    QString m_shortened; // where the drawn figure is shortened: the figure on one line
};

} // namespace qelmorin

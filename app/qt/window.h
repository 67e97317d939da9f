#pragma once

#include "app/window.h"

#include <QWidget>

#include <functional>

namespace qelmorin {

// The window facility on one top-level QWidget, and the display facility on
// the primary QScreen.
class QtWindowFacility final : public Facility
{
public:
    void send(const Request &request, Reply reply) override;

    // The program's one top-level widget; the board's widgets go into it.
    QWidget &widget() { return m_window; }

private:
    Answer carryOut(const Request &request);

    QWidget m_window; // delivers the answers, so none comes after it is gone
};

// Runs `action` once, in an event of its own after `window` has painted for
// the first time: by then that frame has gone to the display.
void afterFirstPaint(QWidget &window, std::function<void()> action);

} // namespace qelmorin

#pragma once

// The window and display facilities on Qt: one top-level QWidget, driven by
// the requests of app/window.h, and the primary QScreen. Both need the
// application that openDisplay (app/qt/start.h) has made.

#include "app/window.h"

#include <QObject>
#include <QWidget>

#include <functional>

namespace qelmorin {

class QtWindowFacility final : public WindowFacility
{
public:
    // The program's one top-level widget; the board's widgets go into it.
    QWidget &widget() { return m_window; }

protected:
    void send(const WindowRequest &request, Reply reply) override;

private:
    Answer carryOut(const WindowRequest &request);

    // Answers are delivered through the window, so none arrives after the
    // facility is gone.
    QWidget m_window;
};

class QtDisplayFacility final : public DisplayFacility
{
protected:
    void send(Reply reply) override;

private:
    QObject m_context; // delivers the answers, as the window does above
};

// Runs `action` once, in an event of its own after `window` has painted for
// the first time: by then that frame has gone to the display.
void afterFirstPaint(QWidget &window, std::function<void()> action);

} // namespace qelmorin

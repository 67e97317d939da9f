#pragma once

// The window and display facilities on Qt: one top-level QWidget, driven by
// the requests of app/window.h, and the primary QScreen.

#include "app/window.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

namespace qelmorin {

class QtWindowFacility final : public WindowFacility
{
public:
    QtWindowFacility();
    ~QtWindowFacility() override;

    QtWindowFacility(const QtWindowFacility &) = delete;
    QtWindowFacility &operator=(const QtWindowFacility &) = delete;

    // The program's one top-level widget; the board's widgets go into it.
    // Needs a QApplication.
    QWidget &widget();

protected:
    void send(const WindowRequest &request, WindowReply reply) override;

private:
    WindowAnswer carryOut(const WindowRequest &request);
    void changeFlags(Qt::WindowFlags flags);

    // Answers are delivered through this object, so none arrives after the
    // facility is gone.
    QObject m_context;
    std::unique_ptr<QWidget> m_widget;
};

class QtDisplayFacility final : public DisplayFacility
{
protected:
    void send(DisplayReply reply) override;

private:
    QObject m_context;
};

// Runs `action` once, in an event of its own after `window` has painted for
// the first time: by then that frame has gone to the display.
void afterFirstPaint(QWidget &window, std::function<void()> action);

} // namespace qelmorin

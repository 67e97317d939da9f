#pragma once

// The board's event loop and timers on Qt.

#include "board/platform.h"

#include <QObject>

namespace qelmorin {

// Posts tasks as events to `context`, which lives on the user-interface
// thread for as long as anything may post.
class QtEventLoop final : public EventLoop
{
public:
    explicit QtEventLoop(QObject *context);

    void post(std::function<void()> task) override;

private:
    QObject *m_context;
};

// Precise timers: Qt schedules each firing from the previous due time, so
// small delays do not add up over a long countdown.
class QtTimerFactory final : public TimerFactory
{
public:
    std::unique_ptr<PeriodicTimer> start(std::chrono::milliseconds period, Action action) override;
};

} // namespace qelmorin

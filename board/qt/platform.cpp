/*
 * Runs tasks and periodic actions on Qt's event loop: a posted task waits for a later turn of the
 * loop, and a started timer passes itself to its action, so that the action can stop it.
 */
#include "board/qt/platform.h"

#include <QTimer>

namespace qelmorin {

QtEventLoop::QtEventLoop(QObject *context)
    : m_context(context)
{}

void QtEventLoop::post(std::function<void()> task)
{
    QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
}

namespace {

class QtTimer final : public PeriodicTimer
{
public:
    QtTimer(std::chrono::milliseconds period, TimerFactory::Action action)
        : m_timer(new QTimer)
    {
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(period);
        // The connection holds the action, which therefore lives until the QTimer goes, even if
        // this object goes first.
        QObject::connect(m_timer, &QTimer::timeout, m_timer,
                         [this, action = std::move(action)] { action(*this); });
        m_timer->start();
    }

    // The countdown destroys the timer from within its own firing, while the
    // QTimer's signal is still being delivered.
    ~QtTimer() override
    {
        // No timeout may come after this, since the slot uses `this`.
        m_timer->stop();
        m_timer->deleteLater();
    }

    void stop() override { m_timer->stop(); }

private:
    QTimer *m_timer;
};

} // namespace

std::unique_ptr<PeriodicTimer> QtTimerFactory::start(std::chrono::milliseconds period,
                                                     Action action)
{
    return std::make_unique<QtTimer>(period, std::move(action));
}

} // namespace qelmorin

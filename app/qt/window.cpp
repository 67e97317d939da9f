#include "app/qt/window.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QtGui/qtgui-config.h>

#include <type_traits>

#if QT_CONFIG(xcb) && defined(QELMORIN_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace qelmorin {

namespace {

// Delivers `answer` to `reply` in an event of its own, after the request.
void answerLater(QObject &context, Reply reply, Answer answer)
{
    QMetaObject::invokeMethod(
        &context, [reply = std::move(reply), answer = std::move(answer)] { reply(answer); },
        Qt::QueuedConnection);
}

void setState(QWidget &window, Qt::WindowState state, bool on)
{
    window.setWindowState(window.windowState().setFlag(state, on));
}

// Qt hides a window whose flags are set, as it gives it its parent anew:
// flags that would not change are left alone.
void setFlags(QWidget &window, Qt::WindowFlags flags)
{
    if (window.windowFlags() != flags)
        window.setWindowFlags(flags);
}

// The hints that make up the title bar and its buttons.
constexpr Qt::WindowFlags kTitleBarHints = Qt::CustomizeWindowHint | Qt::FramelessWindowHint
                                           | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                           | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint
                                           | Qt::WindowContextHelpButtonHint;

} // namespace

void QtWindowFacility::send(const WindowRequest &request, Reply reply)
{
    answerLater(m_window, std::move(reply), carryOut(request));
}

Answer QtWindowFacility::carryOut(const WindowRequest &request)
{
    using namespace request;
    QWidget &window = m_window;
    // A question is answered with its answer, a change with completion.
    const Overloaded carry{
        [](const Initialise &) -> Answer {
            if (!QGuiApplication::primaryScreen())
                return Failure{"there is no primary screen"};
            return Done{};
        },
        [&](const WaitUntilReadyToShow &) { window.winId(); }, // makes the native window
        [&](const IsFullScreen &) -> Answer { return window.isFullScreen(); },
        [&](const SetFullScreen &r) { setState(window, Qt::WindowFullScreen, r.on); },
        [&](const IsMaximized &) -> Answer { return window.isMaximized(); },
        [&](const Unmaximize &) { setState(window, Qt::WindowMaximized, false); },
        [&](const IsMinimized &) -> Answer { return window.isMinimized(); },
        [&](const Restore &) { setState(window, Qt::WindowMinimized, false); },
        [&](const GetBounds &) -> Answer {
            return QRectF(window.frameGeometry().topLeft(), window.size());
        },
        [&](const SetBounds &r) {
            // move() places the frame, as GetBounds reports it. On native
            // Wayland the compositor places the window and Qt ignores the
            // position; the request is completed all the same.
            if (r.position)
                window.move(r.position->toPoint());
            if (r.size)
                window.resize(r.size->toSize());
        },
        [&](const SetMinimumSize &r) { window.setMinimumSize(r.size.toSize()); },
        [&](const SetMaximumSize &r) { window.setMaximumSize(r.size.toSize()); },
        [&](const SetAlwaysOnTop &r) {
            // On native Wayland the compositor keeps no window above others
            // at a program's request and Qt drops the hint: the request is
            // still completed, so the preparation goes on to show the window,
            // and the program's start has said so (platformNotice in
            // app/display.h).
            setFlags(window, window.windowFlags().setFlag(Qt::WindowStaysOnTopHint, r.on));
        },
        [&](const SetBackgroundColor &r) {
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window,
                             QColor(r.color.red, r.color.green, r.color.blue, r.color.alpha));
            window.setPalette(palette);
            window.setAutoFillBackground(true);
        },
        [&](const SetSkipTaskbar &r) {
            // A tool window is the one kind Qt lets the window manager leave
            // out of the taskbar; a normal window keeps its entry.
            setFlags(window, (window.windowFlags() & ~Qt::WindowType_Mask)
                                 | (r.skip ? Qt::Tool : Qt::Window));
        },
        [&](const SetTitle &r) {
            window.setWindowTitle(QString::fromUtf8(r.title.data(), qsizetype(r.title.size())));
        },
        [&](const SetTitleBarStyle &r) {
            Qt::WindowFlags flags = window.windowFlags() & ~kTitleBarHints;
            flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
            flags |= r.windowButtonsVisible
                         ? Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint
                         : Qt::CustomizeWindowHint;
            setFlags(window, flags);
        },
        [&](const Show &r) {
            window.setAttribute(Qt::WA_ShowWithoutActivating, r.inactive);
            window.show();
            if (!r.inactive) {
                window.raise();
                window.activateWindow();
            }
        },
        [&](const Focus &) {
            window.activateWindow();
            window.setFocus();
        },
    };
    return std::visit(
        [&carry](const auto &r) -> Answer {
            if constexpr (std::is_void_v<decltype(carry(r))>) {
                carry(r);
                return Done{};
            } else {
                return carry(r);
            }
        },
        request);
}

namespace {

// The X root window, where the program runs on X11: the whole of the X
// server's screen, whatever its outputs, in the logical pixels of `screen`.
QRect x11Desktop(const QScreen &screen)
{
#if QT_CONFIG(xcb) && defined(QELMORIN_HAVE_XCB)
    if (const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (xcb_connection_t *connection = x11->connection()) {
            const xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
            if (roots.rem > 0) {
                const qreal ratio = screen.devicePixelRatio();
                return QRect(0, 0, qRound(roots.data->width_in_pixels / ratio),
                             qRound(roots.data->height_in_pixels / ratio));
            }
        }
    }
#else
    Q_UNUSED(screen);
#endif
    return {};
}

} // namespace

void QtDisplayFacility::send(Reply reply)
{
    Answer answer = Failure{"there is no primary screen"};
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QSize size = screen->geometry().size();
        QRect visible = screen->availableGeometry();
        // An X server with no active output has Qt report a primary screen of
        // 0 x 0, which would put the window's middle on the screen's corner
        // with most of it off the screen. The window is centred in the
        // virtual desktop instead: Qt's, or the X root window where Qt's is
        // empty as well.
        if (size.isEmpty()) {
            visible = screen->availableVirtualGeometry();
            if (visible.isEmpty())
                visible = x11Desktop(*screen);
            size = visible.size();
        }
        answer = Display{
            .size = size, .visiblePosition = visible.topLeft(), .visibleSize = visible.size()};
    }
    answerLater(m_context, std::move(reply), std::move(answer));
}

namespace {

// Watches the whole application: a child that covers the window paints it
// without the window itself receiving a paint event.
class FirstPaintWatcher final : public QObject
{
public:
    FirstPaintWatcher(QWidget &window, std::function<void()> action)
        : QObject(&window)
        , m_window(window)
        , m_action(std::move(action))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == &m_window) {
            QCoreApplication::instance()->removeEventFilter(this);
            // Queued: the frame is finished, and gone to the display, first.
            QMetaObject::invokeMethod(&m_window, std::move(m_action), Qt::QueuedConnection);
            deleteLater();
        }
        return false;
    }

private:
    QWidget &m_window;
    std::function<void()> m_action;
};

} // namespace

void afterFirstPaint(QWidget &window, std::function<void()> action)
{
    new FirstPaintWatcher(window, std::move(action));
}

} // namespace qelmorin

#include "app/qt/window.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QtMath>
#include <QtGui/qtgui-config.h>

#if QT_CONFIG(xcb) && defined(QELMORIN_HAVE_XCB)
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

#include <type_traits>

namespace qelmorin {

namespace {

bool haveWidgetApplication()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}

// The hints that make up the title bar and its buttons.
constexpr Qt::WindowFlags kTitleBarHints = Qt::CustomizeWindowHint | Qt::FramelessWindowHint
                                           | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                           | Qt::WindowMinMaxButtonsHint
                                           | Qt::WindowCloseButtonHint
                                           | Qt::WindowContextHelpButtonHint;

Qt::WindowFlags withType(Qt::WindowFlags flags, Qt::WindowType type)
{
    return (flags & ~Qt::WindowType_Mask) | type;
}

Qt::WindowStates without(Qt::WindowStates states, Qt::WindowState state)
{
    return states & ~Qt::WindowStates(state);
}

} // namespace

QtWindowFacility::QtWindowFacility() = default;

QtWindowFacility::~QtWindowFacility() = default;

QWidget &QtWindowFacility::widget()
{
    // Made on first use rather than in the constructor, so that initialising
    // can report a missing application instead of Qt aborting.
    if (!m_widget)
        m_widget = std::make_unique<QWidget>();
    return *m_widget;
}

void QtWindowFacility::send(const WindowRequest &request, WindowReply reply)
{
    WindowAnswer answer = carryOut(request);
    QMetaObject::invokeMethod(
        &m_context, [reply = std::move(reply), answer = std::move(answer)] { reply(answer); },
        Qt::QueuedConnection);
}

WindowAnswer QtWindowFacility::carryOut(const WindowRequest &request)
{
    if (std::holds_alternative<request::Initialise>(request)) {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return Failure{"there is no QGuiApplication"};
        if (!QGuiApplication::primaryScreen())
            return Failure{"there is no primary screen"};
        return Done{};
    }
    if (!haveWidgetApplication())
        return Failure{"there is no QApplication to hold the window"};

    QWidget &window = widget();
    return std::visit(
        [this, &window](const auto &r) -> WindowAnswer {
            using namespace request;
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Initialise>) {
                return Done{};
            } else if constexpr (std::is_same_v<R, WaitUntilReadyToShow>) {
                window.winId(); // makes the native window
                if (!window.windowHandle())
                    return Failure{"the platform made no native window"};
                return Done{};
            } else if constexpr (std::is_same_v<R, IsFullScreen>) {
                return window.isFullScreen();
            } else if constexpr (std::is_same_v<R, SetFullScreen>) {
                const Qt::WindowStates states = window.windowState();
                window.setWindowState(r.on ? states | Qt::WindowFullScreen
                                           : without(states, Qt::WindowFullScreen));
                return Done{};
            } else if constexpr (std::is_same_v<R, IsMaximized>) {
                return window.isMaximized();
            } else if constexpr (std::is_same_v<R, Unmaximize>) {
                window.setWindowState(without(window.windowState(), Qt::WindowMaximized));
                return Done{};
            } else if constexpr (std::is_same_v<R, IsMinimized>) {
                return window.isMinimized();
            } else if constexpr (std::is_same_v<R, Restore>) {
                window.setWindowState(without(window.windowState(), Qt::WindowMinimized));
                return Done{};
            } else if constexpr (std::is_same_v<R, GetBounds>) {
                const QPoint corner = window.frameGeometry().topLeft();
                return Bounds{double(corner.x()), double(corner.y()), double(window.width()),
                              double(window.height())};
            } else if constexpr (std::is_same_v<R, SetBounds>) {
                // move() places the frame, as GetBounds reports it. On
                // native Wayland the compositor places the window and Qt
                // ignores the position; the request is completed all the same.
                if (r.position)
                    window.move(qRound(r.position->x), qRound(r.position->y));
                if (r.size)
                    window.resize(qRound(r.size->width), qRound(r.size->height));
                return Done{};
            } else if constexpr (std::is_same_v<R, SetMinimumSize>) {
                window.setMinimumSize(qRound(r.size.width), qRound(r.size.height));
                return Done{};
            } else if constexpr (std::is_same_v<R, SetMaximumSize>) {
                window.setMaximumSize(qRound(r.size.width), qRound(r.size.height));
                return Done{};
            } else if constexpr (std::is_same_v<R, SetAlwaysOnTop>) {
                // On native Wayland the compositor keeps no window above
                // others at a program's request and Qt drops the hint: the
                // request is still completed, so the preparation goes on to
                // show the window, and the program's start has said so
                // (platformNotice in app/display.h).
                Qt::WindowFlags flags = window.windowFlags();
                flags.setFlag(Qt::WindowStaysOnTopHint, r.on);
                changeFlags(flags);
                return Done{};
            } else if constexpr (std::is_same_v<R, SetBackgroundColor>) {
                QPalette palette = window.palette();
                palette.setColor(QPalette::Window,
                                 QColor(r.color.red, r.color.green, r.color.blue, r.color.alpha));
                window.setPalette(palette);
                window.setAutoFillBackground(true);
                return Done{};
            } else if constexpr (std::is_same_v<R, SetSkipTaskbar>) {
                // A tool window is the one kind Qt lets the window manager
                // leave out of the taskbar; a normal window keeps its entry.
                changeFlags(withType(window.windowFlags(), r.skip ? Qt::Tool : Qt::Window));
                return Done{};
            } else if constexpr (std::is_same_v<R, SetTitle>) {
                window.setWindowTitle(QString::fromUtf8(r.title));
                return Done{};
            } else if constexpr (std::is_same_v<R, SetTitleBarStyle>) {
                Qt::WindowFlags flags = window.windowFlags() & ~kTitleBarHints;
                flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
                if (r.windowButtonsVisible)
                    flags |= Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
                else
                    flags |= Qt::CustomizeWindowHint;
                changeFlags(flags);
                return Done{};
            } else if constexpr (std::is_same_v<R, Show>) {
                window.setAttribute(Qt::WA_ShowWithoutActivating, r.inactive);
                window.show();
                if (!r.inactive) {
                    window.raise();
                    window.activateWindow();
                }
                return Done{};
            } else if constexpr (std::is_same_v<R, Focus>) {
                window.activateWindow();
                window.setFocus();
                return Done{};
            } else {
                static_assert(!sizeof(R *), "a window request is not handled");
            }
        },
        request);
}

// Qt hides a window whose flags change; a window that was shown is shown
// again, though the preparation changes flags before it shows the window.
void QtWindowFacility::changeFlags(Qt::WindowFlags flags)
{
    QWidget &window = widget();
    if (window.windowFlags() == flags)
        return;
    const bool wasVisible = window.isVisible();
    window.setWindowFlags(flags);
    if (wasVisible)
        window.show();
}

namespace {

// The X root window, where the program runs on X11: the whole of the X
// server's screen, whatever its outputs, in the logical pixels of `screen`.
QRect x11Desktop(const QScreen &screen)
{
#if QT_CONFIG(xcb) && defined(QELMORIN_HAVE_XCB)
    if (const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (xcb_connection_t *connection = x11->connection()) {
            const xcb_screen_iterator_t roots =
                xcb_setup_roots_iterator(xcb_get_setup(connection));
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

void QtDisplayFacility::send(DisplayReply reply)
{
    DisplayAnswer answer = Failure{"there is no primary screen"};
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            QSize size = screen->geometry().size();
            QRect visible = screen->availableGeometry();
            // An X server with no active output has Qt report a primary
            // screen of 0 x 0, which would put the window's middle on the
            // screen's corner with most of it off the screen. The window is
            // centred in the virtual desktop instead: Qt's, or the X root
            // window where Qt's is empty as well.
            if (size.isEmpty()) {
                QRect desktop = screen->availableVirtualGeometry();
                if (desktop.isEmpty())
                    desktop = x11Desktop(*screen);
                size = desktop.size();
                visible = desktop;
            }
            answer = Display{
                .size = {double(size.width()), double(size.height())},
                .visiblePosition = Point{double(visible.x()), double(visible.y())},
                .visibleSize = Size{double(visible.width()), double(visible.height())},
            };
        }
    }
    QMetaObject::invokeMethod(
        &m_context, [reply = std::move(reply), answer = std::move(answer)] { reply(answer); },
        Qt::QueuedConnection);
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

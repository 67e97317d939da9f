#include "app/qt/window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QtGui/qtgui-config.h>

#if QT_CONFIG(xcb) && defined(QELMORIN_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace qelmorin {

using enum Ask;

namespace {

constexpr Qt::WindowFlags kOnTop = Qt::WindowStaysOnTopHint;
// The hints that make up the title bar and its buttons; those of the normal
// title bar; with and without its buttons.
constexpr Qt::WindowFlags kTitleBar = Qt::CustomizeWindowHint | Qt::FramelessWindowHint
                                      | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                      | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint
                                      | Qt::WindowContextHelpButtonHint;
constexpr Qt::WindowFlags kNormal = Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
constexpr Qt::WindowFlags kButtons = Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
constexpr Qt::WindowFlags kNoButtons = Qt::CustomizeWindowHint;

// The X root window, where the program runs on X11: the whole of the X
// server's screen, whatever its outputs, in the logical pixels of `screen`.
QRect x11Desktop(const QScreen &screen)
{
#if QT_CONFIG(xcb) && defined(QELMORIN_HAVE_XCB)
    if (const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (xcb_connection_t *connection = x11->connection()) {
            const auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
            const qreal ratio = screen.devicePixelRatio();
            if (roots.rem > 0)
                return QRect(0, 0, qRound(roots.data->width_in_pixels / ratio),
                             qRound(roots.data->height_in_pixels / ratio));
        }
    }
#endif
    Q_UNUSED(screen);
    return {};
}

Answer primaryDisplay()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return Failure{"there is no primary screen"};
    QSize size = screen->geometry().size();
    QRect visible = screen->availableGeometry();
    // An X server with no active output has Qt report a primary screen of
    // 0 x 0, which would put the window's middle on the screen's corner with
    // most of it off the screen. The window is centred in the virtual desktop
    // instead: Qt's, or the X root window where Qt's is empty as well.
    if (size.isEmpty()) {
        visible = screen->availableVirtualGeometry();
        if (visible.isEmpty())
            visible = x11Desktop(*screen);
        size = visible.size();
    }
    return Display{
        .size = size, .visiblePosition = visible.topLeft(), .visibleSize = visible.size()};
}

} // namespace

// The answer comes in an event of its own, after the request.
void QtWindowFacility::send(const Request &request, Reply reply)
{
    QMetaObject::invokeMethod(
        &m_window, [reply = std::move(reply), answer = carryOut(request)] { reply(answer); },
        Qt::QueuedConnection);
}

// A question is answered with its answer, a change with completion, one
// request a line. On native Wayland the compositor places the window and
// keeps none above others at a program's request: Qt drops the position and
// that hint, and the program's start has said so (platformNotice).
Answer QtWindowFacility::carryOut(const Request &request)
{
    QWidget &w = m_window;
    const Request::Argument &argument = request.argument;
    const bool yes = std::holds_alternative<bool>(argument) && std::get<bool>(argument);
    const auto size = [&argument] { return std::get<QSizeF>(argument).toSize(); };
    const auto state = [&w](Qt::WindowState state, bool on) {
        w.setWindowState(w.windowState().setFlag(state, on));
    };
    // Qt hides a window whose flags are set, as it gives it its parent anew:
    // flags that would not change are left alone.
    const auto flags = [&w](Qt::WindowFlags mask, Qt::WindowFlags on) {
        if ((w.windowFlags() & mask) != on)
            w.setWindowFlags((w.windowFlags() & ~mask) | on);
    };
    const auto background = [&w](Rgba c) {
        QPalette palette = w.palette();
        palette.setColor(QPalette::Window, QColor(c.red, c.green, c.blue, c.alpha));
        w.setPalette(palette);
        w.setAutoFillBackground(true);
    };
    const auto show = [&w](bool inactive) {
        w.setAttribute(Qt::WA_ShowWithoutActivating, inactive);
        w.show();
        if (!inactive) {
            w.raise();
            w.activateWindow();
        }
    };
    // clang-format off
    switch (request.ask) {
    case Initialise:
        if (!QGuiApplication::primaryScreen()) return Failure{"there is no primary screen"};
        break;
    case WaitUntilReadyToShow: w.winId(); break; // makes the native window
    case IsFullScreen: return w.isFullScreen();
    case SetFullScreen: state(Qt::WindowFullScreen, yes); break;
    case IsMaximized: return w.isMaximized();
    case Unmaximize: state(Qt::WindowMaximized, false); break;
    case IsMinimized: return w.isMinimized();
    case Restore: state(Qt::WindowMinimized, false); break;
    case GetBounds: return QRectF(w.frameGeometry().topLeft(), w.size());
    case SetBounds: // move() places the frame, as GetBounds reports it
        if (const auto *position = std::get_if<QPointF>(&argument)) w.move(position->toPoint());
        else w.resize(size());
        break;
    case SetMinimumSize: w.setMinimumSize(size()); break;
    case SetMaximumSize: w.setMaximumSize(size()); break;
    case SetAlwaysOnTop: flags(kOnTop, yes ? kOnTop : Qt::WindowFlags()); break;
    case SetBackgroundColor: background(std::get<Rgba>(argument)); break;
    // A tool window is the one kind that Qt lets a window manager leave out of the taskbar.
    case SetSkipTaskbar: flags(Qt::WindowType_Mask, yes ? Qt::Tool : Qt::Window); break;
    case SetTitle: w.setWindowTitle(QString::fromUtf8(std::get<std::string_view>(argument))); break;
    case SetTitleBarStyle: flags(kTitleBar, kNormal | (yes ? kButtons : kNoButtons)); break;
    case Show: show(yes); break;
    case Focus: w.activateWindow(); w.setFocus(); break;
    case PrimaryDisplay: return primaryDisplay();
    }
    // clang-format on
    return Done{};
}

namespace {

// Watches the whole application: a child that covers the window paints it
// without the window itself receiving a paint event.
class FirstPaintWatcher final : public QObject
{
public:
    FirstPaintWatcher(QWidget &window, std::function<void()> action)
        : QObject(&window)
        , m_action(std::move(action))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWidget *>(parent());
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == window) {
            QCoreApplication::instance()->removeEventFilter(this);
            // Queued: the frame is finished, and gone to the display, first.
            QMetaObject::invokeMethod(window, std::move(m_action), Qt::QueuedConnection);
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> m_action;
};

} // namespace

void afterFirstPaint(QWidget &window, std::function<void()> action)
{
    new FirstPaintWatcher(window, std::move(action));
}

} // namespace qelmorin

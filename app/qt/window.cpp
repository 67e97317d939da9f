#include "app/qt/window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace qelmorin {

using enum Ask;

namespace {

constexpr Qt::WindowFlags kOnTop = Qt::WindowStaysOnTopHint;
// The hints that make up the title bar and its buttons.
constexpr Qt::WindowFlags kTitleBar = Qt::CustomizeWindowHint | Qt::FramelessWindowHint
                                      | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                      | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint
                                      | Qt::WindowContextHelpButtonHint;
constexpr Qt::WindowFlags kNormal = Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
constexpr Qt::WindowFlags kButtons = Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
constexpr Qt::WindowFlags kNoButtons = Qt::CustomizeWindowHint;

Answer primaryDisplay()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return Failure{"there is no primary screen"};
    // On an X server with no active output Qt reports 0 x 0, which would put
    // most of the window off the screen (docs/desktops.md).
    const bool noSize = screen->geometry().isEmpty();
    const QRect visible = noSize ? screen->availableVirtualGeometry() : screen->availableGeometry();
    return Display{.size = noSize ? visible.size() : screen->size(),
                   .visiblePosition = visible.topLeft(),
                   .visibleSize = visible.size()};
}

} // namespace

void QtWindowFacility::send(const Request &request, Reply reply)
{
    QMetaObject::invokeMethod(
        &m_window, [reply = std::move(reply), answer = carryOut(request)] { reply(answer); },
        Qt::QueuedConnection);
}

// On native Wayland Qt drops the position and the on-top hint, as `main` says.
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
struct FirstPaint final : QObject
{
    std::function<void()> action;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWidget *>(parent());
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == window) {
            qApp->removeEventFilter(this);
            // Queued: the frame is finished, and gone to the display, first.
            QMetaObject::invokeMethod(window, std::move(action), Qt::QueuedConnection);
            deleteLater();
        }
        return false;
    }
};

} // namespace

void afterFirstPaint(QWidget &window, std::function<void()> action)
{
    auto *watcher = new FirstPaint;
    watcher->setParent(&window);
    watcher->action = std::move(action);
    qApp->installEventFilter(watcher);
}

} // namespace qelmorin

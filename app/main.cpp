// QELMORIN: today's buy and sell rates of the Lebanese pound, always on top.

#include "app/qt/myapp.h"
#include "app/qt/window.h"
#include "app/window.h"
#include "board/net/curlclient.h"
#include "board/qt/fetch.h"
#include "board/qt/platform.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace qelmorin {
extern const char *const kRateUrl;
} // namespace qelmorin

int main()
{
    using namespace qelmorin;
    prepareProcess();
    // A fatal message (no platform could be started) has said what failed: the
    // program ends with status 1 instead of aborting.
    qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            writeDiagnostic(qFormatLogMessage(type, context, text).toStdString());
            if (type == QtFatalMsg)
                std::_Exit(EXIT_FAILURE);
        });

    const Diagnostics report = [](const std::string &line) { writeDiagnostic(line); };

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // X11 first, where the window can stay on top and place itself
    // (docs/desktops.md).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "xcb;wayland");
        } else if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            report("no display to show the window on: neither DISPLAY (X11) nor "
                   "WAYLAND_DISPLAY (Wayland) is set");
            return EXIT_FAILURE;
        }
    }
#endif
    // Wayland's app id, by which docks find the menu entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.qelmorin.qelmorin"));
    // The program reads no command line: Qt is given the program's name alone.
    int argc = 1;
    char name[] = "qelmorin";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (QGuiApplication::platformName().startsWith(QLatin1StringView("wayland")))
        report("Wayland lets no program keep its window above others: choose \"Always on Top\" "
               "(GNOME) or \"Keep Above Others\" (KDE) in the window's menu (Alt+Space) to keep "
               "the board above other windows");

    QtWindowFacility window; // the display facility as well
    QtEventLoop loop(&app);
    // Held until the first frame (2 s at most), so that loading libcurl and its
    // TLS libraries never slows the window's start.
    CurlHttpClient::Options httpOptions;
    httpOptions.held = true;
    CurlHttpClient http(loop, httpOptions);
    afterFirstPaint(window.widget(), [&http] { http.open(); });
    RateFetch rates(kRateUrl, http, loop);
    QtTimerFactory timers;
    static const MyApp root;
    std::unique_ptr<MyAppState> board; // held for the life of the program

    // The root is attached on a later turn of the loop.
    const auto runApp = [&] {
        loop.post([&] { board = attach(root, window.widget(), {loop, rates, timers, report}); });
    };
    startUp(window, window, report, runApp, [] { QCoreApplication::exit(EXIT_FAILURE); });

    const int status = QApplication::exec();
    // The network thread is neither waited for nor left to run into the
    // libraries' teardown; the cut's helper ends with the program.
    std::fflush(nullptr);
    std::_Exit(status);
}

// QELMORIN: today's buy and sell rates of the Lebanese pound, always on top.

#include "app/qt/myapp.h"
#include "app/qt/start.h"
#include "app/qt/window.h"
#include "app/window.h"
#include "board/fetch.h"
#include "board/net/curlclient.h"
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
    prepareStandardStreams();
    // Qt's own messages are lines of the diagnostic output like any other.
    qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            writeDiagnostic(qFormatLogMessage(type, context, text).toStdString());
        });

    const Diagnostics report = [](const std::string &line) { writeDiagnostic(line); };

    // The menu entry's name: on Wayland it becomes the window's app id, by
    // which docks and task switchers find the entry and its icon. On X11 the
    // window's class stays the program's name, as the entry's StartupWMClass.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.qelmorin.qelmorin"));
    const std::unique_ptr<QApplication> app = openDisplay(report);
    QApplication::setStyle(QStringLiteral("Fusion"));

    QtWindowFacility window; // the display facility as well
    QtEventLoop loop(app.get());
    // The fetches wait for the window's first frame (for 2 s at most), so
    // that loading libcurl and its TLS libraries never slows its start.
    CurlHttpClient::Options httpOptions;
    httpOptions.held = true;
    CurlHttpClient http(httpOptions);
    afterFirstPaint(window.widget(), [&http] { http.open(); });
    RateFetch rates(kRateUrl, http, loop);
    QtTimerFactory timers;
    BoardHost host(window.widget(), {loop, rates, timers, report});
    static const MyApp root;

    startUp(
        window, window, report, [&host] { host.runApp(root); },
        [] { QCoreApplication::exit(EXIT_FAILURE); });

    const int status = QApplication::exec();
    // Fetches still under way end with the program: their threads are
    // neither waited for nor left to run into the libraries' teardown, and a
    // parse's child process ends with it.
    std::fflush(nullptr);
    std::_Exit(status);
}

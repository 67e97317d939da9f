#include "app/qt/start.h"

#include "app/display.h"

#include <QDir>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qelmorin {

namespace {

struct HeldMessage
{
    QtMsgType type;
    std::string category;
    QString text;
};

// What the message handler needs while Qt starts; set only then.
struct Opening
{
    DisplayEnvironment environment;
    const Diagnostics *report = nullptr;
    std::vector<HeldMessage> held;
};
Opening *opening = nullptr;

bool waylandPluginInstalled()
{
    for (const QString &path : QCoreApplication::libraryPaths()) {
        if (!QDir(path + QStringLiteral("/platforms"))
                 .entryList({QStringLiteral("*wayland*")}, QDir::Files)
                 .isEmpty())
            return true;
    }
    return false;
}

// Qt ends with a fatal message when none of its platforms starts; the
// program ends there itself, with its own line and status 1, instead.
void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        (*opening->report)(missingDisplay(opening->environment, waylandPluginInstalled()));
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    opening->held.push_back({type, context.category ? context.category : "", text});
}

} // namespace

std::unique_ptr<QApplication> openDisplay(const Diagnostics &report)
{
    const auto variable = [](const char *name) { return qEnvironmentVariable(name).toStdString(); };
    Opening state{.environment = {variable("QT_QPA_PLATFORM"), variable("DISPLAY"),
                                  variable("WAYLAND_DISPLAY")},
                  .report = &report,
                  .held = {}};

    // Qt 6 picks its native Wayland platform wherever WAYLAND_DISPLAY is set,
    // even on a desktop that offers X11 as well (XWayland); there the window
    // could neither stay above others nor place itself. So where the user has
    // chosen no platform and an X display is named, Qt's own variable gets a
    // default that puts X11 first, before Qt reads it. The program reads no
    // setting of its own this way and nothing of the window becomes
    // configurable: a platform the user chose is left alone.
    // (On macOS DISPLAY names XQuartz, which Qt does not use.)
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    if (const auto platform = preferredPlatform(state.environment))
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
#endif

    // The program reads no command line: Qt is given the program's name alone.
    static int argc = 1;
    static char name[] = "qelmorin";
    static char *argv[] = {name, nullptr};

    opening = &state;
    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    opening = nullptr;
    for (const HeldMessage &message : state.held) {
        const char *category = message.category.empty() ? nullptr : message.category.c_str();
        qt_message_output(message.type, QMessageLogContext(nullptr, 0, nullptr, category),
                          message.text);
    }

    if (const auto notice = platformNotice(QGuiApplication::platformName().toStdString()))
        report(*notice);
    return app;
}

} // namespace qelmorin

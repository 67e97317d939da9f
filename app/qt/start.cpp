#include "app/qt/start.h"

#include "app/display.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qelmorin {

namespace {

// What the message handler needs while Qt starts.
DisplayEnvironment environment;
const Diagnostics *reportMissing = nullptr;
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> held;

bool waylandPluginInstalled()
{
    for (const QString &path : QCoreApplication::libraryPaths()) {
        if (!QDir(path + "/platforms").entryList({"*wayland*"}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}

// Qt ends with a fatal message where none of its platforms starts: the
// program ends there itself, with its own line and status 1.
void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        (*reportMissing)(missingDisplay(environment, waylandPluginInstalled()));
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    held.push_back({type, context.category, text});
}

} // namespace

std::unique_ptr<QApplication> openDisplay(const Diagnostics &report)
{
    const auto variable = [](const char *name) { return qEnvironmentVariable(name).toStdString(); };
    environment = {variable("QT_QPA_PLATFORM"), variable("DISPLAY"), variable("WAYLAND_DISPLAY")};
    reportMissing = &report;

    // Qt 6 picks its native Wayland platform wherever WAYLAND_DISPLAY is set,
    // even where XWayland offers X11 as well, on which alone the window can
    // stay above others and place itself. So where the user has chosen no
    // platform, Qt's own variable gets a default before Qt reads it; a
    // platform the user chose is left alone. (On macOS DISPLAY names
    // XQuartz, which Qt does not use.)
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    if (const auto platform = preferredPlatform(environment))
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
#endif

    // The program reads no command line: Qt is given the program's name alone.
    static int argc = 1;
    static char name[] = "qelmorin";
    static char *argv[] = {name, nullptr};
    const QtMessageHandler previous = qInstallMessageHandler(holdMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage &message : std::exchange(held, {}))
        qt_message_output(
            message.type,
            QMessageLogContext(nullptr, 0, nullptr,
                               message.category.isEmpty() ? nullptr : message.category.data()),
            message.text);

    if (const auto notice = platformNotice(QGuiApplication::platformName().toStdString()))
        report(*notice);
    return app;
}

} // namespace qelmorin

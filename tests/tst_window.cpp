// The window's start-up sequences against a facility that records requests.

#include "app/display.h"
#include "app/window.h"
#include "fakes.h"

#include <QTest>

using namespace qelmorin;

namespace {

using Requests = std::vector<std::string>;

// The requests of a preparation that finds the window in its normal state.
const Requests kSettings = {
    "set minimum size 320 x 375",
    "set maximum size 320 x 375",
    "set always on top on",
    "set full screen off",
    "set background colour argb 255 0 0 0",
    "set hidden from the taskbar no",
    "set title QELMORIN",
    "set title-bar style normal, window buttons shown",
};

Requests concat(std::initializer_list<Requests> parts)
{
    Requests all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The window, display and loop of one start, and what the start called.
struct Prepared
{
    fake::Loop loop;
    fake::Window window{&loop};
    fake::Screen display;
    fake::Log log;
    int readyCalls = 0;
    int handedOver = 0;
    int failedStarts = 0;

    void prepare()
    {
        prepareWindow(window, display, windowSettings, [this] { ++readyCalls; }, log.sink());
        loop.runAll();
    }

    // Starts the program's start-up; its answers come with loop.runAll().
    void startUp()
    {
        qelmorin::startUp(window, display, log.sink(), [this] { ++handedOver; },
                          [this] { ++failedStarts; });
    }
};

} // namespace

Q_DECLARE_METATYPE(Requests)
Q_DECLARE_METATYPE(qelmorin::Display)

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void preparationFollowsTheWindowState_data();
    void preparationFollowsTheWindowState();
    void centresInTheVisibleArea_data();
    void centresInTheVisibleArea();
    void failingStepEndsThePreparation_data();
    void failingStepEndsThePreparation();
    void wrongKindOfAnswerEndsThePreparation();
    void readyStepShowsAndFocuses_data();
    void readyStepShowsAndFocuses();
    void startUpHandsOverTheRootAfterInitialising();
    void failedInitialiseStartsNothing();
    void choosesThePlatform_data();
    void choosesThePlatform();
    void saysWhatDisplayIsMissing_data();
    void saysWhatDisplayIsMissing();
};

void TestWindow::preparationFollowsTheWindowState_data()
{
    QTest::addColumn<bool>("fullScreen");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<Requests>("expected");

    const Requests resizeAndCentre = {"set bounds size 320 x 375", "get bounds",
                                      "set bounds position 240, 112.5"};
    QTest::newRow("normal window")
        << false << false << false
        << concat({{"wait until the window can be shown", "is full screen?", "is maximised?",
                    "is minimised?"},
                   resizeAndCentre, kSettings});
    QTest::newRow("full screen leaves it before the resize, and again later")
        << true << false << false
        << concat({{"wait until the window can be shown", "is full screen?", "set full screen off",
                    "is maximised?", "is minimised?"},
                   resizeAndCentre, kSettings});
    QTest::newRow("maximised and minimised is unmaximised, then restored")
        << false << true << true
        << concat({{"wait until the window can be shown", "is full screen?", "is maximised?",
                    "unmaximise", "is minimised?", "restore"},
                   resizeAndCentre, kSettings});
}

void TestWindow::preparationFollowsTheWindowState()
{
    QFETCH(bool, fullScreen);
    QFETCH(bool, maximized);
    QFETCH(bool, minimized);
    QFETCH(Requests, expected);

    Prepared p;
    p.window.answers["is full screen?"] = fullScreen;
    p.window.answers["is maximised?"] = maximized;
    p.window.answers["is minimised?"] = minimized;
    p.prepare();

    QCOMPARE(p.window.requests, expected);
    QCOMPARE(p.readyCalls, 1);
    QVERIFY(p.log.lines.empty());
}

void TestWindow::centresInTheVisibleArea_data()
{
    QTest::addColumn<Display>("display");
    QTest::addColumn<Bounds>("reported");
    QTest::addColumn<QString>("placed");

    QTest::newRow("visible area below a menu bar")
        << Display{{800, 600}, Point{0, 24}, Size{800, 576}} << Bounds{0, 0, 320, 375}
        << "set bounds position 240, 124.5";
    QTest::newRow("no visible area: the whole display")
        << Display{{800, 600}, std::nullopt, std::nullopt} << Bounds{0, 0, 320, 375}
        << "set bounds position 240, 112.5";
    QTest::newRow("visible area off the origin, on a second display")
        << Display{{1920, 1080}, Point{1920, 0}, Size{1920, 1040}} << Bounds{5, 5, 320, 375}
        << "set bounds position 2720, 332.5";
    QTest::newRow("visible size without a position keeps the origin")
        << Display{{800, 600}, std::nullopt, Size{700, 500}} << Bounds{0, 0, 320, 375}
        << "set bounds position 190, 62.5";
    QTest::newRow("a display of no size keeps the window at its origin, on the screen")
        << Display{{0, 0}, Point{0, 0}, Size{0, 0}} << Bounds{0, 0, 320, 375}
        << "set bounds position 0, 0";
    QTest::newRow("the size the window reports, not the size it was given")
        << Display{{800, 600}, std::nullopt, std::nullopt} << Bounds{0, 0, 330, 400}
        << "set bounds position 235, 100";
}

void TestWindow::centresInTheVisibleArea()
{
    QFETCH(Display, display);
    QFETCH(Bounds, reported);
    QFETCH(QString, placed);

    Prepared p;
    p.display.answer = display;
    p.window.bounds = reported;
    p.prepare();

    const auto &requests = p.window.requests;
    const auto getBounds = std::ranges::find(requests, "get bounds");
    QVERIFY(getBounds != requests.end());
    QCOMPARE(QString::fromStdString(*(getBounds + 1)), placed);
    QCOMPARE(p.display.asked, 1);
}

void TestWindow::failingStepEndsThePreparation_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("waiting for the window") << "wait until the window can be shown";
    QTest::newRow("the resize") << "set bounds size 320 x 375";
    QTest::newRow("the title") << "set title QELMORIN";
    QTest::newRow("the last setting") << "set title-bar style normal, window buttons shown";
}

void TestWindow::failingStepEndsThePreparation()
{
    QFETCH(QString, failing);

    Prepared p;
    p.window.failing = failing.toStdString();
    p.prepare();

    QCOMPARE(p.window.requests.back(), failing.toStdString());
    QCOMPARE(p.readyCalls, 0);
    QCOMPARE(p.log.lines.size(), std::size_t(1));
    QVERIFY(p.log.lines[0].find(failing.toStdString()) != std::string::npos);
}

void TestWindow::wrongKindOfAnswerEndsThePreparation()
{
    Prepared p;
    p.window.answers["is maximised?"] = Done{};
    p.prepare();

    QCOMPARE(p.window.requests.back(), std::string("is maximised?"));
    QCOMPARE(p.readyCalls, 0);
    QCOMPARE(p.log.lines.size(), std::size_t(1));
    QVERIFY(p.log.lines[0].find("wrong kind") != std::string::npos);

    Prepared unreadable;
    unreadable.display.answer = Failure{"no display"};
    unreadable.prepare();
    QCOMPARE(unreadable.window.requests.back(), std::string("get bounds"));
    QCOMPARE(unreadable.readyCalls, 0);
    QCOMPARE(unreadable.log.lines.size(), std::size_t(1));
}

void TestWindow::readyStepShowsAndFocuses_data()
{
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<Requests>("expected");

    QTest::newRow("a normal window is shown and focused")
        << false << QString() << Requests{"is minimised?", "show", "focus"};
    QTest::newRow("a minimised window is restored before it is shown")
        << true << QString() << Requests{"is minimised?", "restore", "show", "focus"};
    QTest::newRow("a failed show makes no focus request")
        << false << "show" << Requests{"is minimised?", "show"};
}

void TestWindow::readyStepShowsAndFocuses()
{
    QFETCH(bool, minimized);
    QFETCH(QString, failing);
    QFETCH(Requests, expected);

    fake::Loop loop;
    fake::Window window(&loop);
    fake::Log log;
    window.answers["is minimised?"] = minimized;
    window.failing = failing.toStdString();
    onWindowReady(window, log.sink());
    loop.runAll();

    QCOMPARE(window.requests, expected);
    QCOMPARE(log.lines.size(), std::size_t(failing.isEmpty() ? 0 : 1));
}

void TestWindow::startUpHandsOverTheRootAfterInitialising()
{
    Prepared p;
    p.startUp();
    QCOMPARE(p.window.requests, Requests{"initialise"});
    QCOMPARE(p.handedOver, 0); // waits for the facility's answer

    p.loop.runAll();
    QCOMPARE(p.handedOver, 1);
    QCOMPARE(p.failedStarts, 0);
    // The preparation ran on to the end and showed the window.
    QCOMPARE(p.window.requests.back(), std::string("focus"));
    QVERIFY(p.log.lines.empty());
}

void TestWindow::failedInitialiseStartsNothing()
{
    Prepared p;
    p.window.failing = "initialise";
    p.startUp();
    p.loop.runAll();

    QCOMPARE(p.window.requests, Requests{"initialise"});
    QCOMPARE(p.handedOver, 0);
    QCOMPARE(p.failedStarts, 1);
    QCOMPARE(p.log.lines.size(), std::size_t(1));
    QVERIFY(p.log.lines[0].find("initialise") != std::string::npos);
}

void TestWindow::choosesThePlatform_data()
{
    QTest::addColumn<QString>("qtPlatform");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("waylandDisplay");
    QTest::addColumn<QString>("chosen"); // empty: Qt's own choice stands

    QTest::newRow("a Wayland desktop with XWayland: X11 first, then Wayland")
        << "" << ":0" << "wayland-0" << "xcb;wayland";
    QTest::newRow("an X11 desktop") << "" << ":0" << "" << "xcb;wayland";
    QTest::newRow("Wayland without XWayland: Qt's choice") << "" << "" << "wayland-0" << "";
    QTest::newRow("no display at all: Qt's choice") << "" << "" << "" << "";
    QTest::newRow("the user's choice of Wayland stands")
        << "wayland" << ":0" << "wayland-0" << "";
    QTest::newRow("the user's choice of X11 stands") << "xcb" << ":0" << "wayland-0" << "";
}

void TestWindow::choosesThePlatform()
{
    QFETCH(QString, qtPlatform);
    QFETCH(QString, display);
    QFETCH(QString, waylandDisplay);
    QFETCH(QString, chosen);

    const auto platform = preferredPlatform(
        {qtPlatform.toStdString(), display.toStdString(), waylandDisplay.toStdString()});
    QCOMPARE(QString::fromStdString(platform.value_or("")), chosen);
}

void TestWindow::saysWhatDisplayIsMissing_data()
{
    QTest::addColumn<QString>("qtPlatform");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("waylandDisplay");
    QTest::addColumn<bool>("waylandPlugin");
    QTest::addColumn<QString>("line");

    QTest::newRow("nothing set")
        << "" << "" << "" << true
        << "no display to show the window on: neither DISPLAY (X11) nor WAYLAND_DISPLAY "
           "(Wayland) is set";
    QTest::newRow("an X display that cannot be opened")
        << "" << ":5" << "" << true << "cannot open the X display \":5\"";
    QTest::newRow("Wayland without Qt's Wayland plugin and without XWayland")
        << "" << "" << "wayland-0" << false
        << "the Wayland display \"wayland-0\" needs Qt's Wayland platform plugin (Debian "
           "package qt6-wayland), and no X display is set (DISPLAY)";
    QTest::newRow("Wayland without the plugin, and a stale X display")
        << "" << ":5" << "wayland-0" << false
        << "the Wayland display \"wayland-0\" needs Qt's Wayland platform plugin (Debian "
           "package qt6-wayland), and cannot open the X display \":5\"";
    QTest::newRow("a Wayland display that cannot be opened")
        << "" << "" << "wayland-9" << true
        << "cannot open the Wayland display \"wayland-9\", and no X display is set (DISPLAY)";
    QTest::newRow("the user's platform")
        << "xcb" << ":5" << "" << true
        << "no display: Qt's platform \"xcb\" (chosen by QT_QPA_PLATFORM) could not be started";
}

void TestWindow::saysWhatDisplayIsMissing()
{
    QFETCH(QString, qtPlatform);
    QFETCH(QString, display);
    QFETCH(QString, waylandDisplay);
    QFETCH(bool, waylandPlugin);
    QFETCH(QString, line);

    const std::string said = missingDisplay(
        {qtPlatform.toStdString(), display.toStdString(), waylandDisplay.toStdString()},
        waylandPlugin);
    QCOMPARE(QString::fromStdString(said), line);
}

QTEST_APPLESS_MAIN(TestWindow)
#include "tst_window.moc"

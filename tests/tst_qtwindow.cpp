// The window facility on Qt: what the window has after each request, and
// what the questions answer.

#include "app/qt/window.h"

#include <QDebug>
#include <QScreen>
#include <QTest>

#include <memory>

using namespace qelmorin;
using enum Ask;

using Requests = QList<Request>;

namespace qelmorin {
// An answer as QtTest prints it where two answers differ.
char *toString(const Answer &answer)
{
    // Each kind of answer an Answer can hold is streamed into `text`. QtTest finds this overload
    // by the argument's namespace, so it has to stay in qelmorin beside Answer.
    QString text;
    QDebug out(&text);
    // The optional parts of a Display print as a flag and a value: an unset position shows as
    // false with QPointF(0,0), which keeps it apart from a position that really is the origin. The
    // last branch takes the plain values, such as the bool and QRectF answers.
    std::visit(
        [&out]<class T>(const T &value) {
            if constexpr (std::is_same_v<T, Failure>)
                out << "failure:" << value.what.c_str();
            else if constexpr (std::is_same_v<T, Display>)
                out << "display" << value.size << "visible" << value.visiblePosition.has_value()
                    << value.visiblePosition.value_or(QPointF()) << value.visibleSize.has_value()
                    << value.visibleSize.value_or(QSizeF());
            else if constexpr (std::is_same_v<T, Done>)
                out << "done";
            else
                out << value;
        },
        answer);
    // QtTest frees the returned string with delete[], and the UTF-8 bytes are a temporary that
    // ends with this statement, so a heap copy is handed over.
    return qstrdup(text.toUtf8().constData());
}
} // namespace qelmorin

namespace {

// Sends each request once the one before has been answered, and gives the
// last answer. An answer that comes inside `send`, and none at all, are
// failures: every answer comes later, in an event of its own.
Answer sendAll(QtWindowFacility &facility, const Requests &requests)
{
    // This start value is what an empty list gives back, so callers with nothing to send have to
    // skip the call.
    Answer last = Failure{"nothing was sent"};
    for (const Request &request : requests) {
        // The loop and the callback share this slot. If the wait below gives up, a late callback
        // still writes into live memory, which a captured reference to a local would not allow.
        const auto answer = std::make_shared<std::optional<Answer>>();
        facility.send(request, [answer](Answer a) { *answer = std::move(a); });
        // No event loop has run between `send` and this check, so an answer found here was given
        // inside `send`.
        if (answer->has_value())
            return Failure{describe(request) + " was answered inside send"};
        // The wait runs the event loop, which delivers the answer, until the slot is filled or
        // QtTest's default timeout passes.
        if (!QTest::qWaitFor([answer] { return answer->has_value(); }))
            return Failure{describe(request) + " was not answered"};
        // Only the answer to the final request is returned. Earlier requests must be answered, but
        // what they answered is not compared.
        last = **answer;
    }
    return last;
}

// The colour the window shows where no child covers it.
QColor background(QWidget &window)
{
    // `grab` renders the widget into a pixmap, so the window need not be on screen. The point lies
    // just inside the top-left corner.
    return window.grab().toImage().pixelColor(1, 1);
}

} // namespace

// QtTest calls each `_data` slot first and then runs its partner once for each row. Every run
// builds its own QtWindowFacility, so no row sees window state left by another.
class TestQtWindow : public QObject
{
    Q_OBJECT

private slots:
    void requestsChangeTheWindow_data();
    void requestsChangeTheWindow();
    void requestsSetTheWindowFlags_data();
    void requestsSetTheWindowFlags();
    void questionsAnswerTheWindowState_data();
    void questionsAnswerTheWindowState();
    void requestsAreAnswered_data();
    void requestsAreAnswered();
};

// clang-format off
void TestQtWindow::requestsChangeTheWindow_data()
{
    // The names and types of the columns must match the QFETCH lines of the slot, because QtTest
    // aborts the run on a mismatch.
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<QByteArray>("property"); // of QWidget, or "background"
    QTest::addColumn<QVariant>("expected");

    const QSizeF size(320, 375);
    QTest::newRow("set bounds size") << Requests{setBounds(size)} << QByteArray("size") << QVariant(QSize(320, 375));
    // The window is sized and shown before it is moved. The position 112.5 rounds up to 113, and
    // `pos` of a top-level widget includes the frame.
    QTest::newRow("set bounds position: the frame's, rounded")
        << Requests{setBounds(size), show(false), setBounds(QPointF(240, 112.5))}
        << QByteArray("pos") << QVariant(QPoint(240, 113));
    QTest::newRow("set minimum size") << Requests{setMinimumSize(size)} << QByteArray("minimumSize") << QVariant(QSize(320, 375));
    QTest::newRow("set maximum size") << Requests{setMaximumSize(size)} << QByteArray("maximumSize") << QVariant(QSize(320, 375));
    // With equal minimum and maximum the size is pinned: the request for 400 by 500 leaves 320 by
    // 375.
    QTest::newRow("no larger than its maximum")
        << Requests{setMinimumSize(size), setMaximumSize(size), setBounds(QSizeF(400, 500))}
        << QByteArray("size") << QVariant(QSize(320, 375));
    QTest::newRow("no smaller than its minimum")
        << Requests{setMinimumSize(size), setMaximumSize(size), setBounds(QSizeF(200, 100))}
        << QByteArray("size") << QVariant(QSize(320, 375));
    QTest::newRow("set background colour")
        << Requests{setBackgroundColor({.alpha = 255, .red = 0, .green = 0, .blue = 0})}
        << QByteArray("background") << QVariant(QColor(Qt::black));
    QTest::newRow("set title") << Requests{setTitle("QELMORIN")} << QByteArray("windowTitle") << QVariant("QELMORIN");
    QTest::newRow("show") << Requests{show(false)} << QByteArray("visible") << QVariant(true);
    // Activation is granted by the window system some time after the show, so this property may
    // turn true late.
    QTest::newRow("show activates") << Requests{show(false)} << QByteArray("isActiveWindow") << QVariant(true);
    QTest::newRow("focus") << Requests{show(false), Focus} << QByteArray("focus") << QVariant(true);
}
// clang-format on

void TestQtWindow::requestsChangeTheWindow()
{
    QFETCH(Requests, requests);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    QtWindowFacility facility;
    // The reference is taken before the requests and read after them, so the facility must keep
    // the same widget throughout.
    QWidget &window = facility.widget();
    QCOMPARE(sendAll(facility, requests), Answer(Done{}));
    // The expression is evaluated again until it matches or times out, which gives the window
    // system time to act. A misspelt property name yields an invalid QVariant and never matches.
    QTRY_COMPARE(property == "background" ? QVariant(background(window))
                                          : window.property(property),
                 expected);
}

// clang-format off
void TestQtWindow::requestsSetTheWindowFlags_data()
{
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<Qt::WindowType>("type");
    QTest::addColumn<Qt::WindowFlags>("present");
    QTest::addColumn<Qt::WindowFlags>("absent");

    const Qt::WindowFlags buttons = Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    const Qt::WindowFlags titleBar = Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    // A row with `none` in a column checks nothing there, since masking with no flags always gives
    // no flags.
    const Qt::WindowFlags none;
    QTest::newRow("always on top") << Requests{setAlwaysOnTop(true)} << Qt::Window << Qt::WindowFlags(Qt::WindowStaysOnTopHint) << none;
    QTest::newRow("always on top, then off")
        << Requests{setAlwaysOnTop(true), setAlwaysOnTop(false)} << Qt::Window << none << Qt::WindowFlags(Qt::WindowStaysOnTopHint);
    QTest::newRow("kept in the taskbar") << Requests{setSkipTaskbar(false)} << Qt::Window << none << none;
    // Qt::Tool contains the bit of Qt::Window, so a flag test could not tell the two apart. That
    // is why the type has a column of its own.
    QTest::newRow("hidden from the taskbar") << Requests{setSkipTaskbar(true)} << Qt::Tool << none << none;
    QTest::newRow("normal title bar with the window buttons")
        << Requests{setTitleBarStyle(true)} << Qt::Window << (titleBar | buttons)
        << Qt::WindowFlags(Qt::CustomizeWindowHint | Qt::FramelessWindowHint);
    // Qt::CustomizeWindowHint turns off the default title bar hints, so the buttons stay away
    // unless they are named.
    QTest::newRow("normal title bar without the window buttons")
        << Requests{setTitleBarStyle(false)} << Qt::Window << (titleBar | Qt::CustomizeWindowHint) << buttons;
    // The whole list is sent in order, and the flags are read after the last request. A request
    // that replaced the flags instead of adding to them would lose an earlier one.
    QTest::newRow("the window's settings keep each other's flags")
        << Requests(windowSettings.afterCentring.begin(), windowSettings.afterCentring.end())
        << Qt::Window << (titleBar | buttons | Qt::WindowStaysOnTopHint)
        << Qt::WindowFlags(Qt::CustomizeWindowHint | Qt::FramelessWindowHint);
}
// clang-format on

void TestQtWindow::requestsSetTheWindowFlags()
{
    QFETCH(Requests, requests);
    QFETCH(Qt::WindowType, type);
    QFETCH(Qt::WindowFlags, present);
    QFETCH(Qt::WindowFlags, absent);

    QtWindowFacility facility;
    QCOMPARE(sendAll(facility, requests), Answer(Done{}));
    const Qt::WindowFlags flags = facility.widget().windowFlags();
    QCOMPARE(facility.widget().windowType(), type);
    // Comparing with the full mask demands every flag in it; the next line demands that not one of
    // `absent` is set.
    QCOMPARE(flags & present, present);
    QCOMPARE(flags & absent, Qt::WindowFlags());
}

// clang-format off
void TestQtWindow::questionsAnswerTheWindowState_data()
{
    QTest::addColumn<Qt::WindowStates>("before");
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<bool>("fullScreen");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("minimized");

    // Qt keeps the two states as separate bits, so a minimised window can remember that it was
    // maximised.
    const Qt::WindowStates both = Qt::WindowMaximized | Qt::WindowMinimized;
    QTest::newRow("normal") << Qt::WindowStates() << Requests{} << false << false << false;
    QTest::newRow("full screen") << Qt::WindowStates(Qt::WindowFullScreen) << Requests{} << true << false << false;
    QTest::newRow("maximised and minimised") << both << Requests{} << false << true << true;
    QTest::newRow("set full screen on") << Qt::WindowStates() << Requests{setFullScreen(true)} << true << false << false;
    QTest::newRow("set full screen off") << Qt::WindowStates(Qt::WindowFullScreen) << Requests{setFullScreen(false)} << false << false << false;
    QTest::newRow("unmaximise") << Qt::WindowStates(Qt::WindowMaximized) << Requests{Unmaximize} << false << false << false;
    QTest::newRow("restore") << Qt::WindowStates(Qt::WindowMinimized) << Requests{Restore} << false << false << false;
    // Unmaximize may clear only its own bit: maximised and minimised becomes minimised alone, and
    // the Restore of the next row clears the rest.
    QTest::newRow("maximised and minimised: unmaximise leaves it minimised") << both << Requests{Unmaximize} << false << false << true;
    QTest::newRow("maximised and minimised: unmaximise, then restore") << both << Requests{Unmaximize, Restore} << false << false << false;
}
// clang-format on

void TestQtWindow::questionsAnswerTheWindowState()
{
    QFETCH(Qt::WindowStates, before);
    QFETCH(Requests, requests);
    QFETCH(bool, fullScreen);
    QFETCH(bool, maximized);
    QFETCH(bool, minimized);

    QtWindowFacility facility;
    // The starting state goes straight onto the widget, so the rows without requests test the
    // questions alone.
    facility.widget().setWindowState(before);
    // An empty list would make `sendAll` return its "nothing was sent" failure.
    if (!requests.isEmpty())
        QCOMPARE(sendAll(facility, requests), Answer(Done{}));
    // All three questions go to the same window in turn, so asking one must leave the state as it
    // was.
    QCOMPARE(sendAll(facility, {IsFullScreen}), Answer(fullScreen));
    QCOMPARE(sendAll(facility, {IsMaximized}), Answer(maximized));
    QCOMPARE(sendAll(facility, {IsMinimized}), Answer(minimized));
}

// clang-format off
void TestQtWindow::requestsAreAnswered_data()
{
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<Answer>("answer"); // to the last

    // The screen can be read here because QtTest runs data slots after QTEST_MAIN has built the
    // application.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect visible = screen->availableGeometry();
    QTest::newRow("initialise") << Requests{Initialise} << Answer(Done{});
    QTest::newRow("wait until the window can be shown") << Requests{WaitUntilReadyToShow} << Answer(Done{});
    // The answer mixes two rectangles: 240, 112 is the corner of the frame, while 320 by 375 is
    // the size without it.
    QTest::newRow("get bounds: the frame's top-left corner and the window's size")
        << Requests{setBounds(QSizeF(320, 375)), show(false), setBounds(QPointF(240, 112)), GetBounds}
        << Answer(QRectF(240, 112, 320, 375));
    // The size is that of the full screen, but the visible part comes from the available geometry,
    // which leaves out space such as a taskbar.
    QTest::newRow("the primary display")
        << Requests{PrimaryDisplay}
        << Answer(qelmorin::Display{screen->size(), QPointF(visible.topLeft()), QSizeF(visible.size())});
}
// clang-format on

void TestQtWindow::requestsAreAnswered()
{
    QFETCH(Requests, requests);
    QFETCH(Answer, answer);

    QtWindowFacility facility;
    QCOMPARE(sendAll(facility, requests), answer);
}

// The widgets and the primary screen need a running application object, which this macro creates.
QTEST_MAIN(TestQtWindow)
#include "tst_qtwindow.moc"

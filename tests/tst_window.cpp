// The window's start-up sequences against a facility that records requests.

#include "app/window.h"
#include "fakes.h"

#include <QTest>

using namespace qelmorin;
using enum Ask;

using Requests = QList<Request>;

namespace qelmorin {
// A request as QtTest prints it where two lists of requests differ.
char *toString(const Request &request)
{
    // QtTest frees the returned text with delete[], so it has to be a heap copy from qstrdup; the
    // characters behind c_str() last only until the end of this statement.
    return qstrdup(describe(request).c_str());
}
} // namespace qelmorin

namespace {

// What the preparation asks of a window in its normal state before it resizes
// it, and the settings it applies after the centring.
const Requests kQuestions = {WaitUntilReadyToShow, IsFullScreen, IsMaximized, IsMinimized};
// The order counts, because the tests compare whole request lists. Equal minimum and maximum sizes
// hold the window at 320 x 375.
const Requests kSettings = {
    setMinimumSize(QSizeF(320, 375)),
    setMaximumSize(QSizeF(320, 375)),
    setAlwaysOnTop(true),
    setFullScreen(false),
    setBackgroundColor({.alpha = 255, .red = 0, .green = 0, .blue = 0}),
    setSkipTaskbar(false),
    setTitle("QELMORIN"),
    setTitleBarStyle(true),
};

// The window, display and loop of one start, and what the start called.
struct Prepared
{
    // Declared before the window and the display, which are constructed with a reference to it:
    // members are initialised in declaration order and destroyed in reverse.
    fake::Loop loop;
    fake::Window window{loop};
    fake::Screen display{loop};
    fake::Log log;
    int readyCalls = 0;
    // The two outcomes of startUp() are counted apart, so a test can check that one happened once
    // and the other not at all.
    int handedOver = 0;
    int failedStarts = 0;

    // Runs the loop after starting the preparation, so a test finds the requests, log lines and
    // ready calls complete when this returns. Answers must be set beforehand.
    void prepare()
    {
        prepareWindow(
            window, display, windowSettings, [this] { ++readyCalls; }, log.sink());
        loop.runAll();
    }

    // Starts the program's start-up; its answers come with loop.runAll().
    void startUp()
    {
        // The qualification is needed: inside this member the plain name would find the member
        // itself, not the program's function.
        qelmorin::startUp(
            window, display, log.sink(), [this] { ++handedOver; }, [this] { ++failedStarts; });
    }
};

} // namespace

// QtTest finds the tests as private slots and calls each one once per row of the slot with the
// same name plus _data. Each test builds its own Prepared, so no answers, requests or counts carry
// over between rows.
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
    void failedDisplayEndsThePreparation();
    void readyStepShowsAndFocuses_data();
    void readyStepShowsAndFocuses();
    void startUpHandsOverTheRootAfterInitialising();
    void failedInitialiseStartsNothing();
};

// clang-format off
void TestWindow::preparationFollowsTheWindowState_data()
{
    QTest::addColumn<bool>("fullScreen");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<Requests>("expected");

    // The position centres the window in 800 x 600 at the origin: (800 - 320) / 2 = 240 and (600 -
    // 375) / 2 = 112.5.
    const Requests resizeAndCentre = {setBounds(QSizeF(320, 375)), GetBounds,
                                      setBounds(QPointF(240, 112.5))};
    QTest::newRow("normal window")
        << false << false << false << kQuestions + resizeAndCentre + kSettings;
    // Leaving full screen comes between two questions, so the list is written out instead of using
    // kQuestions. The same request appears a second time through kSettings.
    QTest::newRow("full screen leaves it before the resize, and again later")
        << true << false << false
        << Requests{WaitUntilReadyToShow, IsFullScreen, setFullScreen(false), IsMaximized,
                    IsMinimized}
               + resizeAndCentre + kSettings;
    // With both states set, each remedy directly follows its own question: unmaximising does not
    // skip the question about being minimised.
    QTest::newRow("maximised and minimised is unmaximised, then restored")
        << false << true << true
        << Requests{WaitUntilReadyToShow, IsFullScreen, IsMaximized, Unmaximize, IsMinimized,
                    Restore}
               + resizeAndCentre + kSettings;
}
// clang-format on

void TestWindow::preparationFollowsTheWindowState()
{
    QFETCH(bool, fullScreen);
    QFETCH(bool, maximized);
    QFETCH(bool, minimized);
    QFETCH(Requests, expected);

    Prepared p;
    p.window.answers = {
        {IsFullScreen, fullScreen}, {IsMaximized, maximized}, {IsMinimized, minimized}};
    p.prepare();

    QCOMPARE(p.window.requests, expected);
    QCOMPARE(p.readyCalls, 1);
    QVERIFY(p.log.lines.empty());
}

void TestWindow::centresInTheVisibleArea_data()
{
    QTest::addColumn<Display>("display");
    QTest::addColumn<QRectF>("reported");
    QTest::addColumn<QPointF>("placed");

    // The area's own offset is added after centring: 24 + (576 - 375) / 2 = 124.5, while x stays
    // at (800 - 320) / 2 = 240.
    QTest::newRow("visible area below a menu bar")
        << Display{{800, 600}, QPointF(0, 24), QSizeF(800, 576)} << QRectF(0, 0, 320, 375)
        << QPointF(240, 124.5);
    QTest::newRow("no visible area: the whole display")
        << Display{{800, 600}, std::nullopt, std::nullopt} << QRectF(0, 0, 320, 375)
        << QPointF(240, 112.5);
    // x is 1920 + (1920 - 320) / 2 = 2720 and y is (1040 - 375) / 2 = 332.5. The reported origin
    // (5, 5) has no part in the result.
    QTest::newRow("visible area off the origin, on a second display")
        << Display{{1920, 1080}, QPointF(1920, 0), QSizeF(1920, 1040)} << QRectF(5, 5, 320, 375)
        << QPointF(2720, 332.5);
    // The visible size is used even without its position: (700 - 320) / 2 = 190 and (500 - 375) /
    // 2 = 62.5.
    QTest::newRow("visible size without a position keeps the origin")
        << Display{{800, 600}, std::nullopt, QSizeF(700, 500)} << QRectF(0, 0, 320, 375)
        << QPointF(190, 62.5);
    // Plain centring would give -160 and -187.5, placing the window's top left corner off the
    // screen; the expected position stops at the area's origin.
    QTest::newRow("a display of no size keeps the window at its origin, on the screen")
        << Display{{0, 0}, QPointF(0, 0), QSizeF(0, 0)} << QRectF(0, 0, 320, 375) << QPointF(0, 0);
    // The reported 330 x 400 gives (800 - 330) / 2 = 235 and (600 - 400) / 2 = 100; the requested
    // 320 x 375 would give 240 and 112.5.
    QTest::newRow("the size the window reports, not the size it was given")
        << Display{{800, 600}, std::nullopt, std::nullopt} << QRectF(0, 0, 330, 400)
        << QPointF(235, 100);
}

void TestWindow::centresInTheVisibleArea()
{
    QFETCH(Display, display);
    QFETCH(QRectF, reported);
    QFETCH(QPointF, placed);

    Prepared p;
    p.display.answers = {{PrimaryDisplay, display}};
    p.window.answers = {{GetBounds, reported}};
    p.prepare();

    const Requests &requests = p.window.requests;
    // The resize is a set-bounds request too, so the placing is looked up as the request right
    // after GetBounds. indexOf gives -1 when there is none, hence the check before at().
    const qsizetype getBounds = requests.indexOf(GetBounds);
    QVERIFY(getBounds >= 0 && getBounds + 1 < requests.size());
    QCOMPARE(requests.at(getBounds + 1), setBounds(placed));
    QCOMPARE(p.display.requests, Requests{PrimaryDisplay});
}

void TestWindow::failingStepEndsThePreparation_data()
{
    QTest::addColumn<Request>("step");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("line");

    // Typed as Answer because QtTest requires a streamed value to have exactly its column's type;
    // the Request(...) and Answer(...) wrappers in the rows serve the same end.
    const Answer refused = Failure{"refused by the test"};
    QTest::newRow("waiting for the window")
        << Request(WaitUntilReadyToShow) << refused
        << "window preparation: wait until the window can be shown failed: refused by the test";
    QTest::newRow("the resize")
        << setBounds(QSizeF(320, 375)) << refused
        << "window preparation: set bounds size 320 x 375 failed: refused by the test";
    QTest::newRow("the title")
        << setTitle("QELMORIN") << refused
        << "window preparation: set title QELMORIN failed: refused by the test";
    // Even when everything but the final setting has succeeded, the ready step must not be called.
    QTest::newRow("the last setting")
        << setTitleBarStyle(true) << refused
        << "window preparation: set title-bar style normal, window buttons shown failed: "
           "refused by the test";
    // An answer can arrive without a failure and still not fit: a question needs yes or no, a
    // setting needs completion. Either mismatch ends the preparation like a refusal, with its own
    // log text.
    QTest::newRow("a question answered with completion")
        << Request(IsMaximized) << Answer(Done{})
        << "window preparation: is maximised? was answered with the wrong kind of answer";
    QTest::newRow("a setting answered with yes")
        << setAlwaysOnTop(true) << Answer(true)
        << "window preparation: set always on top on was answered with the wrong kind of answer";
}

void TestWindow::failingStepEndsThePreparation()
{
    QFETCH(Request, step);
    QFETCH(Answer, answer);
    QFETCH(QString, line);

    Prepared p;
    p.window.answers = {{step, answer}};
    p.prepare();

    // The step being the last request shows that nothing was asked of the window after it went
    // wrong.
    QCOMPARE(p.window.requests.back(), step);
    QCOMPARE(p.readyCalls, 0);
    QCOMPARE(p.log.lines, std::vector<std::string>{line.toStdString()});
}

void TestWindow::failedDisplayEndsThePreparation()
{
    Prepared p;
    p.display.answers = {{PrimaryDisplay, Failure{"no display"}}};
    p.prepare();

    // The display records its requests separately, so the window's list ends with the bounds
    // question and no placing follows.
    QCOMPARE(p.window.requests.back(), Request(GetBounds));
    QCOMPARE(p.readyCalls, 0);
    QCOMPARE(p.log.lines, std::vector<std::string>{
                              "window preparation: get the primary display failed: no display"});
}

void TestWindow::readyStepShowsAndFocuses_data()
{
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<bool>("showFails");
    QTest::addColumn<Requests>("expected");

    QTest::newRow("a normal window is shown and focused")
        << false << false << Requests{IsMinimized, show(false), Focus};
    QTest::newRow("a minimised window is restored before it is shown")
        << true << false << Requests{IsMinimized, Restore, show(false), Focus};
    QTest::newRow("a failed show makes no focus request")
        << false << true << Requests{IsMinimized, show(false)};
}

void TestWindow::readyStepShowsAndFocuses()
{
    QFETCH(bool, minimized);
    QFETCH(bool, showFails);
    QFETCH(Requests, expected);

    Prepared p;
    p.window.answers = {{IsMinimized, minimized}};
    // Appended, so the answer about being minimised stays in place and the sequence gets as far as
    // the show.
    if (showFails)
        p.window.answers.push_back({show(false), Failure{"refused by the test"}});
    // Called directly, without a preparation, so the recorded list holds the ready step's requests
    // alone.
    onWindowReady(p.window, p.log.sink());
    p.loop.runAll();

    QCOMPARE(p.window.requests, expected);
    if (showFails)
        QCOMPARE(p.log.lines, std::vector<std::string>{"window: show failed: refused by the test"});
    else
        QVERIFY(p.log.lines.empty());
}

void TestWindow::startUpHandsOverTheRootAfterInitialising()
{
    Prepared p;
    p.startUp();
    // The request is recorded at once, but its answer waits in the loop, so nothing else may have
    // been asked yet.
    QCOMPARE(p.window.requests, Requests{Initialise});
    QCOMPARE(p.handedOver, 0); // waits for the facility's answer

    p.loop.runAll();
    QCOMPARE(p.handedOver, 1);
    QCOMPARE(p.failedStarts, 0);
    // The preparation ran on to the end and showed the window.
    QCOMPARE(p.window.requests.back(), Request(Focus));
    QVERIFY(p.log.lines.empty());
}

void TestWindow::failedInitialiseStartsNothing()
{
    Prepared p;
    p.window.answers = {{Initialise, Failure{"no screen"}}};
    p.startUp();
    p.loop.runAll();

    // The list holding only Initialise proves that the preparation never began after the failure.
    QCOMPARE(p.window.requests, Requests{Initialise});
    QCOMPARE(p.handedOver, 0);
    QCOMPARE(p.failedStarts, 1);
    QCOMPARE(p.log.lines, std::vector<std::string>{"start-up: initialise failed: no screen"});
}

// No Qt application object is created; the tests step the fake loop by hand. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestWindow)
#include "tst_window.moc"

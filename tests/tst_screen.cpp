// The board screen: the page that build() describes, and the widgets that
// show it and call the board's operations; and the hook that lets the fetches
// go after the window's first frame.

#include "app/qtwindow.h"
#include "board/screen.h"
#include "board_fixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace qelmorin;

namespace {

struct Board : fake::Board
{
    // Completes the latest fetch with these rates.
    void rates(const char *buy, const char *sell)
    {
        respond(http.requests() - 1, fake::ratePage(buy, sell));
    }
};

using Step = std::function<void(Board &)>;

template<class T>
const T &at(const Page &page, std::size_t index)
{
    return std::get<T>(page.column.at(index));
}

// Records which operation each control called.
struct Calls
{
    std::vector<QString> made;
    Controls controls()
    {
        return {.refreshRates = [this] { made.push_back(QStringLiteral("refreshRates")); },
                .resetTimer = [this] { made.push_back(QStringLiteral("resetTimer")); },
                .selectInterval =
                    [this](std::int64_t m) { made.push_back(QStringLiteral("selectInterval %1").arg(m)); }};
    }
};

// A view in a window of the program's size, showing the page of `state`.
struct Shown
{
    Calls calls;
    QWidget window;
    BoardView *view;

    explicit Shown(const Page &page) : view(new BoardView(calls.controls(), &window))
    {
        window.setFixedSize(320, 375);
        view->setGeometry(0, 0, 320, 375);
        view->apply(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    QPushButton *button(const QString &label) const
    {
        for (auto *button : view->findChildren<QPushButton *>())
            if (button->text() == label)
                return button;
        return nullptr;
    }

    QLabel *label(const QString &startingWith) const
    {
        for (auto *label : view->findChildren<QLabel *>())
            if (label->text().startsWith(startingWith))
                return label;
        return nullptr;
    }
};

} // namespace

Q_DECLARE_METATYPE(Step)

class TestScreen : public QObject
{
    Q_OBJECT

private slots:
    void firstPageHasTheTenElementsInOrder();
    void pageFollowsTheBoard_data();
    void pageFollowsTheBoard();
    void chooserOffersOneTo120Minutes();
    void textsHaveTheSizesOfThePage();

    void buttonsCallTheirOperations();
    void choosingInTheOpenedListCallsSelectInterval_data();
    void choosingInTheOpenedListCallsSelectInterval();
    void closingTheListWithoutAChoiceCallsNothing();
    void wheelAndKeysOnTheClosedChooserCallNothing_data();
    void wheelAndKeysOnTheClosedChooserCallNothing();
    void tickChangesOnlyTheTimerText();
    void hiddenChooserTakesNoSpaceAndTheRowStaysCentred();
    void countingChooserIgnoresThePointer();
    void everythingFitsTheWindow();
    void afterFirstPaintRunsOnceAfterTheFirstFrame();
};

void TestScreen::firstPageHasTheTenElementsInOrder()
{
    Board board;
    const Page page = board.state.build();

    QCOMPARE(page.column.size(), std::size_t(10));
    const auto &logo = at<LogoRow>(page, 0);
    QCOMPARE(logo.lead, (Gap{20, 0}));
    QCOMPARE(logo.image, QStringLiteral(":/assets/tik.png"));
    QCOMPARE(logo.diameter, 80);
    QCOMPARE(logo.border, 3);
    QCOMPARE(logo.brand, (Text{QStringLiteral("     vantisk"), 30, false}));
    QCOMPARE(at<Gap>(page, 1), (Gap{0, 10}));
    QCOMPARE(at<Text>(page, 2), (Text{QStringLiteral("AUTO CHECK BY TIME IN :"), 0, false}));
    const auto &timer = at<TimerRow>(page, 3);
    QCOMPARE(timer.count, (Text{QStringLiteral("Timer : [ 0 ]"), 25, false}));
    QCOMPARE(timer.gap, (Gap{20, 0}));
    QCOMPARE(timer.chooser.labelSize, 15);
    QCOMPARE(at<Gap>(page, 4), (Gap{0, 10}));
    const auto &buttons = at<ButtonRow>(page, 5);
    QCOMPARE(buttons.lead, (Gap{10, 0}));
    QCOMPARE(buttons.refresh, (Button{{QStringLiteral("REFRESH Exchange Rates"), 15, true},
                                      Action::RefreshRates}));
    QCOMPARE(buttons.between, (Gap{10, 0}));
    QCOMPARE(buttons.reset, (Button{{QStringLiteral("RESET TIMER"), 12, true}, Action::ResetTimer}));
    QCOMPARE(at<Gap>(page, 6), (Gap{0, 15}));
    QCOMPARE(at<Box>(page, 7), (Box{{QStringLiteral(" Buy : "), 30, false}, 1}));
    QCOMPARE(at<Gap>(page, 8), (Gap{0, 10}));
    QCOMPARE(at<Box>(page, 9), (Box{{QStringLiteral(" SELL : "), 30, false}, 1}));
    QCOMPARE(board.state.builds(), 0); // describing the page changes nothing
}

void TestScreen::pageFollowsTheBoard_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("count");
    QTest::addColumn<qint64>("selected");
    QTest::addColumn<bool>("chooserShown");
    QTest::addColumn<QString>("buy");
    QTest::addColumn<QString>("sell");

    QTest::newRow("first screen") << Step([](Board &) {}) << "Timer : [ 0 ]" << qint64(1) << true
                                  << " Buy : " << " SELL : ";
    QTest::newRow("rates shown") << Step([](Board &b) { b.rates("89,500", "89,900"); })
                                 << "Timer : [ 0 ]" << qint64(1) << true
                                 << " Buy : 89,500  LBP " << " SELL : 89,900  LBP ";
    QTest::newRow("counting hides the chooser")
        << Step([](Board &b) { b.state.selectInterval(7); }) << "Timer : [ 420 ]" << qint64(7)
        << false << " Buy : " << " SELL : ";
    QTest::newRow("longest interval") << Step([](Board &b) { b.state.selectInterval(120); })
                                      << "Timer : [ 7200 ]" << qint64(120) << false << " Buy : "
                                      << " SELL : ";
    QTest::newRow("after a reset the last choice stays selected")
        << Step([](Board &b) {
               b.state.selectInterval(45);
               b.timers.fireRunning();
               b.state.resetTimer();
           })
        << "Timer : [ 0 ]" << qint64(45) << true << " Buy : " << " SELL : ";
    QTest::newRow("choosing 1 again while it is selected starts a countdown")
        << Step([](Board &b) { b.state.selectInterval(1); }) << "Timer : [ 60 ]" << qint64(1)
        << false << " Buy : " << " SELL : ";
    QTest::newRow("a refresh empties the boxes")
        << Step([](Board &b) {
               b.rates("1", "2");
               b.state.refreshRates();
           })
        << "Timer : [ 0 ]" << qint64(1) << true << " Buy : " << " SELL : ";
}

void TestScreen::pageFollowsTheBoard()
{
    QFETCH(Step, step);
    QFETCH(QString, count);
    QFETCH(qint64, selected);
    QFETCH(bool, chooserShown);
    QFETCH(QString, buy);
    QFETCH(QString, sell);

    Board board;
    step(board);
    const Page page = board.state.build();

    const auto &timer = at<TimerRow>(page, 3);
    QCOMPARE(timer.count.text, count);
    QCOMPARE(timer.chooser.selected, selected);
    QCOMPARE(timer.chooser.shown, chooserShown);
    QCOMPARE(timer.chooser.takesPointerInput, chooserShown);
    QCOMPARE(at<Box>(page, 7).text.text, buy);
    QCOMPARE(at<Box>(page, 9).text.text, sell);
}

void TestScreen::chooserOffersOneTo120Minutes()
{
    Board board;
    const Page page = board.state.build();
    const auto &items = at<TimerRow>(page, 3).chooser.items;

    QCOMPARE(items.size(), std::size_t(120));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::int64_t n = std::int64_t(i) + 1;
        QCOMPARE(items[i].value, n);
        QCOMPARE(items[i].label, n == 1 ? QStringLiteral("1 minute")
                                        : QStringLiteral("%1 minutes").arg(n));
    }
}

void TestScreen::textsHaveTheSizesOfThePage()
{
    Board board;
    board.rates("89,500", "89,900");
    const Page page = board.state.build();
    Shown shown(page);
    const int body = shown.view->font().pixelSize();

    const auto check = [body](const QWidget *widget, const Text &text) {
        QVERIFY2(widget, qPrintable(QStringLiteral("no widget shows \"%1\"").arg(text.text)));
        QCOMPARE(widget->font().pixelSize(), text.size > 0 ? text.size : body);
        QCOMPARE(widget->font().bold(), text.bold);
    };
    const auto &logo = at<LogoRow>(page, 0);
    const auto &timer = at<TimerRow>(page, 3);
    const auto &buttons = at<ButtonRow>(page, 5);
    check(shown.label(logo.brand.text), logo.brand);
    check(shown.label(at<Text>(page, 2).text), at<Text>(page, 2));
    check(shown.label(timer.count.text), timer.count);
    check(shown.button(buttons.refresh.label.text), buttons.refresh.label);
    check(shown.button(buttons.reset.label.text), buttons.reset.label);
    check(shown.label(at<Box>(page, 7).text.text), at<Box>(page, 7).text);
    check(shown.label(at<Box>(page, 9).text.text), at<Box>(page, 9).text);

    // The chooser's labels, closed and in the opened list alike.
    IntervalChooser *chooser = shown.view->chooser();
    QCOMPARE(chooser->font().pixelSize(), timer.chooser.labelSize);
    chooser->showPopup();
    QTRY_VERIFY(chooser->view()->isVisible());
    QCOMPARE(chooser->view()->font().pixelSize(), timer.chooser.labelSize);
    chooser->hidePopup();
}

void TestScreen::buttonsCallTheirOperations()
{
    Board board;
    Shown shown(board.state.build());

    QTest::mouseClick(shown.button(QStringLiteral("REFRESH Exchange Rates")), Qt::LeftButton);
    QTest::mouseClick(shown.button(QStringLiteral("RESET TIMER")), Qt::LeftButton);
    QTest::keyClick(shown.view, Qt::Key_F5); // the platform's Refresh key
    shown.button(QStringLiteral("RESET TIMER"))->setFocus();
    QTest::keyClick(shown.button(QStringLiteral("RESET TIMER")), Qt::Key_Return);

    QCOMPARE(shown.calls.made, (std::vector<QString>{"refreshRates", "resetTimer", "refreshRates",
                                                     "resetTimer"}));
}

void TestScreen::choosingInTheOpenedListCallsSelectInterval_data()
{
    QTest::addColumn<int>("downs");
    QTest::addColumn<QString>("call");

    QTest::newRow("the item already selected") << 0 << "selectInterval 1";
    QTest::newRow("another item") << 4 << "selectInterval 5";
}

void TestScreen::choosingInTheOpenedListCallsSelectInterval()
{
    QFETCH(int, downs);
    QFETCH(QString, call);

    Board board;
    Shown shown(board.state.build());
    IntervalChooser *chooser = shown.view->chooser();

    chooser->showPopup();
    QTRY_VERIFY(chooser->view()->isVisible());
    for (int i = 0; i < downs; ++i)
        QTest::keyClick(chooser->view(), Qt::Key_Down);
    QTest::keyClick(chooser->view(), Qt::Key_Return);

    QCOMPARE(shown.calls.made, std::vector<QString>{call});
}

void TestScreen::closingTheListWithoutAChoiceCallsNothing()
{
    Board board;
    Shown shown(board.state.build());
    IntervalChooser *chooser = shown.view->chooser();

    chooser->showPopup();
    QTRY_VERIFY(chooser->view()->isVisible());
    QTest::keyClick(chooser->view(), Qt::Key_Down);
    QTest::keyClick(chooser->view(), Qt::Key_Escape);

    QTRY_VERIFY(!chooser->view()->isVisible());
    QVERIFY(shown.calls.made.empty());
    QCOMPARE(chooser->currentText(), QStringLiteral("1 minute"));
}

void TestScreen::wheelAndKeysOnTheClosedChooserCallNothing_data()
{
    QTest::addColumn<int>("key"); // 0: a wheel turn

    QTest::newRow("wheel") << 0;
    QTest::newRow("arrow down") << int(Qt::Key_Down);
    QTest::newRow("end") << int(Qt::Key_End);
    QTest::newRow("typed digit") << int(Qt::Key_9);
}

void TestScreen::wheelAndKeysOnTheClosedChooserCallNothing()
{
    QFETCH(int, key);

    Board board;
    Shown shown(board.state.build());
    IntervalChooser *chooser = shown.view->chooser();
    chooser->setFocus();

    if (key == 0) {
        const QPointF centre = chooser->rect().center();
        QWheelEvent wheel(centre, chooser->mapToGlobal(centre), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(chooser, &wheel);
    } else {
        QTest::keyClick(chooser, Qt::Key(key), Qt::NoModifier);
    }

    QVERIFY(shown.calls.made.empty());
    QCOMPARE(chooser->currentText(), QStringLiteral("1 minute"));
    chooser->hidePopup();
}

void TestScreen::tickChangesOnlyTheTimerText()
{
    Board board;
    board.state.selectInterval(2);
    Shown shown(board.state.build());
    const auto widgets = shown.view->findChildren<QWidget *>();
    QSignalSpy itemsInserted(shown.view->chooser()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy itemsRemoved(shown.view->chooser()->model(), &QAbstractItemModel::rowsRemoved);

    board.timers.fireRunning();
    shown.view->apply(board.state.build());

    QVERIFY(shown.label(QStringLiteral("Timer : [ 119 ]")));
    QCOMPARE(shown.view->findChildren<QWidget *>(), widgets);
    QCOMPARE(itemsInserted.count(), 0);
    QCOMPARE(itemsRemoved.count(), 0);
}

void TestScreen::hiddenChooserTakesNoSpaceAndTheRowStaysCentred()
{
    Board board;
    Shown shown(board.state.build());
    IntervalChooser *chooser = shown.view->chooser();
    QVERIFY(chooser->isVisible());

    board.state.selectInterval(1);
    shown.view->apply(board.state.build());
    QTRY_VERIFY(!chooser->isVisible());
    QApplication::processEvents();

    // The timer text and its gap of 20, centred as one group.
    QLabel *count = shown.label(QStringLiteral("Timer : [ "));
    const int groupWidth = count->width() + 20;
    QVERIFY(qAbs(count->x() - (shown.view->width() - groupWidth) / 2) <= 1);
}

void TestScreen::countingChooserIgnoresThePointer()
{
    Board board;
    board.state.selectInterval(3);
    Shown shown(board.state.build());
    IntervalChooser *chooser = shown.view->chooser();

    QVERIFY(chooser->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(!chooser->isVisible());

    board.state.resetTimer();
    shown.view->apply(board.state.build());
    QVERIFY(!chooser->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTRY_VERIFY(chooser->isVisible());
    QCOMPARE(chooser->currentText(), QStringLiteral("3 minutes"));
}

void TestScreen::everythingFitsTheWindow()
{
    Board board;
    board.rates("89,500", "89,900");
    Shown shown(board.state.build());
    QApplication::processEvents();

    const QRect inside = shown.view->rect();
    for (QWidget *widget : shown.view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (!widget->isVisible())
            continue;
        QVERIFY2(inside.contains(widget->geometry()),
                 qPrintable(widget->metaObject()->className()
                            + QStringLiteral(" at %1,%2 %3x%4")
                                  .arg(widget->x())
                                  .arg(widget->y())
                                  .arg(widget->width())
                                  .arg(widget->height())));
        QVERIFY(widget->width() >= widget->minimumSizeHint().width());
    }
}

void TestScreen::afterFirstPaintRunsOnceAfterTheFirstFrame()
{
    // The window is covered by an opaque child, like the board's, so that
    // only the child paints.
    struct Child : QWidget
    {
        int paints = 0;
        void paintEvent(QPaintEvent *) override { ++paints; }
    };
    QWidget window;
    window.resize(320, 375);
    auto *child = new Child;
    child->setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);

    std::vector<int> paintsSeen; // by each run of the action
    afterFirstPaint(window, [&] { paintsSeen.push_back(child->paints); });

    QWidget other; // another window's paint is not the window's
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QApplication::processEvents();
    QVERIFY(paintsSeen.empty());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(paintsSeen.size(), std::size_t(1));
    QVERIFY(paintsSeen.front() >= 1);

    window.repaint();
    QApplication::processEvents();
    QCOMPARE(paintsSeen.size(), std::size_t(1));
}

QTEST_MAIN(TestScreen)
#include "tst_screen.moc"

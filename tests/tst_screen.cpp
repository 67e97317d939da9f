// The board screen: the widgets that show the board's pages and call its
// operations; the countdown on Qt's own timers; and the hook that lets the
// fetches go after the window's first frame.

#include "app/qt/window.h"
#include "board/qt/platform.h"
#include "board/qt/screen.h"
#include "board_fixture.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QThread>
#include <QToolTip>
#include <QVBoxLayout>

using namespace qelmorin;

namespace {

using fake::Board;
using fake::FirstFrame;

using Step = std::function<void(Board &)>;

// Records which operation each control of `view` would call.
struct Calls
{
    // In the order of the calls. Tests compare the whole vector, so a call too many fails a test
    // just as a missing one does.
    std::vector<QString> made;
    // The connected lambdas hold `this`, so a Calls must stay at its address for as long as the
    // view can emit.
    void watch(BoardView *view)
    {
        QObject::connect(view, &BoardView::refreshPressed,
                         [this] { made.push_back(QStringLiteral("refreshRates")); });
        QObject::connect(view, &BoardView::resetPressed,
                         [this] { made.push_back(QStringLiteral("resetTimer")); });
        QObject::connect(view, &BoardView::intervalChosen, [this](std::int64_t m) {
            // The minutes become part of the recorded text, so choosing 5 is recorded as
            // "selectInterval 5" and a wrong number shows up in the comparison.
            made.push_back(QStringLiteral("selectInterval %1").arg(m));
        });
    }
};

// A view in a window of the program's size, showing the board's page now and
// at each of its later frames.
struct Shown
{
    // The order of the three members matters. `window` is built before the view that takes it as
    // parent, and on destruction it deletes the view while `calls`, which the view's signals write
    // to, still exists.
    Calls calls;
    QWidget window;
    BoardView *view;

    // Builds the view, shows the board's present page on it and then follows the board. A test
    // that changes the board before it makes a Shown starts from that later page; one that changes
    // it afterwards checks the update of a view already drawn.
    explicit Shown(Board &board)
        : view(new BoardView(&window))
    {
        calls.watch(view);
        window.setFixedSize(320, 375);
        view->setGeometry(0, 0, 320, 375);
        // The page at hand is applied before the window is shown, so the first exposure already
        // has the right texts and no frame of the board is needed for it.
        view->apply(board.state.build());
        // The handler the board had is copied and still called first, so what it did for each
        // frame goes on. It must be set, since it is called without a check. The new handler holds
        // `this`, so no frame may run once the Shown is gone.
        board.onFrame = [this, kept = board.onFrame](const Page &page) {
            kept(page);
            view->apply(page);
        };
        window.show();
        // A failure here is recorded and leaves only this constructor; the test function that made
        // the Shown goes on.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Found by type, which gives the first combo box below the view, shown or hidden.
    QComboBox *chooser() const { return view->findChild<QComboBox *>(); }

    // Needs the whole text to match, and gives null when no button has it.
    QPushButton *button(const QString &label) const
    {
        for (auto *button : view->findChildren<QPushButton *>())
            if (button->text() == label)
                return button;
        return nullptr;
    }

    // The label whose text, or for a box whose accessible name, starts so.
    QLabel *label(const QString &startingWith) const
    {
        // The first match wins, and a prefix is enough: " Buy : " finds the buy box both empty and
        // with a rate in it. A caller that cares which of the two it got has to compare the
        // accessible name as well.
        for (auto *label : view->findChildren<QLabel *>())
            if (label->text().startsWith(startingWith)
                || label->accessibleName().startsWith(startingWith))
                return label;
        return nullptr;
    }

    // The widget that shows `text` whole: a label, a box, a button or the
    // chooser's item.
    QWidget *showing(const QString &text) const
    {
        // Labels are asked first, then buttons, and the chooser last, by its selected item only.
        // The accessible name counts too, because a box may draw a text that differs from the one
        // it stands for.
        for (auto *label : view->findChildren<QLabel *>())
            if (label->text() == text || label->accessibleName() == text)
                return label;
        if (QPushButton *found = button(text))
            return found;
        if (chooser()->currentText() == text)
            return chooser();
        return nullptr;
    }
};

// What `widget`'s tooltip reads when it is shown now; empty where it shows
// none.
QString tooltipShown(QWidget *widget)
{
    // A tooltip left from an earlier call would be taken for this widget's. Hiding may take effect
    // only after a delay, hence the wait below before the new one is asked for.
    QToolTip::hideText();
    // On a timeout the text returned matches no expected tooltip, so the caller's comparison fails
    // with the reason in it.
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
        return QStringLiteral("(the last tooltip stays shown)");
    const QPoint at = widget->rect().center();
    // The help event goes straight to the widget, so the result depends neither on the real
    // pointer's place nor on the delay before a tooltip appears.
    QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
    // QToolTip keeps one tooltip for the whole application, so its visibility is what tells a
    // widget without a tooltip from one that has just shown its own.
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// What a screen reader reads as `widget`'s description now.
QString describedAs(QWidget *widget)
{
    // The interface is used without a null check, so `widget` must be of a kind that Qt can
    // describe to assistive tools, as labels are.
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
}

// The local time on a day of December 2026.
std::chrono::system_clock::time_point december(int day, int hour, int minute, int second)
{
    // Built as local time and only then turned into an instant. So december(15, 14, 5, 12) reads
    // as 14:05:12 on the screen whatever time zone the test runs in.
    const QDateTime local(QDate(2026, 12, day), QTime(hour, minute, second));
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// A rate page whose buy figure is `buy` and whose sell element has no rate.
std::string pageWithoutSellRate(const char *buy)
{
    // The sell sentence has a figure but lacks the " LBP" that the buy sentence ends with. The
    // tests use this page where buy succeeds and sell fails in the same response.
    return "<!doctype html><p id=\"latest-buy\">Buy USD Rate " + std::string(buy)
           + " LBP</p><p id=\"latest-sell\">Sell USD Rate 89,900</p>";
}

// Where each character of `text` is drawn in `font` on one line: from its
// left to its right edge.
std::vector<std::pair<qreal, qreal>> characterSpans(const QString &text, const QFont &font)
{
    // The line is given no width, so it isn't wrapped and one createLine() takes the whole text,
    // provided the text has no line break in it.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    std::vector<std::pair<qreal, qreal>> spans;
    for (int i = 0; i < text.size(); ++i) {
        // cursorToX() may move the position it is given to the nearest valid cursor position, so
        // `at` is set back to `i` before the second call.
        int at = i;
        const qreal leading = line.cursorToX(&at, QTextLine::Leading);
        at = i;
        const qreal trailing = line.cursorToX(&at, QTextLine::Trailing);
        // In right-to-left text the leading edge is the right one. Sorting the two edges lets
        // callers compare left and right without knowing the direction.
        spans.emplace_back(std::min(leading, trailing), std::max(leading, trailing));
    }
    // One entry for each UTF-16 unit, at the same index as in `text`; direction controls get an
    // entry too.
    return spans;
}

} // namespace

// Lets a test table hold a Step in a column, since QTest carries the values as meta types. The
// macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Step)

class TestScreen : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs the private slots as tests. A slot whose name ends in _data isn't a test itself:
    // it fills the table for the slot of the same name, which then runs once for each row.
    void firstScreenShowsEachText_data();
    void firstScreenShowsEachText();
    void pageFollowsTheBoard_data();
    void pageFollowsTheBoard();
    void chooserOffersOneTo120Minutes();

    void buttonsCallTheirOperations();
    void windowOpensWithTheRefreshButtonFocused();
    void choosingInTheOpenedListCallsSelectInterval_data();
    void choosingInTheOpenedListCallsSelectInterval();
    void closingTheListWithoutAChoiceCallsNothing();
    void wheelAndKeysOnTheClosedChooserCallNothing_data();
    void wheelAndKeysOnTheClosedChooserCallNothing();
    void tickChangesOnlyTheTimerText();
    void hiddenChooserTakesNoSpaceAndTheRowStaysCentred();
    void countingChooserIgnoresThePointer();
    void everythingFitsTheWindow();
    void partsStandInTheColumnsOrder();
    void boxesTellWhenTheirRateWasFetched_data();
    void boxesTellWhenTheirRateWasFetched();
    void hostileFiguresStayInTheirBox_data();
    void hostileFiguresStayInTheirBox();
    void countdownStepsOnQtsTimerAndStopsAtAReset();
    void stoppedTimerSkipsAFiringAlreadyDue();
    void afterFirstPaintRunsOnceAfterTheFirstFrame();
};

void TestScreen::firstScreenShowsEachText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size"); // in pixels; 0: the board's default text size
    QTest::addColumn<bool>("bold");

    QTest::newRow("brand") << "     vantisk" << 30 << false;
    QTest::newRow("caption") << "AUTO CHECK BY TIME IN :" << 0 << false;
    QTest::newRow("count") << "Timer : [ 0 ]" << 25 << false;
    // The one row that ends up at the combo box; for it the test also opens the list and checks
    // the size there.
    QTest::newRow("chooser, closed and opened") << "1 minute" << 15 << false;
    QTest::newRow("refresh button") << "REFRESH Exchange Rates" << 15 << true;
    QTest::newRow("reset button") << "RESET TIMER" << 12 << true;
    QTest::newRow("buy box") << " Buy : " << 30 << false;
    QTest::newRow("sell box") << " SELL : " << 30 << false;
}

void TestScreen::firstScreenShowsEachText()
{
    QFETCH(QString, text);
    QFETCH(int, size);
    QFETCH(bool, bold);

    Board board(FirstFrame::Pending);
    Shown shown(board);
    QCOMPARE(board.frames, 0); // describing the page changes nothing

    QWidget *widget = shown.showing(text);
    QVERIFY2(widget, qPrintable(QStringLiteral("no widget shows \"%1\"").arg(text)));
    // A size of 0 in the table means that the widget must have the same pixel size as the view
    // itself, so the default isn't written here as a number.
    QCOMPARE(widget->font().pixelSize(), size > 0 ? size : shown.view->font().pixelSize());
    QCOMPARE(widget->font().bold(), bold);
    // The opened list is a widget with a font of its own, so the right size on the closed chooser
    // says nothing about the items in the list.
    if (QComboBox *chooser = qobject_cast<QComboBox *>(widget)) {
        chooser->showPopup();
        QTRY_VERIFY(chooser->view()->isVisible());
        QCOMPARE(chooser->view()->font().pixelSize(), size);
        chooser->hidePopup();
    }
}

// clang-format off
void TestScreen::pageFollowsTheBoard_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("interval"); // the chooser's item
    QTest::addColumn<bool>("chooserShown");
    QTest::addColumn<QString>("buy");
    QTest::addColumn<QString>("sell");

    QTest::newRow("first screen") << Step([](Board &) {}) << "Timer : [ 0 ]" << "1 minute" << true << " Buy : " << " SELL : ";
    QTest::newRow("rates shown") << Step([](Board &b) { b.rates("89,500", "89,900"); }) << "Timer : [ 0 ]" << "1 minute" << true << " Buy : 89,500  LBP " << " SELL : 89,900  LBP ";
    // The count is in seconds: 7 minutes give 7 * 60 = 420.
    QTest::newRow("counting hides the chooser") << Step([](Board &b) { b.state.selectInterval(7); }) << "Timer : [ 420 ]" << "7 minutes" << false << " Buy : " << " SELL : ";
    // The upper end of the range: 120 * 60 = 7200, the widest count that a chosen interval can
    // give.
    QTest::newRow("longest interval") << Step([](Board &b) { b.state.selectInterval(120); }) << "Timer : [ 7200 ]" << "120 minutes" << false << " Buy : " << " SELL : ";
    // The timer fires once before the reset, so the reset meets a countdown already under way. The
    // count goes back to 0, while the chooser returns with 45 minutes and not with the first item.
    QTest::newRow("after a reset the last choice stays selected") << Step([](Board &b) { b.state.selectInterval(45); b.timers.fireRunning(); b.state.resetTimer(); }) << "Timer : [ 0 ]" << "45 minutes" << true << " Buy : " << " SELL : ";
    // The selected item doesn't change here, so a countdown that started only on a change of the
    // selection would fail this row.
    QTest::newRow("choosing 1 again while it is selected starts a countdown") << Step([](Board &b) { b.state.selectInterval(1); }) << "Timer : [ 60 ]" << "1 minute" << false << " Buy : " << " SELL : ";
    QTest::newRow("a refresh empties the boxes") << Step([](Board &b) { b.rates("1", "2"); b.state.refreshRates(); }) << "Timer : [ 0 ]" << "1 minute" << true << " Buy : " << " SELL : ";
}
// clang-format on

// The view that showed the first screen shows each later page.
void TestScreen::pageFollowsTheBoard()
{
    QFETCH(Step, step);
    QFETCH(QString, count);
    QFETCH(QString, interval);
    QFETCH(bool, chooserShown);
    QFETCH(QString, buy);
    QFETCH(QString, sell);

    Board board(FirstFrame::Pending);
    Shown shown(board);
    // Run after the view is up, so that each row tests a change from the first screen; the first
    // row's empty step checks that screen itself.
    step(board);
    // Lets the work that the step left on the board's loop run, so that the page it leads to has
    // reached the view before the checks.
    board.loop.runAll();

    QVERIFY(shown.label(count));
    QCOMPARE(shown.chooser()->currentText(), interval);
    QCOMPARE(shown.chooser()->isVisible(), chooserShown);
    for (const QString &box : {buy, sell}) {
        QLabel *label = shown.label(box);
        // label() is content with a prefix, so a box still holding a rate would be found for " Buy
        // : " too. The comparison of the whole name is what catches a box that wasn't emptied.
        QVERIFY2(label && label->accessibleName() == box, qPrintable(box));
        // Qt lays widgets out in a later event, so the width may lag behind the text for a moment;
        // the check waits for it instead of reading it once.
        QTRY_COMPARE(label->width(), label->sizeHint().width()); // the box follows its text
    }
}

void TestScreen::chooserOffersOneTo120Minutes()
{
    Board board(FirstFrame::Pending);
    Shown shown(board);
    const QComboBox *chooser = shown.chooser();

    QCOMPARE(chooser->count(), 120);
    // Item n - 1 stands for n minutes, so index 0 is "1 minute", the only singular, and index 119
    // is "120 minutes".
    for (int n = 1; n <= 120; ++n)
        QCOMPARE(chooser->itemText(n - 1),
                 n == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(n));
}

void TestScreen::buttonsCallTheirOperations()
{
    Board board(FirstFrame::Pending);
    Shown shown(board);

    QTest::mouseClick(shown.button(QStringLiteral("REFRESH Exchange Rates")), Qt::LeftButton);
    QTest::mouseClick(shown.button(QStringLiteral("RESET TIMER")), Qt::LeftButton);
    // Sent to the view and not to a button, so the key must work as a shortcut of the whole
    // screen.
    QTest::keyClick(shown.view, Qt::Key_F5); // the platform's Refresh key
    shown.button(QStringLiteral("RESET TIMER"))->setFocus();
    QTest::keyClick(shown.button(QStringLiteral("RESET TIMER")), Qt::Key_Return);

    // In order: the click on refresh, the click on reset, F5, and Return on the focused reset
    // button.
    QCOMPARE(shown.calls.made,
             (std::vector<QString>{"refreshRates", "resetTimer", "refreshRates", "resetTimer"}));
}

// Enter or Space acts at once, without a Tab first.
void TestScreen::windowOpensWithTheRefreshButtonFocused()
{
    Board board(FirstFrame::Pending);
    Shown shown(board);
    shown.window.activateWindow();
    // QApplication has a focus widget only while one of its windows is active, so without this
    // wait the comparison below could meet null.
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));

    QCOMPARE(QApplication::focusWidget(), shown.button(QStringLiteral("REFRESH Exchange Rates")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(shown.calls.made, (std::vector<QString>{"refreshRates", "refreshRates"}));
}

void TestScreen::choosingInTheOpenedListCallsSelectInterval_data()
{
    QTest::addColumn<int>("downs");
    QTest::addColumn<QString>("call");

    // No Down at all: Return confirms the item that is already current. This must count as a
    // choice, or a 1 minute countdown could not be started from the first screen.
    QTest::newRow("the item already selected") << 0 << "selectInterval 1";
    // Four steps down from index 0 reach index 4, which is 5 minutes.
    QTest::newRow("another item") << 4 << "selectInterval 5";
    QTest::newRow("the last item") << 119 << "selectInterval 120";
}

void TestScreen::choosingInTheOpenedListCallsSelectInterval()
{
    QFETCH(int, downs);
    QFETCH(QString, call);

    Board board(FirstFrame::Pending);
    Shown shown(board);
    QComboBox *chooser = shown.chooser();

    chooser->showPopup();
    QTRY_VERIFY(chooser->view()->isVisible());
    // The keys go to the opened list, not to the chooser, so they move the highlight as a user's
    // keys would while the list is open.
    for (int i = 0; i < downs; ++i)
        QTest::keyClick(chooser->view(), Qt::Key_Down);
    QTest::keyClick(chooser->view(), Qt::Key_Return);

    // Exactly one call is allowed. With 119 steps down, a view that called the operation for each
    // highlighted item would record far more.
    QCOMPARE(shown.calls.made, std::vector<QString>{call});
}

void TestScreen::closingTheListWithoutAChoiceCallsNothing()
{
    Board board(FirstFrame::Pending);
    Shown shown(board);
    QComboBox *chooser = shown.chooser();

    chooser->showPopup();
    QTRY_VERIFY(chooser->view()->isVisible());
    // Moves the highlight to "2 minutes" first, so that there is something for Escape to discard.
    // Neither a call nor a changed selection may be left of it.
    QTest::keyClick(chooser->view(), Qt::Key_Down);
    QTest::keyClick(chooser->view(), Qt::Key_Escape);

    QTRY_VERIFY(!chooser->view()->isVisible());
    QVERIFY(shown.calls.made.empty());
    QCOMPARE(chooser->currentText(), QStringLiteral("1 minute"));
}

void TestScreen::wheelAndKeysOnTheClosedChooserCallNothing_data()
{
    QTest::addColumn<int>("key"); // 0: a wheel turn

    // Each of these would change the selection of an ordinary QComboBox while it is closed: the
    // wheel and Down go to the next item, End to the last, and a typed 9 to the first item that
    // starts with it.
    QTest::newRow("wheel") << 0;
    QTest::newRow("arrow down") << int(Qt::Key_Down);
    QTest::newRow("end") << int(Qt::Key_End);
    QTest::newRow("typed digit") << int(Qt::Key_9);
}

void TestScreen::wheelAndKeysOnTheClosedChooserCallNothing()
{
    QFETCH(int, key);

    Board board(FirstFrame::Pending);
    Shown shown(board);
    QComboBox *chooser = shown.chooser();
    // With the focus on the chooser, an input without effect can't be put down to the focus being
    // elsewhere.
    chooser->setFocus();

    if (key == 0) {
        const QPointF centre = chooser->rect().center();
        // An angle delta of -120 is one notch of a common wheel, turned towards the user, which on
        // a plain combo box selects the next item.
        QWheelEvent wheel(centre, chooser->mapToGlobal(centre), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(chooser, &wheel);
    } else {
        QTest::keyClick(chooser, Qt::Key(key), Qt::NoModifier);
    }

    QVERIFY(shown.calls.made.empty());
    QCOMPARE(chooser->currentText(), QStringLiteral("1 minute"));
    // A key may have opened the list without choosing anything, so the list is closed before the
    // window goes.
    chooser->hidePopup();
}

void TestScreen::tickChangesOnlyTheTimerText()
{
    Board board(FirstFrame::Pending);
    // The countdown starts before the view exists, so the first page drawn already has three
    // digits and a hidden chooser, and the later tick changes nothing but the figure.
    board.state.selectInterval(2);
    Shown shown(board);
    // Holds the pointers of all widgets below the view, nested ones included. Comparing the list
    // after the tick shows a widget that was added, removed or put elsewhere in the order.
    const auto widgets = shown.view->findChildren<QWidget *>();
    // The two spies on the model catch a refill of the chooser's 120 items, which would leave the
    // list of widgets as it was.
    QSignalSpy itemsInserted(shown.chooser()->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy itemsRemoved(shown.chooser()->model(), &QAbstractItemModel::rowsRemoved);
    // Layout requests still waiting from the showing of the window are handled here, before the
    // filter is installed, so they aren't counted as the tick's.
    QApplication::processEvents();
    // Counts the view's layout passes.
    struct Layouts : QObject
    {
        int requests = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Adds 1 for a layout request and 0 for other events. The filter returns false, so it
            // only watches and the view still handles the event.
            requests += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } layouts;
    shown.view->installEventFilter(&layouts);

    // One firing takes 2 * 60 = 120 down to 119.
    board.timers.fireRunning();
    board.loop.runAll();
    QApplication::processEvents();

    QVERIFY(shown.label(QStringLiteral("Timer : [ 119 ]")));
    QCOMPARE(shown.view->findChildren<QWidget *>(), widgets);
    QCOMPARE(itemsInserted.count(), 0);
    QCOMPARE(itemsRemoved.count(), 0);
    // A count as wide as the last one lays nothing out anew.
    QCOMPARE(layouts.requests, 0);
}

void TestScreen::hiddenChooserTakesNoSpaceAndTheRowStaysCentred()
{
    Board board(FirstFrame::Pending);
    Shown shown(board);
    QComboBox *chooser = shown.chooser();
    QVERIFY(chooser->isVisible());

    board.state.selectInterval(1);
    board.loop.runAll();
    QTRY_VERIFY(!chooser->isVisible());
    // Hiding the chooser asks for a new layout, which is carried out in a later event; the
    // positions are read only after that.
    QApplication::processEvents();

    // The timer text and its gap of 20, centred as one group.
    QLabel *count = shown.label(QStringLiteral("Timer : [ "));
    // The gap belongs to the group although nothing visible follows it. With a count 140 wide, the
    // group is 160 and starts at (320 - 160) / 2 = 80, not at 90. One pixel is allowed for the
    // halving of an odd remainder.
    const int groupWidth = count->width() + 20;
    QVERIFY(qAbs(count->x() - (shown.view->width() - groupWidth) / 2) <= 1);
}

void TestScreen::countingChooserIgnoresThePointer()
{
    Board board(FirstFrame::Pending);
    // Chosen before the view is made, so the first page applied has to hide and shut the chooser
    // by itself, without an earlier page that showed it.
    board.state.selectInterval(3);
    Shown shown(board);
    QComboBox *chooser = shown.chooser();

    QVERIFY(chooser->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(!chooser->isVisible());

    board.state.resetTimer();
    board.loop.runAll();
    // Checked at once, without a wait: the chooser must take the pointer again as soon as the page
    // after the reset is applied, while its showing may follow a little later.
    QVERIFY(!chooser->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTRY_VERIFY(chooser->isVisible());
    QCOMPARE(chooser->currentText(), QStringLiteral("3 minutes"));
}

void TestScreen::everythingFitsTheWindow()
{
    Board board(FirstFrame::Pending);
    // The rates are there before the window is, so the boxes are measured with texts in them.
    board.rates("89,500", "89,900");
    Shown shown(board);
    QApplication::processEvents();

    const QRect inside = shown.view->rect();
    // A widget's geometry is relative to its parent, so only the view's direct children can be
    // compared with the view's own rectangle.
    for (QWidget *widget : shown.view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (!widget->isVisible())
            continue;
        QVERIFY2(inside.contains(widget->geometry()), qPrintable(widget->metaObject()->className()
                                                                 + QStringLiteral(" at %1,%2 %3x%4")
                                                                       .arg(widget->x())
                                                                       .arg(widget->y())
                                                                       .arg(widget->width())
                                                                       .arg(widget->height())));
        // A widget squeezed below its minimum would lie inside the window but cut off its text, so
        // lying inside isn't enough.
        QVERIFY(widget->width() >= widget->minimumSizeHint().width());
    }
}

void TestScreen::partsStandInTheColumnsOrder()
{
    Board board(FirstFrame::Pending);
    board.rates("89,500", "89,900");
    Shown shown(board);
    QApplication::processEvents();

    // From top to bottom, each below the one before it.
    const std::vector<std::pair<const char *, QWidget *>> column{
        {"logo", shown.view->findChild<LogoBox *>()},
        {"brand", shown.label(QStringLiteral("     vantisk"))},
        {"caption", shown.label(QStringLiteral("AUTO CHECK BY TIME IN :"))},
        {"count", shown.label(QStringLiteral("Timer : [ 0 ]"))},
        {"refresh button", shown.button(QStringLiteral("REFRESH Exchange Rates"))},
        {"buy box", shown.label(QStringLiteral(" Buy : 89,500  LBP "))},
        {"sell box", shown.label(QStringLiteral(" SELL : 89,900  LBP "))},
    };
    // A missing part ends the test here, under its name in the table, because the code below uses
    // the pointers without a check.
    for (const auto &[what, widget] : column)
        QVERIFY2(widget, what);
    QWidget *logo = column[0].second;
    // The brand stands beside the logo and not below it, so the two are compared by the height of
    // their middles.
    QCOMPARE(column[1].second->geometry().center().y(), logo->geometry().center().y());
    for (std::size_t i = 2; i < column.size(); ++i) {
        // The caption, at index 2, is measured against the logo at index 0, since the brand at
        // index 1 shares the logo's row. From index 3 on, the part above is the entry before.
        const QWidget *above = column[i == 2 ? 0 : i - 1].second;
        QVERIFY2(column[i].second->y() >= above->y() + above->height(),
                 qPrintable(
                     QStringLiteral("%1 not below %2").arg(column[i].first, column[i - 1].first)));
    }

    // The logo: a circle of 80 from 20 from the left, with the picture in
    // it, and the brand directly after it.
    QCOMPARE(logo->geometry(), QRect(20, logo->y(), 80, 80));
    // A logo box made with an empty path serves as the reference. With the same palette, a
    // difference between the two images shows that the logo draws more than a box without a
    // picture does.
    LogoBox empty{QString()};
    empty.setPalette(logo->palette());
    QVERIFY(logo->grab().toImage() != empty.grab().toImage());
    // The logo's left edge plus its width: 20 + 80 = 100, with no gap between.
    QCOMPARE(column[1].second->x(), 100);

    // The gaps, between the rows' edges: a row is as high as its highest
    // part.
    const auto top = [](std::initializer_list<const QWidget *> row) {
        // Starts at the largest int so that the first widget sets the value; bottom() starts at
        // the smallest for the same reason.
        int y = INT_MAX;
        for (const QWidget *w : row)
            y = std::min(y, w->y());
        return y;
    };
    const auto bottom = [](std::initializer_list<const QWidget *> row) {
        int y = INT_MIN;
        for (const QWidget *w : row)
            y = std::max(y, w->y() + w->height());
        return y;
    };
    const QWidget *caption = column[2].second, *count = column[3].second;
    const QWidget *chooser = shown.chooser(), *refresh = column[4].second;
    const QWidget *reset = shown.button(QStringLiteral("RESET TIMER"));
    const QWidget *buy = column[5].second, *sell = column[6].second;
    QCOMPARE(caption->y() - bottom({logo}), 10);
    // No gap between these two rows, unlike the others: the higher of count and chooser begins
    // right where the caption ends.
    QCOMPARE(top({count, chooser}), bottom({caption}));
    QCOMPARE(chooser->x() - (count->x() + count->width()), 20);
    QCOMPARE(top({refresh, reset}) - bottom({count, chooser}), 10);
    QCOMPARE(refresh->x(), 10);
    QCOMPARE(reset->x() - (refresh->x() + refresh->width()), 10);
    QCOMPARE(buy->y() - bottom({refresh, reset}), 15);
    QCOMPARE(sell->y() - bottom({buy}), 10);

    // Each box in a border of 1.
    for (const QWidget *box : {buy, sell}) {
        // The cast holds because both pointers came from label(), which returns a QLabel.
        QCOMPARE(static_cast<const QLabel *>(box)->frameShape(), QFrame::Box);
        QCOMPARE(static_cast<const QLabel *>(box)->lineWidth(), 1);
    }
}

// clang-format off
void TestScreen::boxesTellWhenTheirRateWasFetched_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("buy");  // the buy box's tooltip, which is its description
    QTest::addColumn<QString>("sell"); // the sell box's

    QTest::newRow("before the first fetch: none") << Step([](Board &) {}) << QString() << QString();
    QTest::newRow("a good fetch")
        << Step([](Board &b) {
               b.loop.clock = december(15, 14, 5, 12);
               b.rates("89,500", "89,900");
           })
        << "Fetched on 15 Dec at 14:05:12" << "Fetched on 15 Dec at 14:05:12";
    QTest::newRow("fetched before midnight, read after it: the day is named")
        << Step([](Board &b) {
               b.loop.clock = december(14, 23, 59, 40);
               b.rates("89,500", "89,900");
               b.loop.clock = december(15, 0, 0, 15);
               b.passSeconds(); // nothing runs, nothing changes
           })
        << "Fetched on 14 Dec at 23:59:40" << "Fetched on 14 Dec at 23:59:40";
    // The day is written without a leading zero, the hour, minute and second with one: 1 Dec at
    // 07:08:09.
    QTest::newRow("a good fetch on the first of a month, in the morning")
        << Step([](Board &b) {
               b.loop.clock = december(1, 7, 8, 9);
               b.rates("89,500", "89,900");
           })
        << "Fetched on 1 Dec at 07:08:09" << "Fetched on 1 Dec at 07:08:09";
    QTest::newRow("after a refresh: none")
        << Step([](Board &b) {
               b.loop.clock = december(15, 9, 0, 0);
               b.rates("89,500", "89,900");
               b.state.refreshRates();
           })
        << QString() << QString();
    // The clock moves on by two seconds between the refresh and its answer, so a time left over
    // from the first fetch, 09:00:00, would show.
    QTest::newRow("the refresh's fetch sets its own time")
        << Step([](Board &b) {
               b.loop.clock = december(15, 9, 0, 0);
               b.rates("89,500", "89,900");
               b.state.refreshRates();
               b.loop.clock = december(15, 9, 0, 2);
               b.rates("89,600", "90,000");
           })
        << "Fetched on 15 Dec at 09:00:02" << "Fetched on 15 Dec at 09:00:02";
    QTest::newRow("the same figures fetched later")
        << Step([](Board &b) {
               b.loop.clock = december(15, 9, 0, 0);
               b.rates("89,500", "89,900");
               b.loop.clock = december(15, 9, 30, 0);
               // Starts a second fetch for the rates() below to answer. The figures are the same,
               // so only the time tells the two fetches apart.
               b.state.fetchExchangeRates();
               b.rates("89,500", "89,900");
           })
        << "Fetched on 15 Dec at 09:30:00" << "Fetched on 15 Dec at 09:30:00";
    QTest::newRow("a good buy with a failed sell after a refresh: the buy box only")
        << Step([](Board &b) {
               b.loop.clock = december(15, 10, 30, 0);
               b.respond(0, pageWithoutSellRate("89,500"));
           })
        << "Fetched on 15 Dec at 10:30:00" << QString();
    QTest::newRow("a failed sell keeps the time of the rate it keeps")
        << Step([](Board &b) {
               b.loop.clock = december(15, 10, 30, 0);
               b.rates("89,500", "89,900");
               b.loop.clock = december(15, 10, 45, 0);
               b.state.fetchExchangeRates();
               // The answer goes to the latest request, whose index is the number of requests less
               // one. Buy succeeds and takes the time 10:45:00; sell fails and keeps its rate from
               // 10:30:00 with that time.
               b.respond(b.fetches.requests() - 1, pageWithoutSellRate("89,600"));
           })
        << "Fetched on 15 Dec at 10:45:00" << "Fetched on 15 Dec at 10:30:00";
    QTest::newRow("a failed fetch leaves the times as they were")
        << Step([](Board &b) {
               b.loop.clock = december(15, 10, 30, 0);
               b.rates("89,500", "89,900");
               b.loop.clock = december(15, 10, 31, 0);
               b.state.fetchExchangeRates();
               b.fetches.fail(b.fetches.requests() - 1, "GET https://rates.test/: refused");
               b.loop.runAll();
           })
        << "Fetched on 15 Dec at 10:30:00" << "Fetched on 15 Dec at 10:30:00";
    QTest::newRow("across a countdown refresh")
        << Step([](Board &b) {
               b.loop.clock = december(15, 11, 0, 0);
               b.rates("89,500", "89,900");
               b.state.selectInterval(1);
               b.loop.runAll();
               // The clock runs from 11:01:01 to 11:02:01 in 61 steps, one more than the 60
               // seconds of the interval, so that the countdown's end and its refresh fall within
               // the loop.
               for (int second = 1; second <= 61; ++second) {
                   b.loop.clock = december(15, 11, 1, 0) + std::chrono::seconds(second);
                   b.passSeconds();
               }
               // A failing QCOMPARE leaves only this lambda, not the test; the test function asks
               // currentTestFailed() after the step for that reason.
               QCOMPARE(b.buyBox(), QStringLiteral(" Buy : ")); // the refresh emptied it
               b.loop.clock = december(15, 11, 2, 3);
               // Answered at 11:02:03, after the refresh, and that is the time the boxes must
               // name, not the time when the countdown ended.
               b.rates("89,600", "90,000");
           })
        << "Fetched on 15 Dec at 11:02:03" << "Fetched on 15 Dec at 11:02:03";
}
// clang-format on

void TestScreen::boxesTellWhenTheirRateWasFetched()
{
    QFETCH(Step, step);
    QFETCH(QString, buy);
    QFETCH(QString, sell);

    Board board(FirstFrame::Drawn);
    // Shown before the step runs, so the tooltips have to come, change and go with the later
    // pages.
    Shown shown(board);
    step(board);
    board.loop.runAll();
    if (QTest::currentTestFailed())
        return;
    // A box without a rate tells nothing.
    QVERIFY(board.state.buy().isEmpty() == buy.isEmpty());
    // Ties the table to the board: a row may expect no tooltip only where the board has no rate,
    // and must expect one where it has.
    QVERIFY(board.state.sell().isEmpty() == sell.isEmpty());

    // The time is the box's tooltip and accessible description, and nothing
    // else of the box tells it.
    for (const auto &[text, tooltip] :
         {std::pair{QStringLiteral(" Buy : ") + board.state.buy(), buy},
          std::pair{QStringLiteral(" SELL : ") + board.state.sell(), sell}}) {
        QLabel *label = shown.label(text);
        QVERIFY(label);
        QCOMPARE(tooltipShown(label), tooltip);
        QCOMPARE(describedAs(label), tooltip);
        // The box was found by the start of its text, so this confirms that it holds the whole of
        // it, and that the time isn't part of the name.
        QCOMPARE(label->accessibleName(), text);
    }
}

// clang-format off
void TestScreen::hostileFiguresStayInTheirBox_data()
{
    QTest::addColumn<QString>("figure"); // the figure on the rate page
    QTest::addColumn<bool>("shortened");

    QTest::newRow("right-to-left override") << QStringLiteral("\u202E89,900") << false;
    QTest::newRow("left-to-right override, then a right-to-left one")
        << QStringLiteral("\u202D89\u202E,900") << false;
    // U+2069 ends an isolate. If the screen put the figure into an isolate with this character
    // left in, the page would close it early and the override behind it would reach the suffix.
    QTest::newRow("end of an isolate it did not open, then an override")
        << QStringLiteral("\u2069\u202E89,900") << false;
    // An isolate without an end runs to the end of the paragraph and would take the suffix " LBP"
    // with it.
    QTest::newRow("right-to-left isolate left open")
        << QStringLiteral("\u206789,900") << false;
    QTest::newRow("embedding closed twice")
        << QStringLiteral("\u202B89\u202C\u202C,900") << false;
    // Not direction controls but characters with a direction of their own, so dropping the
    // controls doesn't settle their order.
    QTest::newRow("Arabic digits") << QStringLiteral("\u0668\u0669\u066C\u0669\u0660\u0660")
                                   << false;
    // Drawn as they are, the breaks would make the box several lines high.
    QTest::newRow("line feeds") << QStringLiteral("\n89\n\n900\n") << false;
    QTest::newRow("carriage returns and line feeds")
        << QStringLiteral("89\r\n900\r\n\r\n") << false;
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("89\u2028,900\u2029x") << false;
    QTest::newRow("tabs") << QStringLiteral("\t89\t900\t") << false;
    QTest::newRow("form feed") << QStringLiteral("89\f900") << false;
    QTest::newRow("5,000 digits") << QString(5000, u'9') << true;
    QTest::newRow("5,000 digits after a right-to-left override")
        << QStringLiteral("\u202E") + QString(5000, u'9') << true;
    // Nothing in this figure is visible, yet its length alone must lead to the shortened form.
    QTest::newRow("5,000 line feeds") << QString(5000, u'\n') << true;
    // Seven characters 40 times make 280, with short lines. Only once the breaks are gone does the
    // figure become too wide for the box.
    QTest::newRow("one wide figure with line breaks")
        << QStringLiteral("89,900\n").repeated(40) << true;
}
// clang-format on

void TestScreen::hostileFiguresStayInTheirBox()
{
    QFETCH(QString, figure);
    QFETCH(bool, shortened);

    Board board(FirstFrame::Pending);
    board.loop.clock = december(15, 14, 5, 12);
    // The buy sentence is an ordinary one, so that the buy box can serve as the measure of a
    // normal height. The hostile figure is escaped for HTML, so it reaches the parser as text and
    // not as markup.
    const std::string html = "<!doctype html><p id=\"latest-buy\">Buy USD Rate 89,500 LBP</p>"
                             "<p id=\"latest-sell\">Sell USD Rate "
                             + figure.toHtmlEscaped().toStdString() + " LBP</p>";
    board.respond(0, html);
    // The rate text is the figure as cut (the parser reads a carriage return
    // as a line feed), unchanged by the screen.
    QString cut = figure;
    // The pairs are replaced first; otherwise each would turn into two line feeds.
    // "89\r\n900\r\n\r\n" becomes "89\n900\n\n".
    cut.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    QCOMPARE(board.state.sell(), fake::rate(cut));

    Shown shown(board);
    QApplication::processEvents();
    // The accessible name holds the full, unchanged rate, so it finds the box even where the drawn
    // text was cleaned or shortened.
    const QString name = QStringLiteral(" SELL : ") + board.state.sell();
    QLabel *box = shown.label(name);
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), name);
    QLabel *buy = shown.label(QStringLiteral(" Buy : "));
    QVERIFY(buy);

    // Inside the window, at its full size, and one line high like the buy box.
    const QString drawn = box->text();
    QVERIFY2(shown.view->rect().contains(box->geometry()),
             qPrintable(QStringLiteral("%1 wide at %2").arg(box->width()).arg(box->x())));
    // Together with the check above: the box fits because its text was made short enough, not
    // because the layout cut it down.
    QVERIFY(box->width() >= box->sizeHint().width());
    QCOMPARE(box->height(), buy->height());
    // Control characters and both Unicode separators are looked for one by one, since such a
    // character could break the line or be drawn as a stray sign.
    for (const QChar c : drawn)
        QVERIFY2(
            c.category() != QChar::Other_Control && c.category() != QChar::Separator_Line
                && c.category() != QChar::Separator_Paragraph,
            qPrintable(QStringLiteral("U+%1 drawn").arg(c.unicode(), 4, 16, QLatin1Char('0'))));

    // The page's own direction controls dropped: one isolate holds the
    // figure.
    QCOMPARE(std::count_if(drawn.begin(), drawn.end(),
                           [](QChar c) {
                               // The first range holds the embeddings, the overrides and their end
                               // mark, the second the isolates and theirs. Two in all leave room
                               // for one opening and one closing character.
                               return (c >= u'\u202A' && c <= u'\u202E')
                                      || (c >= u'\u2066' && c <= u'\u2069');
                           }),
             2);
    // U+2068 takes its direction from the first strong character inside it, so a figure in either
    // script gets a fitting order without affecting the text around it.
    QCOMPARE(drawn.count(QChar(0x2068)), 1);

    // The label first and the suffix last, each in its own order, left and
    // right of everything of the figure.
    const QString label = QStringLiteral(" SELL : ");
    const QString suffix = QStringLiteral("  LBP ");
    QVERIFY(drawn.startsWith(label));
    QVERIFY(drawn.endsWith(suffix));
    // The ellipsis must be there exactly when the row says the figure was too long, so a short
    // figure may not be cut either.
    QCOMPARE(drawn.contains(QStringLiteral("\u2026")), shortened);
    const auto spans = characterSpans(drawn, box->font());
    // The figure lies between the label of 8 characters and the suffix of 6. For "89,900" in its
    // isolate, 8 characters, the text is 22 long and the figure takes the indexes 8 to 15.
    const qsizetype suffixStart = drawn.size() - suffix.size();
    qreal figureLeft = spans[label.size()].first, figureRight = spans[label.size()].second;
    // The characters of a right-to-left figure aren't drawn in the order of their indexes, so its
    // extent is the smallest left and the largest right edge over all of them.
    for (qsizetype i = label.size(); i < suffixStart; ++i) {
        figureLeft = std::min(figureLeft, spans[i].first);
        figureRight = std::max(figureRight, spans[i].second);
    }
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        if (i >= label.size() && i < suffixStart)
            continue;
        const bool inLabel = i < label.size();
        // Half a pixel is allowed for the rounding of fractional positions.
        QVERIFY2(inLabel ? spans[i].second <= figureLeft + 0.5
                         : spans[i].first >= figureRight - 0.5,
                 qPrintable(
                     QStringLiteral("character %1 of \"%2\" at %3 to %4, the figure from %5 to %6")
                         .arg(i)
                         .arg(drawn.left(40))
                         .arg(spans[i].first)
                         .arg(spans[i].second)
                         .arg(figureLeft)
                         .arg(figureRight)));
        // Within the label and within the suffix, each character must stand right of the one
        // before. The suffix's first character is left out, as its neighbour belongs to the figure
        // and may be drawn anywhere inside that.
        if (i > 0 && i != suffixStart)
            QVERIFY2(spans[i].first >= spans[i - 1].second - 0.5,
                     qPrintable(QStringLiteral("character %1 of \"%2\" left of the one before it")
                                    .arg(i)
                                    .arg(drawn)));
    }

    // A shortened figure follows the time in full in the tooltip.
    const QString note = QStringLiteral("Fetched on 15 Dec at 14:05:12");
    // The tooltip has the figure without the suffix, so the suffix's 6 characters are taken off
    // the end of the rate.
    QString line = board.state.sell().chopped(suffix.size());
    // Each break or control becomes one space and isn't dropped, so the length stays the same.
    // Direction controls belong to another category and stay in the expected text.
    for (QChar &c : line)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph)
            c = u' ';
    QCOMPARE(tooltipShown(box), shortened ? note + u'\n' + line : note);
    QCOMPARE(describedAs(box), tooltipShown(box));
}

void TestScreen::countdownStepsOnQtsTimerAndStopsAtAReset()
{
    using namespace std::chrono_literals;
    // The board on Qt's own loop and timers; its fetches never complete.
    fake::Loop unanswered;
    // This fake loop is never run, and the state below gets the Qt loop instead; so the fetches
    // stay open while the countdown runs.
    fake::Rates fetches(unanswered, fake::kRateUrl);
    fake::Log log;
    QObject context;
    QtEventLoop loop(&context);
    QtTimerFactory timers;
    QStringList counts; // each count drawn, once
    // Declared after the loop, the fetches, the timers and the log it is given, so it is destroyed
    // before them. Pages that repeat the last count add no entry, so `counts` grows only when the
    // timer text changes.
    MyAppState state({loop, fetches, timers, log.sink()}, [&counts](const Page &page) {
        if (counts.isEmpty() || counts.back() != page.count)
            counts << page.count;
    });

    QElapsedTimer clock;
    clock.start();
    state.selectInterval(1);
    // Four texts, 60 to 57, need three firings, about three seconds. The limit of ten leaves room
    // for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(counts.size(), 4, 10'000);
    // One step a second: no other timer, nor a shorter period, counts too.
    QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(counts,
             (QStringList{"Timer : [ 60 ]", "Timer : [ 59 ]", "Timer : [ 58 ]", "Timer : [ 57 ]"}));

    state.resetTimer();
    QTRY_COMPARE(counts.back(), QStringLiteral("Timer : [ 0 ]"));
    // Taken only after the reset has been drawn, so that a later entry can come from nothing but a
    // countdown still running.
    const qsizetype drawn = counts.size();
    // Two seconds on a timer of the same kind: the countdown's, had it run
    // on, would have stepped.
    int seconds = 0;
    // The handle is kept for the length of the wait, because letting go of it ends the timer.
    const auto probe = timers.start(1s, [&seconds](PeriodicTimer &) { ++seconds; });
    QTRY_COMPARE_WITH_TIMEOUT(seconds, 2, 10'000);
    QCOMPARE(counts.size(), drawn);
    QCOMPARE(state.seconds(), 0);
}

// At an interval's end the countdown stops and destroys the timer that fired
// from within its firing.
void TestScreen::stoppedTimerSkipsAFiringAlreadyDue()
{
    using namespace std::chrono_literals;
    QtTimerFactory timers;
    int firings = 0;
    std::unique_ptr<PeriodicTimer> first, second;
    // Whichever timer fires first destroys both, itself included. The other one's firing is due in
    // the same pass of the loop and must not come any more.
    const auto action = [&](PeriodicTimer &) {
        ++firings;
        first.reset();
        second.reset();
    };
    first = timers.start(20ms, action);
    second = timers.start(20ms, action);
    // Both are due when the loop next looks at its timers.
    QThread::msleep(100);

    int probes = 0;
    const auto probe = timers.start(20ms, [&probes](PeriodicTimer &) { ++probes; });
    // Three firings of a fresh timer show that the loop has been through its timers several times,
    // so a leftover firing would have come by now.
    QTRY_VERIFY(probes >= 3);
    QCOMPARE(firings, 1);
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
    // Records how often the child had been painted when the action ran, which gives both the
    // number of runs and their place relative to the first paint.
    afterFirstPaint(window, [&] { paintsSeen.push_back(child->paints); });

    QWidget other; // another window's paint is not the window's
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    // Gives an action wrongly queued by the other window's paint the chance to run before the
    // check.
    QApplication::processEvents();
    QVERIFY(paintsSeen.empty());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(paintsSeen.size(), std::size_t(1));
    // At least one paint came before the action; more are allowed, since the platform may paint a
    // new window several times.
    QVERIFY(paintsSeen.front() >= 1);

    // Paints again at once. The events are then processed as well, so that a second run, direct or
    // queued, would be seen.
    window.repaint();
    QApplication::processEvents();
    QCOMPARE(paintsSeen.size(), std::size_t(1));
}

// Supplies main() with an application object and runs the slots of TestScreen. The include after
// it is needed because a class with Q_OBJECT defined in a .cpp file gets its generated code from
// the matching .moc.
QTEST_MAIN(TestScreen)
#include "tst_screen.moc"

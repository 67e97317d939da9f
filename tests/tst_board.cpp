// The board state, its fetches and its countdown, on a hand-stepped loop,
// rate fetch and timers.

#include "board_fixture.h"

#include <QTest>

using namespace qelmorin;

namespace {

using fake::Board;
using fake::FirstFrame;
using fake::kRateUrl;
using fake::rate;
using fake::ratePage;
using Step = std::function<void(Board &)>;

// A failed check here returns from this helper, not from the test that called it: the failure is
// recorded and the caller goes on to its next line.
void verifyInvariants(const Board &board)
{
    const QString broken = fake::invariantsBroken(board.state, board.timers);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot named with _data first, to fill the
// table of rows for the test of the same name. Each run builds its own Board, so rows and tests
// share no state and fetch 0 is the start-up fetch in all of them.
class TestBoard : public QObject
{
    Q_OBJECT

private slots:
    void startsIdleWithOneFetchAndAnEmptyFirstFrame();
    void updatesBeforeAFrameGiveOneBuild();
    void nestedUpdateAppliesBothChangesBeforeTheFrame();

    void completedFetchAppliesItsOutcome_data();
    void completedFetchAppliesItsOutcome();
    void bothRatesOfAFetchReachOneFrame();
    void refreshEmptiesBothRatesAndFetchesAgain();
    void overlappingFetchesShowTheOneCompletedLast();
    void fetchUnderWayFillsTheEmptiedBoxes_data();
    void fetchUnderWayFillsTheEmptiedBoxes();

    void oneMinuteCycle();
    void longestIntervalRefreshesEvery7201Firings();
    void endOfIntervalGivesOneFrameWithEmptyRatesAndTheFullCount();
    void resetReturnsToIdle_data();
    void resetReturnsToIdle();
    void choiceAfterResetStartsFromTheFullCount();
    void stoppedTimerNeverCountsAgain();
    void refreshDuringACountdownLeavesTheCountAlone();
};

void TestBoard::startsIdleWithOneFetchAndAnEmptyFirstFrame()
{
    // Draining the loop draws the frame but leaves the start-up fetch waiting, because the fake
    // posts an outcome only when the test completes the fetch.
    Board board(FirstFrame::Drawn);
    const MyAppState &s = board.state;

    QCOMPARE(s.buy(), QString());
    QCOMPARE(s.sell(), QString());
    QCOMPARE(s.minutes(), std::int64_t(1));
    QCOMPARE(s.seconds(), std::int64_t(0));
    QCOMPARE(s.chooserTakesPointerInput(), true);
    QCOMPARE(s.chooserShown(), true);
    QCOMPARE(board.timers.newest(), nullptr);
    // newest() is also null after a timer was started and destroyed; the count of starts rules
    // that out.
    QCOMPARE(board.timers.started, 0);
    QCOMPARE(board.fetches.requests(), std::size_t(1));

    // The first frame does not wait for the page, which may never come.
    QCOMPARE(board.frames, 1);
    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : "));
    QCOMPARE(board.sellBox(), QStringLiteral(" SELL : "));
    QCOMPARE(board.count(), QStringLiteral("Timer : [ 0 ]"));
    QCOMPARE(board.lastPage->minutes, std::int64_t(1));
    QVERIFY(board.lastPage->chooserShown);
    QVERIFY(board.lastPage->chooserTakesPointerInput);
}

void TestBoard::updatesBeforeAFrameGiveOneBuild()
{
    Board board(FirstFrame::Drawn);
    const int before = board.frames;

    // An update that changes nothing still asks for a frame, so frames can be counted without
    // touching the state.
    board.state.update([] {});
    QCOMPARE(board.frames, before); // the frame comes after the current event
    board.loop.runAll();
    QCOMPARE(board.frames, before + 1);

    board.state.update([] {});
    board.state.update([] {});
    board.state.update([] {});
    board.loop.runAll();
    // One frame came from the single update above and one from the three updates together.
    QCOMPARE(board.frames, before + 2);
}

void TestBoard::nestedUpdateAppliesBothChangesBeforeTheFrame()
{
    Board board(FirstFrame::Drawn);
    const int before = board.frames;
    bool innerRanFirst = false;

    board.state.update([&] {
        // The inner update comes while the outer change is still running, so update() must allow
        // re-entry. Neither may draw at once, or a page could show half of the outer change.
        board.state.update([&] { innerRanFirst = true; });
        QVERIFY(innerRanFirst); // applied at once, before the outer change goes on
        board.state.selectInterval(5);
    });
    board.loop.runAll();

    QCOMPARE(board.frames, before + 1);
    // Five minutes are 5 * 60 = 300 seconds, and no timer has fired yet. The page thus holds what
    // was changed after the inner update returned.
    QCOMPARE(board.count(), QStringLiteral("Timer : [ 300 ]"));
}

void TestBoard::completedFetchAppliesItsOutcome_data()
{
    // Which page makes which outcome is decided, and tested, in the
    // extraction (tst_rates); here the board applies each kind of outcome.
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // a failed request where set
    QTest::addColumn<QString>("buy");
    QTest::addColumn<QString>("sell");
    QTest::addColumn<bool>("reported");

    // These are the rates that the test's first fetch puts on the board, so a row expecting one of
    // them says that the second fetch left that rate alone.
    const QString oldBuy = rate("1");
    const QString oldSell = rate("2");
    const auto page = [](const char *buy, const char *sell) {
        return QString::fromStdString(ratePage(buy, sell));
    };

    QTest::newRow("both rates set") << page("89,500", "89,900") << 200 << QString()
                                    << rate("89,500") << rate("89,900") << false;
    // The body holds good rates on purpose: if the status were ignored, 3 and 4 would appear
    // instead of the old texts.
    QTest::newRow("a silent failure changes nothing")
        << page("3", "4") << 404 << QString() << oldBuy << oldSell << false;
    // The body and the status are not used in this row, since a set error makes the test call
    // fail() instead of respond().
    QTest::newRow("a reported failure changes nothing")
        << QString() << 0 << "GET https://rates.test/: Connection refused" << oldBuy << oldSell
        << true;
    // An empty figure makes ratePage() leave out the whole buy element. That is expected to be
    // silent and not to keep the sell rate from being applied.
    QTest::newRow("a rate not set keeps its old text")
        << page("", "4") << 200 << QString() << oldBuy << rate("4") << false;
    // The sell text ends right after its figure, with no LBP behind it. The outcome then carries
    // both a buy rate and a failure, and the board has to apply the one and report the other.
    QTest::newRow("a rate set before a reported failure stays")
        << "<p id=latest-buy>Buy USD Rate 3 LBP</p><p id=latest-sell>Sell USD Rate 4</p>" << 200
        << QString() << rate("3") << oldSell << true;
}

void TestBoard::completedFetchAppliesItsOutcome()
{
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QString, buy);
    QFETCH(QString, sell);
    QFETCH(bool, reported);

    Board board(FirstFrame::Drawn);
    // Known rates go in first, so that a rate that was kept can be told from one that was emptied.
    board.respond(0, ratePage("1", "2"));
    QVERIFY(board.log.lines.empty());

    // refreshRates() would empty both rates before fetching, and the rows that expect the old
    // texts could not hold.
    board.state.fetchExchangeRates();
    if (error.isEmpty())
        board.fetches.respond(1, status, body.toStdString());
    else
        board.fetches.fail(1, error.toStdString());
    // Both branches above only post the outcome; it reaches the board here.
    board.loop.runAll();

    QCOMPARE(board.state.buy(), buy);
    QCOMPARE(board.state.sell(), sell);
    QCOMPARE(board.log.lines.size(), std::size_t(reported ? 1 : 0));
    if (reported)
        QVERIFY(board.log.lines[0].find(kRateUrl) != std::string::npos);
    // Nothing else on the board changes.
    QCOMPARE(board.state.seconds(), std::int64_t(0));
    QCOMPARE(board.state.minutes(), std::int64_t(1));
    QCOMPARE(board.state.chooserShown(), true);
}

void TestBoard::bothRatesOfAFetchReachOneFrame()
{
    Board board(FirstFrame::Drawn);
    const int before = board.frames;

    board.respond(0, ratePage("89,500", "89,900"));

    // This holds only if both rates are set before the frame's task runs; a frame between them
    // would show a new buy rate beside an old sell rate.
    QCOMPARE(board.frames, before + 1);
    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : 89,500  LBP "));
    QCOMPARE(board.sellBox(), QStringLiteral(" SELL : 89,900  LBP "));
}

void TestBoard::refreshEmptiesBothRatesAndFetchesAgain()
{
    Board board(FirstFrame::Drawn);
    board.respond(0, ratePage("1", "2"));

    board.state.refreshRates();
    board.loop.runAll();
    // Completed fetches stay in this count, so it is also the index that the next fetch will get.
    QCOMPARE(board.fetches.requests(), std::size_t(2));
    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : "));
    QCOMPARE(board.sellBox(), QStringLiteral(" SELL : "));

    // A failed fetch leaves the boxes empty.
    board.fetches.fail(1, "timed out");
    board.loop.runAll();
    QCOMPARE(board.state.buy(), QString());
    QCOMPARE(board.state.sell(), QString());
    QCOMPARE(board.log.lines.size(), std::size_t(1));
}

void TestBoard::overlappingFetchesShowTheOneCompletedLast()
{
    Board board(FirstFrame::Drawn);
    board.state.refreshRates();
    board.state.refreshRates();
    QCOMPARE(board.fetches.requests(), std::size_t(3));

    // Fetch 2, the newest, completes first and the older fetch 1 after it. The board shows 20 and
    // 21: the order of completion decides, not the order in which the fetches started. Fetch 0
    // stays unanswered.
    board.respond(2, ratePage("30", "31"));
    board.respond(1, ratePage("20", "21"));

    QCOMPARE(board.state.buy(), rate("20"));
    QCOMPARE(board.state.sell(), rate("21"));
}

void TestBoard::fetchUnderWayFillsTheEmptiedBoxes_data()
{
    QTest::addColumn<Step>("meanwhile"); // what happens while the fetch is under way
    QTest::addColumn<int>("fetch");      // the fetch that completes

    // The refresh starts fetch 1, yet fetch 0 is the one answered: a refresh must not make the
    // board drop the result of an earlier fetch.
    QTest::newRow("a refresh: the start-up fetch")
        << Step([](Board &b) { b.state.refreshRates(); }) << 0;
    QTest::newRow("a reset: the fetch of the interval's end") << Step([](Board &b) {
        b.state.selectInterval(1);
        b.passSeconds(61); // the end of the interval empties the boxes and fetches
        // The reset ends the countdown but must leave fetch 1 under way, since nothing else would
        // fill the boxes again.
        b.state.resetTimer();
    }) << 1;
}

void TestBoard::fetchUnderWayFillsTheEmptiedBoxes()
{
    QFETCH(Step, meanwhile);
    QFETCH(int, fetch);

    Board board(FirstFrame::Drawn);
    meanwhile(board);
    board.loop.runAll();
    // With the box seen empty first, the figures below can only come from the fetch completed
    // next.
    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : "));

    board.respond(std::size_t(fetch), ratePage("10", "11"));

    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : 10  LBP "));
    QCOMPARE(board.sellBox(), QStringLiteral(" SELL : 11  LBP "));
}

void TestBoard::oneMinuteCycle()
{
    Board board(FirstFrame::Drawn);
    board.respond(0, ratePage("1", "2"));

    board.state.selectInterval(1);
    board.loop.runAll();
    QCOMPARE(board.state.seconds(), std::int64_t(60));
    QCOMPARE(board.lastPage->chooserShown, false);
    QCOMPARE(board.lastPage->chooserTakesPointerInput, false);
    QCOMPARE(board.timers.periods, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
    QCOMPARE(board.fetches.requests(), std::size_t(1)); // choosing fetches nothing
    verifyInvariants(board);

    // After firing k the count is 60 - k, so firing 60 shows 0 while the timer still runs and
    // nothing is fetched. An interval therefore takes one firing more than its seconds.
    for (int k = 1; k <= 60; ++k) {
        board.passSeconds();
        QCOMPARE(board.state.seconds(), std::int64_t(60 - k));
        QCOMPARE(board.count(), QStringLiteral("Timer : [ %1 ]").arg(60 - k));
        verifyInvariants(board);
    }
    QCOMPARE(board.fetches.requests(), std::size_t(1));
    QCOMPARE(board.state.buy(), rate("1"));

    board.passSeconds(); // the 61st firing ends the interval
    QCOMPARE(board.fetches.requests(), std::size_t(2));
    QCOMPARE(board.state.buy(), QString());
    QCOMPARE(board.state.sell(), QString());
    QCOMPARE(board.state.seconds(), std::int64_t(60));
    // The next interval runs on a newly started timer. The invariants checked below allow one live
    // timer, so the old one has to be gone by then.
    QCOMPARE(board.timers.started, 2);
    verifyInvariants(board);

    // Fetch 1 is still unanswered here: the countdown does not wait for the rates. The second
    // interval again takes 60 firings to reach zero and one more to fetch.
    board.passSeconds(60);
    QCOMPARE(board.fetches.requests(), std::size_t(2));
    board.passSeconds();
    QCOMPARE(board.fetches.requests(), std::size_t(3));
    verifyInvariants(board);
}

void TestBoard::longestIntervalRefreshesEvery7201Firings()
{
    Board board(FirstFrame::Drawn);
    // 120 minutes give 7200 seconds, the upper limit that the invariants accept.
    board.state.selectInterval(120);
    board.loop.runAll();
    QCOMPARE(board.state.seconds(), std::int64_t(7200));

    for (int cycle = 1; cycle <= 3; ++cycle) {
        board.passSeconds(7200);
        QCOMPARE(board.state.seconds(), std::int64_t(0));
        // The start-up fetch is number 1, so cycle 1 still has one request at zero and gets its
        // second with firing 7201.
        QCOMPARE(board.fetches.requests(), std::size_t(cycle));
        board.passSeconds();
        QCOMPARE(board.fetches.requests(), std::size_t(cycle + 1));
        QCOMPARE(board.state.seconds(), std::int64_t(7200));
        verifyInvariants(board);
    }
}

void TestBoard::endOfIntervalGivesOneFrameWithEmptyRatesAndTheFullCount()
{
    Board board(FirstFrame::Drawn);
    board.respond(0, ratePage("1", "2"));
    board.state.selectInterval(2);
    board.loop.runAll();
    board.passSeconds(120);

    const int before = board.frames;
    board.passSeconds();

    // Emptying the rates, fetching and restarting the count all belong to one firing.
    // passSeconds() drains the loop, so a second frame from any of these steps would be counted
    // here.
    QCOMPARE(board.frames, before + 1);
    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : "));
    QCOMPARE(board.sellBox(), QStringLiteral(" SELL : "));
    QCOMPARE(board.count(), QStringLiteral("Timer : [ 120 ]"));
}

void TestBoard::resetReturnsToIdle_data()
{
    QTest::addColumn<int>("minutes"); // 0: no countdown before the reset
    QTest::addColumn<int>("firings");
    QTest::addColumn<int>("resets");

    QTest::newRow("before any countdown") << 0 << 0 << 1;
    QTest::newRow("at the full count") << 3 << 0 << 1;
    QTest::newRow("in the middle") << 3 << 100 << 1;
    // The count is 0 but the interval has not ended: one more firing would refresh the rates.
    QTest::newRow("at zero") << 1 << 60 << 1;
    QTest::newRow("twice in a row") << 2 << 5 << 2;
}

void TestBoard::resetReturnsToIdle()
{
    QFETCH(int, minutes);
    QFETCH(int, firings);
    QFETCH(int, resets);

    Board board(FirstFrame::Drawn);
    board.respond(0, ratePage("1", "2"));
    if (minutes > 0) {
        board.state.selectInterval(minutes);
        board.loop.runAll();
    }
    board.passSeconds(firings);
    const int before = board.frames;

    for (int i = 0; i < resets; ++i)
        board.state.resetTimer();
    board.loop.runAll();

    // Exactly one frame is due in every row: a reset with no countdown to end still redraws, and
    // two resets before the loop runs share a frame.
    QCOMPARE(board.frames, before + 1);
    QCOMPARE(board.state.seconds(), std::int64_t(0));
    // A reset keeps the chosen interval, so 3 stays 3; only the row that chose nothing has the
    // initial 1.
    QCOMPARE(board.state.minutes(), std::int64_t(minutes > 0 ? minutes : 1));
    QCOMPARE(board.lastPage->minutes, std::int64_t(minutes > 0 ? minutes : 1));
    QVERIFY(board.lastPage->chooserShown);
    QVERIFY(board.lastPage->chooserTakesPointerInput);
    QCOMPARE(board.state.buy(), rate("1"));
    QCOMPARE(board.state.sell(), rate("2"));
    verifyInvariants(board);

    // The longest interval in the rows, 3 minutes, ends with firing 181, so 200 firings would
    // reach a further fetch if a timer had been left running.
    board.passSeconds(200); // nothing counts any more
    QCOMPARE(board.state.seconds(), std::int64_t(0));
    QCOMPARE(board.fetches.requests(), std::size_t(1));
}

void TestBoard::choiceAfterResetStartsFromTheFullCount()
{
    Board board(FirstFrame::Drawn);
    board.state.selectInterval(3);
    // The count goes from 180 to 130, a value that must not carry over into the next choice.
    board.passSeconds(50);
    board.state.resetTimer();
    board.state.selectInterval(2);
    board.loop.runAll();

    QCOMPARE(board.state.seconds(), std::int64_t(120));
    // 120 firings reach zero and the last one fetches. A timer left over from the first choice
    // would fire as well and upset this count.
    board.passSeconds(121);
    QCOMPARE(board.fetches.requests(), std::size_t(2));
    verifyInvariants(board);
}

void TestBoard::stoppedTimerNeverCountsAgain()
{
    Board board(FirstFrame::Drawn);
    board.state.selectInterval(1);
    // This pointer does not own the timer, which the board holds. Its use after the reset relies
    // on resetTimer() stopping the timer without destroying it.
    fake::Timer *first = board.timers.newest();
    board.passSeconds(10);
    board.state.resetTimer();
    board.loop.runAll();

    // The fake drops a firing once stop() was called, so the count stays at 0 only if the reset
    // stopped this very timer.
    first->fire(); // a firing that was already due when the timer stopped
    board.loop.runAll();

    QCOMPARE(board.state.seconds(), std::int64_t(0));
    QCOMPARE(board.timers.runningCount(), 0);
}

void TestBoard::refreshDuringACountdownLeavesTheCountAlone()
{
    Board board(FirstFrame::Drawn);
    board.state.selectInterval(1);
    board.passSeconds(20);
    const fake::Timer *timer = board.timers.newest();

    board.state.refreshRates();
    board.loop.runAll();

    QCOMPARE(board.state.seconds(), std::int64_t(40));
    QCOMPARE(board.timers.newest(), timer);
    // A new timer could get the address of a destroyed one, so the number of starts is checked
    // besides the pointer.
    QCOMPARE(board.timers.started, 1);
    // From 40, it takes 40 firings to reach zero and one to fetch. The three requests are the
    // start-up, the manual refresh and this automatic one.
    board.passSeconds(41); // the next automatic refresh comes when it was due
    QCOMPARE(board.fetches.requests(), std::size_t(3));
}

// This main creates no application object; the tests need none, as the loop and the timers are
// fakes stepped by hand. The moc file is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_APPLESS_MAIN(TestBoard)
#include "tst_board.moc"

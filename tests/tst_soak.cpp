// A week of the board's countdown on the hand-stepped fakes: one firing a
// second, a refresh at the end of every interval and a good page for each
// fetch. Nothing may pile up and the countdown's invariants hold after every
// frame.

#include "board_fixture.h"

#include <QTest>

#include <deque>

using namespace qelmorin;

namespace {

constexpr std::int64_t kWeek = 7 * 24 * 60 * 60;

std::string ratePage(long buy, long sell)
{
    return fake::ratePage(std::to_string(buy), std::to_string(sell));
}

QString rate(long figure)
{
    return fake::rate(QString::number(figure));
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void weekOfCountdownsAndFetches_data();
    void weekOfCountdownsAndFetches();
};

void TestSoak::weekOfCountdownsAndFetches_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("latency"); // seconds from a fetch's start to its page

    QTest::newRow("1 minute, page within the second") << 1 << 0;
    QTest::newRow("1 minute, page after 20 s") << 1 << 20;
    QTest::newRow("1 minute, page after 100 s: fetches overlap") << 1 << 100;
    QTest::newRow("120 minutes, page after 5 s") << 120 << 5;
}

void TestSoak::weekOfCountdownsAndFetches()
{
    QFETCH(int, minutes);
    QFETCH(int, latency);

    // Every frame is checked: the countdown's invariants hold and the count
    // shown is the count held. No page is kept, as a week of frames is many.
    fake::Board board(fake::FirstFrame::Pending);
    QString broken; // the first invariant found broken in a frame, with its frame
    board.onFrame = [&board, &broken](const Page &page) {
        if (!broken.isEmpty())
            return;
        QString why = fake::invariantsBroken(board.state, board.timers);
        const QString count = QStringLiteral("Timer : [ %1 ]").arg(board.state.seconds());
        if (why.isEmpty() && page.count != count)
            why = QStringLiteral("the frame does not show ") + count;
        if (!why.isEmpty())
            broken = QStringLiteral("frame %1: ").arg(board.frames) + why;
    };
    board.loop.runAll();
    board.state.selectInterval(minutes);
    board.loop.runAll();
    QVERIFY2(broken.isEmpty(), qPrintable(broken));

    // The fetches not answered yet: request index and the second it is due.
    std::deque<std::pair<std::size_t, std::int64_t>> due{{0, latency}};
    std::size_t answered = 0;
    std::size_t mostWaiting = 1;
    std::int64_t expected = 60 * minutes;

    for (std::int64_t second = 1; second <= kWeek; ++second) {
        board.timers.fireRunning();
        board.loop.runAll();

        // The count goes down by one a second; the firing after zero refreshes
        // and starts over from the full count.
        const std::size_t requests = board.fetches.requests();
        if (expected == 0) {
            expected = 60 * minutes;
            QCOMPARE(requests, answered + due.size() + 1);
            QCOMPARE(board.state.buy(), QString());
            due.emplace_back(requests - 1, second + latency);
        } else {
            --expected;
            QCOMPARE(requests, answered + due.size());
        }
        QCOMPARE(board.state.seconds(), expected);
        mostWaiting = std::max(mostWaiting, due.size());

        while (!due.empty() && due.front().second <= second) {
            const long figure = 89000 + long(due.front().first);
            board.fetches.respond(due.front().first, 200, ratePage(figure, figure + 400));
            board.loop.runAll();
            QCOMPARE(board.state.buy(), rate(figure));
            QCOMPARE(board.state.sell(), rate(figure + 400));
            due.pop_front();
            ++answered;
        }

        QVERIFY2(broken.isEmpty(), qPrintable(broken));
        QCOMPARE(board.loop.pending(), std::size_t(0));
        const QString why = fake::invariantsBroken(board.state, board.timers);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("second %1: ").arg(second) + why));
    }

    // One fetch at the start and one at the end of every interval.
    const std::int64_t cycles = kWeek / (60 * minutes + 1);
    QCOMPARE(board.fetches.requests(), std::size_t(cycles + 1));
    QCOMPARE(board.timers.started, int(cycles + 1));
    QVERIFY(mostWaiting <= std::size_t(latency / (60 * minutes + 1) + 1));

    // Every page that is still on its way arrives; then nothing is left over.
    while (!due.empty()) {
        board.fetches.respond(due.front().first, 200, ratePage(1, 2));
        due.pop_front();
    }
    board.loop.runAll();
    QCOMPARE(board.fetches.waiting(), std::size_t(0));
    QCOMPARE(board.loop.pending(), std::size_t(0));
    QCOMPARE(board.timers.runningCount(), 1);
    QCOMPARE(board.timers.liveCount(), std::size_t(1));
    QVERIFY(board.log.lines.empty());
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
    // One frame per firing at most, plus those of the fetches' outcomes.
    QVERIFY(board.frames <= kWeek + 2 * std::int64_t(board.fetches.requests()) + 2);
}

QTEST_APPLESS_MAIN(TestSoak)
#include "tst_soak.moc"

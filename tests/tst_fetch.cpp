// The board with the real HTTPS client against a local test server
// (tests/support/https_server.py) that serves certificates made for the run by
// tests/support/make_certs.py: a good page fills both boxes, each kind of
// outcome of a faulty answer reaches the board, and a later good page fills
// both boxes again.
//
// The board's rate page is the server's /, answered as the path the test
// writes to the server's control file before each fetch. The HTML parser's
// entry point is wrapped, so
// that a hostile page shows on which thread it is parsed and whether the event
// loop turns meanwhile.

#include "board/fetch.h"
#include "board/net/curlclient.h"
#include "board/qt/platform.h"
#include "board/state.h"
#include "board_fixture.h"
#include "fakes.h"
#include "process.h"
#include "test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace qelmorin;
using qelmorin::test::Certificates;
using qelmorin::test::descriptorCount;
using qelmorin::test::ErrorCapture;
using qelmorin::test::TestServer;
using qelmorin::test::threadCount;

struct GumboInternalOptions;

namespace {

// What the HTML parser's entry point saw while the test watched it.
struct ParseWatch
{
    std::mutex mutex;
    std::condition_variable turned;
    int turns = 0; // turns of the event loop, counted by a short timer
    bool armed = false;
    std::thread::id loopThread;
    int parses = 0;
    int parsesOnLoop = 0;
    bool loopTurnedDuringParse = true; // every parse off the loop saw it turn
    int turnsDuringParse = 0;
};

ParseWatch parseWatch;

} // namespace

// The HTML parser's entry point, wrapped. While the test watches, a parse on
// a thread other than the loop's starts only once the loop has turned twice
// since the parse was asked for: a loop held up by the parse would never let
// it start, and the bounded wait fails the test instead of hanging it.
extern "C" GumboInternalOutput *gumbo_parse_with_options(const GumboInternalOptions *options,
                                                         const char *buffer, std::size_t length)
{
    using Parse = GumboInternalOutput *(*)(const GumboInternalOptions *, const char *, std::size_t);
    static const auto parse = reinterpret_cast<Parse>(dlsym(RTLD_NEXT, "gumbo_parse_with_options"));

    std::unique_lock lock(parseWatch.mutex);
    if (!parseWatch.armed) {
        lock.unlock();
        return parse(options, buffer, length);
    }
    ++parseWatch.parses;
    if (std::this_thread::get_id() == parseWatch.loopThread) {
        ++parseWatch.parsesOnLoop;
        lock.unlock();
        return parse(options, buffer, length);
    }
    const int start = parseWatch.turns;
    const bool turned = parseWatch.turned.wait_for(
        lock, std::chrono::seconds(90), [start] { return parseWatch.turns >= start + 2; });
    parseWatch.loopTurnedDuringParse = parseWatch.loopTurnedDuringParse && turned;
    lock.unlock();
    GumboInternalOutput *output = parse(options, buffer, length);
    lock.lock();
    parseWatch.turnsDuringParse += parseWatch.turns - start;
    return output;
}

namespace {

// Bounds a wait for something that should happen; never a measure of speed.
constexpr int ResultBoundMs = 90000;

// The figures of the page before the fault, of the faulty page where it has
// any, and of the page after it.
const QString kBeforeBuy = QStringLiteral("89,500");
const QString kBeforeSell = QStringLiteral("89,900");
const QString kFaultBuy = QStringLiteral("90,100");
const QString kFaultSell = QStringLiteral("90,600");
const QString kAfterBuy = QStringLiteral("91,000");
const QString kAfterSell = QStringLiteral("91,400");

QString buyText(const QString &figure)
{
    return QStringLiteral("Buy USD Rate ") + figure + QStringLiteral(" LBP per dollar");
}

QString sellText(const QString &figure)
{
    return QStringLiteral("Sell USD Rate ") + figure + QStringLiteral(" LBP per dollar");
}

// The server's /rates path with these query items (see https_server.py).
QString ratesPath(const QList<std::pair<QString, QString>> &items)
{
    QUrlQuery query;
    for (const auto &[key, value] : items)
        query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    return QStringLiteral("/rates?") + query.toString(QUrl::FullyEncoded);
}

// A good rate page with both elements.
QString goodPath(const QString &buy, const QString &sell,
                 const QList<std::pair<QString, QString>> &more = {})
{
    QList<std::pair<QString, QString>> items{{QStringLiteral("buy"), buyText(buy)},
                                             {QStringLiteral("sell"), sellText(sell)}};
    items += more;
    return ratesPath(items);
}

// The server whose / the board fetches, answered as the test says before
// each fetch.
class RateServer : public TestServer
{
public:
    // Starts the server with server.pem and a control file in `certs`.
    void start(const Certificates &certs)
    {
        m_control = certs.path(QStringLiteral("control.json"));
        TestServer::start(certs, QStringLiteral("server"),
                          {QStringLiteral("--control"), m_control});
    }

    // The address the board fetches: the server's /.
    std::string rateUrl() const { return url(QStringLiteral("/")); }

    // The requests for / on the next connections are answered as `path`.
    bool serve(const QString &path)
    {
        const QJsonObject control{{QStringLiteral("target"), path}};
        QSaveFile file(m_control); // replaced whole, by a rename
        return file.open(QIODevice::WriteOnly)
               && file.write(QJsonDocument(control).toJson(QJsonDocument::Compact)) >= 0
               && file.commit();
    }

private:
    QString m_control;
};

// One fetch's cut as the parse worker ran it, and what the board then showed.
struct FetchRecord
{
    std::string outcome;  // the buy figure of the page delivered, or the failure
    int turnsAtStart = 0; // turns of the loop counted when the job started
    int turnsAtEnd = 0;   // ... and when it returned
    std::chrono::steady_clock::duration spent{};
    std::thread::id thread;
    std::size_t stackBytes = 0;
    bool detached = false;
    QString shown; // the buy text right after the board handled the outcome
};

// The size of the running thread's stack, and whether it is detached.
std::pair<std::size_t, bool> threadAttributes()
{
    pthread_attr_t attributes;
    std::size_t stackBytes = 0;
    int detachState = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stackBytes);
        pthread_attr_getdetachstate(&attributes, &detachState);
        pthread_attr_destroy(&attributes);
    }
    return {stackBytes, detachState == PTHREAD_CREATE_DETACHED};
}

// The buy figure of a numbered rate page.
std::string figureOf(const std::string &body)
{
    const std::string before = "Buy USD Rate ";
    const auto start = body.find(before);
    if (start == std::string::npos)
        return {};
    const auto end = body.find(" LBP", start);
    return body.substr(start + before.size(), end - start - before.size());
}

// The real client and parse worker, watched: it counts the fetches started
// and the outcomes delivered, and for each cut, in the order the client's
// outcomes reached the board's fetch, notes the outcome, how many turns the
// event loop had made when the cut started and ended on the worker, where it
// ran, and, on the loop after whatever the cut posted there, what the board
// shows.
class WatchedFetch final : public HttpClient, public Worker
{
public:
    WatchedFetch(HttpClient &client, Worker &worker, EventLoop &loop, const std::atomic<int> &turns)
        : m_client(&client)
        , m_worker(worker)
        , m_loop(loop)
        , m_turns(turns)
    {}

    // The client later fetches go to.
    void use(HttpClient &client) { m_client = &client; }

    void get(const std::string &url, Reply done) override
    {
        ++m_started;
        m_client->get(url, [this, done = std::move(done)](HttpResult result) {
            {
                std::lock_guard lock(m_mutex);
                m_delivered.push_back(result.response ? figureOf(result.response->body)
                                                      : result.failure.what);
            }
            ++m_deliveredCount;
            done(std::move(result));
        });
    }

    void start() override { m_worker.start(); }

    // The cut of the outcome delivered first of those not yet handed over.
    void run(std::function<void()> job) override
    {
        FetchRecord record;
        record.outcome = "(no outcome delivered for this cut)";
        {
            std::lock_guard lock(m_mutex);
            if (!m_delivered.empty()) {
                record.outcome = std::move(m_delivered.front());
                m_delivered.pop_front();
            }
        }
        m_worker.run([this, job = std::move(job), record = std::move(record)]() mutable {
            record.turnsAtStart = m_turns.load();
            const auto start = std::chrono::steady_clock::now();
            job();
            record.spent = std::chrono::steady_clock::now() - start;
            record.turnsAtEnd = m_turns.load();
            record.thread = std::this_thread::get_id();
            std::tie(record.stackBytes, record.detached) = threadAttributes();
            // After the board's own event for this outcome, before the next.
            m_loop.post([this, record] {
                m_records.push_back(record);
                m_records.back().shown = shownBuy ? shownBuy() : QString();
            });
        });
    }

    int started() const { return m_started; }
    int inFlight() const { return m_started - m_deliveredCount.load(); }
    // Fetches whose outcome the board has handled on the loop, in that order.
    int ended() const { return int(m_records.size()); }
    const FetchRecord &last() const { return m_records.back(); }
    const std::vector<FetchRecord> &records() const { return m_records; }

    std::function<QString()> shownBuy;

private:
    HttpClient *m_client;
    Worker &m_worker;
    EventLoop &m_loop;
    const std::atomic<int> &m_turns;
    int m_started = 0; // on the loop's thread only
    std::mutex m_mutex;
    std::deque<std::string> m_delivered; // delivered, not yet handed to the worker
    std::atomic<int> m_deliveredCount{0};
    std::vector<FetchRecord> m_records; // on the loop's thread only
};

// The board on the real client and parse worker, the Qt loop and fake timers.
struct LiveBoard
{
    LiveBoard(HttpClient &client, Worker &parser, EventLoop &loop, const std::string &url)
        : state({loop, client, parser, timers, log.sink(), url},
                [this](const Page &page) { lastPage = page; })
    {}

    QString buyBox() const { return lastPage->buy.text.text; }
    QString sellBox() const { return lastPage->sell.text.text; }

    fake::Timers timers;
    fake::Log log;
    std::optional<Page> lastPage;
    MyAppState state;
};

} // namespace

class TestFetch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void faultThenRecovery_data();
    void faultThenRecovery();
    void burstOfRefreshes_data();
    void burstOfRefreshes();
    void parseWorkerServesOnAfterAnError();

private:
    // Waits until `fetches` fetches have ended and their outcome was drawn.
    void waitForFetches(const LiveBoard &board, WatchedFetch &client, int fetches);
    // Checks that the board shows these rates, drawn in its boxes.
    void verifyShown(const LiveBoard &board, const QString &buy, const QString &sell);

    Certificates m_certs;
    RateServer m_server;
    QtEventLoop m_loop{QCoreApplication::instance()};
    ParseWorker m_parser;
    std::atomic<int> m_turns{0};
    QTimer m_turnCounter;
};

void TestFetch::initTestCase()
{
    m_certs.make();
    if (QTest::currentTestFailed())
        return;
    m_server.start(m_certs);
    if (QTest::currentTestFailed())
        return;

    // Counts the turns of the event loop, as the firings of a short timer.
    {
        std::lock_guard lock(parseWatch.mutex);
        parseWatch.loopThread = std::this_thread::get_id();
    }
    m_turnCounter.setInterval(100);
    connect(&m_turnCounter, &QTimer::timeout, this, [this] {
        ++m_turns;
        std::lock_guard lock(parseWatch.mutex);
        ++parseWatch.turns;
        parseWatch.turned.notify_all();
    });
    m_turnCounter.start();
}

void TestFetch::cleanupTestCase()
{
    m_turnCounter.stop();
    m_server.stop();
}

void TestFetch::waitForFetches(const LiveBoard &board, WatchedFetch &client, int fetches)
{
    QTRY_COMPARE_WITH_TIMEOUT(client.ended(), fetches, ResultBoundMs);
    QCOMPARE(client.started(), fetches);
    // Every page was cut on the one parse worker, off the loop, with a stack
    // deep enough for the parser to free a hostile page.
    for (const FetchRecord &record : client.records()) {
        QVERIFY(record.thread == client.records().front().thread);
        QVERIFY(record.thread != std::this_thread::get_id());
        QVERIFY2(record.detached, "the page was cut on a thread that is not detached");
        QVERIFY2(record.stackBytes >= ParseWorker::StackBytes,
                 qPrintable(QStringLiteral("worker stack of %1 bytes").arg(record.stackBytes)));
    }
    // Any frame the outcome asked for was posted before this task.
    bool flushed = false;
    m_loop.post([&flushed] { flushed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(flushed, ResultBoundMs);
    QVERIFY(board.lastPage);
}

void TestFetch::verifyShown(const LiveBoard &board, const QString &buy, const QString &sell)
{
    QCOMPARE(board.state.buy(), buy);
    QCOMPARE(board.state.sell(), sell);
    QCOMPARE(board.buyBox(), QStringLiteral(" Buy : ") + buy);
    QCOMPARE(board.sellBox(), QStringLiteral(" SELL : ") + sell);
}

// clang-format off
void TestFetch::faultThenRecovery_data()
{
    QTest::addColumn<QString>("path");     // what the server answers for the rate page
    QTest::addColumn<bool>("reported");    // one line on the diagnostic output, else none
    QTest::addColumn<QString>("buy");      // the figure then shown; empty: no text
    QTest::addColumn<QString>("sell");
    QTest::addColumn<bool>("hostile");     // a page that is slow to parse

    // Which answer fails how is decided by the client (tst_curlclient) and
    // the cut (tst_rates); here each kind of outcome reaches the board.
    const QString none;
    QTest::newRow("failed request: reported, both boxes empty")
        << goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("pad"), QStringLiteral("20000")},
                                            {QStringLiteral("cut"), QStringLiteral("1000")},
                                            {QStringLiteral("end"), QStringLiteral("reset")}})
        << true << none << none << false;
    QTest::newRow("failed cut of the sell rate: reported, the buy rate shown")
        << ratesPath({{QStringLiteral("buy"), buyText(kFaultBuy)},
                      {QStringLiteral("sell"), QStringLiteral("Sell USD Rate unknown")}})
        << true << kFaultBuy << none << false;
    QTest::newRow("silent outcome: status 404")
        << QStringLiteral("/status/404") << false << none << none << false;
    QTest::newRow("2 MB page with the rates at its end")
        << goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("pad"), QStringLiteral("2000000")}})
        << false << kFaultBuy << kFaultSell << false;
    QTest::newRow("50,000 unclosed nested elements before the rates")
        << goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("nest"), QStringLiteral("50000")}})
        << false << kFaultBuy << kFaultSell << true;
}
// clang-format on

void TestFetch::faultThenRecovery()
{
    QFETCH(QString, path);
    QFETCH(bool, reported);
    QFETCH(QString, buy);
    QFETCH(QString, sell);
    QFETCH(bool, hostile);

    CurlHttpClient::Options options;
    options.extraCaFile = m_certs.path(QStringLiteral("ca.pem")).toStdString();
    options.connectLimit = std::chrono::seconds(5);
    options.stallLimit = std::chrono::seconds(2);
    CurlHttpClient curl(options);
    WatchedFetch client(curl, m_parser, m_loop, m_turns);
    const std::string url = m_server.rateUrl();
    LiveBoard board(client, client, m_loop, url);

    // The first good fetch, as the program starts.
    QVERIFY(m_server.serve(goodPath(kBeforeBuy, kBeforeSell)));
    board.state.initState();
    waitForFetches(board, client, 1);
    if (QTest::currentTestFailed())
        return;
    verifyShown(board, fake::rate(kBeforeBuy), fake::rate(kBeforeSell));
    QVERIFY(board.log.lines.empty());

    // The refresh against the faulty page empties both boxes at once.
    QVERIFY(m_server.serve(path));
    const qsizetype connectionsBefore = m_server.connections().size();
    if (hostile) {
        std::lock_guard lock(parseWatch.mutex);
        parseWatch.armed = true;
        parseWatch.parses = parseWatch.parsesOnLoop = parseWatch.turnsDuringParse = 0;
        parseWatch.loopTurnedDuringParse = true;
    }
    board.state.refreshRates();
    QVERIFY(board.state.buy().isEmpty());
    QVERIFY(board.state.sell().isEmpty());
    waitForFetches(board, client, 2);
    {
        std::lock_guard lock(parseWatch.mutex);
        parseWatch.armed = false;
    }
    if (QTest::currentTestFailed())
        return;

    for (const std::string &line : board.log.lines)
        qInfo("diagnostic: %s", line.c_str());
    if (reported) {
        QCOMPARE(board.log.lines.size(), std::size_t(1));
        const std::string &line = board.log.lines.front();
        QVERIFY2(line.find(url) != std::string::npos, line.c_str());
        QVERIFY2(line.find('\n') == std::string::npos, line.c_str());
    } else {
        QCOMPARE(board.log.lines.size(), std::size_t(0));
    }
    verifyShown(board, buy.isEmpty() ? QString() : fake::rate(buy),
                sell.isEmpty() ? QString() : fake::rate(sell));

    // One connection, never a second try, and on it one request.
    const QJsonArray connections = m_server.connections();
    QCOMPARE(connections.size() - connectionsBefore, qsizetype(1));
    QCOMPARE(connections.last().toObject().value("requests").toArray().size(), qsizetype(1));

    if (hostile) {
        // The page was parsed once, off the loop's thread, and the loop
        // kept turning while it was.
        const FetchRecord &record = client.last();
        std::lock_guard lock(parseWatch.mutex);
        qInfo("the worker spent %lld ms on the outcome; the loop turned %d times during the "
              "parse, %d times during the outcome",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(record.spent).count()),
              parseWatch.turnsDuringParse, record.turnsAtEnd - record.turnsAtStart);
        QCOMPARE(parseWatch.parses, 1);
        QCOMPARE(parseWatch.parsesOnLoop, 0);
        QVERIFY2(parseWatch.loopTurnedDuringParse,
                 "the event loop stood still while the page was to be parsed");
        QVERIFY(parseWatch.turnsDuringParse >= 2);
    }

    // The board keeps working: a later good page fills both boxes again.
    QVERIFY(m_server.serve(goodPath(kAfterBuy, kAfterSell)));
    const std::size_t linesBefore = board.log.lines.size();
    board.state.refreshRates();
    waitForFetches(board, client, 3);
    if (QTest::currentTestFailed())
        return;
    verifyShown(board, fake::rate(kAfterBuy), fake::rate(kAfterSell));
    QCOMPARE(board.log.lines.size(), linesBefore);
}

// clang-format off
void TestFetch::burstOfRefreshes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<bool>("stalls");

    // Every answer numbers its figures by the request it answers.
    // The test server takes its time with 800 connections at once on a
    // loaded machine: the fast page's limits leave it that time.
    QTest::newRow("fast page")
        << goodPath(QStringLiteral("{n}"), QStringLiteral("{n}"), {{QStringLiteral("numbered"),
                                                                    QStringLiteral("1")}})
        << 120000 << false;
    QTest::newRow("page that stalls until the deadline") << QStringLiteral("/silent") << 3000 << true;
}
// clang-format on

void TestFetch::burstOfRefreshes()
{
    QFETCH(QString, path);
    QFETCH(int, deadlineMs);
    QFETCH(bool, stalls);
    constexpr int refreshes = 800;

    CurlHttpClient::Options patient;
    patient.extraCaFile = m_certs.path(QStringLiteral("ca.pem")).toStdString();
    patient.connectLimit = patient.stallLimit = std::chrono::seconds(120);
    patient.deadline = std::chrono::seconds(120);
    CurlHttpClient::Options options = patient;
    options.deadline = std::chrono::milliseconds(deadlineMs);
    CurlHttpClient first(patient);
    CurlHttpClient curl(options);
    WatchedFetch client(first, m_parser, m_loop, m_turns);
    const std::string url = m_server.rateUrl();
    LiveBoard board(client, client, m_loop, url);
    client.shownBuy = [&board] { return board.state.buy(); };
    // Fetches under way refer to the board and the client: a check that
    // fails early waits for them before both go.
    const auto waitForAll = qScopeGuard([&] {
        // Best effort: the check that failed has already said what went wrong.
        [[maybe_unused]] const bool ended = QTest::qWaitFor(
            [&] { return client.ended() == client.started(); }, ResultBoundMs * 2);
    });

    // The first fetch fills both boxes; what the program then holds is its
    // idle count.
    QVERIFY(m_server.serve(goodPath(kBeforeBuy, kBeforeSell)));
    board.state.initState();
    QTRY_COMPARE_WITH_TIMEOUT(client.ended(), 1, ResultBoundMs);
    verifyShown(board, fake::rate(kBeforeBuy), fake::rate(kBeforeSell));
    QTest::qWait(500);
    const int idleThreads = threadCount();
    const int idleDescriptors = descriptorCount();

    // Refreshes as fast as the loop takes them, one per turn, while the
    // bounds are checked on every turn.
    client.use(curl);
    QVERIFY(m_server.serve(path));
    int refreshed = 0;
    int mostThreads = idleThreads;
    int mostDescriptorsOver = 0; // above the idle count and the transfers in flight
    QTimer burst;
    burst.setInterval(0);
    connect(&burst, &QTimer::timeout, this, [&] {
        if (refreshed < refreshes) {
            board.state.refreshRates();
            ++refreshed;
        }
        mostThreads = std::max(mostThreads, threadCount());
        // Read first: no transfer starts but on this thread, and one that
        // ends meanwhile only lowers the count.
        const int inFlight = client.inFlight();
        mostDescriptorsOver = std::max(mostDescriptorsOver,
                                       descriptorCount() - idleDescriptors - inFlight);
    });
    burst.start();
    QTRY_VERIFY_WITH_TIMEOUT(refreshed == refreshes && client.ended() == refreshes + 1,
                             ResultBoundMs * 2);
    burst.stop();
    QCOMPARE(client.started(), refreshes + 1);
    qInfo("threads: %d idle, %d at most; descriptors: %d idle, at most %d above that and the "
          "transfers in flight",
          idleThreads, mostThreads, idleDescriptors, mostDescriptorsOver);
    QVERIFY(mostThreads <= idleThreads + 3);
    QVERIFY(mostDescriptorsOver <= 8);

    // Every fetch ended with the outcome the design gives it, and the board
    // handled the outcomes in the order they ended.
    const std::vector<FetchRecord> &records = client.records();
    if (stalls) {
        const std::string line = "GET " + url + ": no complete response within "
                                 + std::to_string(deadlineMs / 1000) + " s";
        QCOMPARE(board.log.lines.size(), std::size_t(refreshes));
        for (int i = 1; i <= refreshes; ++i) {
            QCOMPARE(records[i].outcome, line);
            QCOMPARE(board.log.lines[i - 1], "rate page " + line);
        }
        verifyShown(board, QString(), QString());
        return;
    }
    for (const std::string &line : board.log.lines)
        qInfo("diagnostic: %s", line.c_str());
    QVERIFY(board.log.lines.empty());
    std::set<std::string> figures;
    for (int i = 1; i <= refreshes; ++i) {
        const std::string &figure = records[i].outcome;
        QVERIFY2(!figure.empty() && figures.insert(figure).second, figure.c_str());
    }
    // What the board showed right after each outcome was that outcome's, or
    // empty after a refresh in between; the last one completed stays.
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (!records[i].shown.isEmpty())
            QCOMPARE(records[i].shown, fake::rate(QString::fromStdString(records[i].outcome)));
    }
    const QString last = fake::rate(QString::fromStdString(records.back().outcome));
    verifyShown(board, last, last);
}

void TestFetch::parseWorkerServesOnAfterAnError()
{
    const ErrorCapture errors;
    std::atomic<bool> ran{false};
    m_parser.start();
    m_parser.run([] { throw std::runtime_error("a job that throws"); });
    m_parser.run([&ran] { ran = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ran, ResultBoundMs);
    QCOMPARE(errors.text(), std::string("qelmorin: the parse worker: a job that throws\n"));
}

QTEST_GUILESS_MAIN(TestFetch)
#include "tst_fetch.moc"

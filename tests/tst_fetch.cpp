// The board on the real rate fetch (the HTTPS client, the cut by its helper
// program) against a local test server (tests/support/https_server.py) that
// serves certificates made for the run by tests/support/make_certs.py: a good
// page fills both boxes, each kind of outcome of a faulty answer reaches the
// board, a page whose parse would take long ends with its line while the loop
// turns, and a later good page fills both boxes again.
//
// The board's rate page is the server's /, answered as the path the test
// writes to the server's control file before each fetch.

#include "board/net/curlclient.h"
#include "board/qt/fetch.h"
#include "board/qt/platform.h"
#include "board/state.h"
#include "board_fixture.h"
#include "fakes.h"
#include "process.h"
#include "test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace qelmorin;
using qelmorin::test::Certificates;
using qelmorin::test::descriptorCount;
using qelmorin::test::TestServer;
using qelmorin::test::threadCount;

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
const QString kLatin1Buy = QStringLiteral("90\u00A0100");

QString encoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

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
        query.addQueryItem(key, encoded(value));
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

// The real client, watched: it counts the GETs started and the results
// delivered, and notes each result (the buy figure of the page, or the
// failure) in the order they reached the rate fetch.
class WatchedClient final : public HttpClient
{
public:
    explicit WatchedClient(HttpClient &client)
        : m_client(&client)
    {}

    // The client later GETs go to.
    void use(HttpClient &client) { m_client = &client; }

    void get(const std::string &url, Reply done) override
    {
        if (refuseToStart)
            throw std::runtime_error("no thread for the request");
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

    int started() const { return m_started; }
    int inFlight() const { return m_started - m_deliveredCount.load(); }
    std::vector<std::string> delivered() const
    {
        std::lock_guard lock(m_mutex);
        return {m_delivered.begin(), m_delivered.end()};
    }

    bool refuseToStart = false;

private:
    HttpClient *m_client;
    int m_started = 0; // on the loop's thread only
    mutable std::mutex m_mutex;
    std::deque<std::string> m_delivered;
    std::atomic<int> m_deliveredCount{0};
};

// One outcome as the board applied it, and the buy rate the board then held.
struct Applied
{
    RateOutcome outcome;
    QString buy;
};

// The board on the real rate fetch, the Qt loop and fake timers. Every
// outcome the board applies is noted, in that order.
struct LiveBoard final : RateSource
{
    LiveBoard(HttpClient &client, EventLoop &loop, const std::string &url)
        : rates(url, client, loop, QStringLiteral(QELMORIN_CUT_HELPER))
        , state({loop, *this, timers, log.sink()}, [this](const Page &page) { lastPage = page; })
    {}

    void fetch(Done done) override
    {
        rates.fetch([this, done = std::move(done)](const RateOutcome &outcome) {
            done(outcome);
            applied.push_back({outcome, state.buy()});
        });
    }

    int ended() const { return int(applied.size()); }
    QString buyBox() const { return QStringLiteral(" Buy : ") + rateText(lastPage->buy); }
    QString sellBox() const { return QStringLiteral(" SELL : ") + rateText(lastPage->sell); }

    RateFetch rates;
    fake::Timers timers;
    fake::Log log;
    std::optional<Page> lastPage;
    std::vector<Applied> applied;
    MyAppState state;
};

// Refreshes the board `count` times, one refresh a turn of the loop, and runs
// `watch` on every turn while it lives.
class RefreshBurst
{
public:
    RefreshBurst(LiveBoard &board, int count, std::function<void()> watch)
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this, &board, count, watch] {
            if (m_refreshed < count) {
                board.state.refreshRates();
                ++m_refreshed;
            }
            watch();
        });
        m_timer.start();
    }

    int refreshed() const { return m_refreshed; }

private:
    QTimer m_timer;
    int m_refreshed = 0;
};

// Processes the test's own process has started and not yet waited for.
int childCount()
{
    int children = 0;
    for (const QString &task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/self/task/%1/children").arg(task));
        const QByteArray pids = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : "";
        children += pids.isEmpty() ? 0 : int(pids.split(' ').size());
    }
    return children;
}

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
    void laterPageSupersedesSlowCuts();
    void burstKeepsDescriptorsForTheWindow();
    void requestThatCannotStartIsReported();

private:
    // Waits until `fetches` fetches have ended and their outcome was drawn.
    void waitForFetches(const LiveBoard &board, const WatchedClient &client, int fetches);
    // Checks that the board shows these rates, drawn in its boxes.
    void verifyShown(const LiveBoard &board, const QString &buy, const QString &sell);
    CurlHttpClient::Options clientOptions() const;

    Certificates m_certs;
    RateServer m_server;
    QtEventLoop m_loop{QCoreApplication::instance()};
    std::atomic<int> m_turns{0};
    QTimer m_turnCounter;
    int m_threadsAtStart = 0; // before any client or fetch
};

void TestFetch::initTestCase()
{
    prepareProcess(); // as the program starts: a burst holds a socket per fetch
    m_threadsAtStart = threadCount();
    m_certs.make();
    if (QTest::currentTestFailed())
        return;
    m_server.start(m_certs);
    if (QTest::currentTestFailed())
        return;

    // Counts the turns of the event loop, as the firings of a short timer.
    m_turnCounter.setInterval(100);
    connect(&m_turnCounter, &QTimer::timeout, this, [this] { ++m_turns; });
    m_turnCounter.start();
}

void TestFetch::cleanupTestCase()
{
    m_turnCounter.stop();
    m_server.stop();
}

CurlHttpClient::Options TestFetch::clientOptions() const
{
    CurlHttpClient::Options options;
    options.extraCaFile = m_certs.path(QStringLiteral("ca.pem")).toStdString();
    options.connectLimit = std::chrono::seconds(5);
    options.stallLimit = std::chrono::seconds(2);
    return options;
}

void TestFetch::waitForFetches(const LiveBoard &board, const WatchedClient &client, int fetches)
{
    QTRY_COMPARE_WITH_TIMEOUT(board.ended(), fetches, ResultBoundMs);
    QCOMPARE(client.started(), fetches);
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
    QTest::addColumn<QString>("line");     // what the one diagnostic line says; empty: no line
    QTest::addColumn<QString>("buy");      // the figure then shown; empty: no text
    QTest::addColumn<QString>("sell");

    // Which answer fails how is decided by the client (tst_curlclient) and
    // the cut (tst_rates); here each kind of outcome reaches the board.
    const QString none;
    QTest::newRow("failed request: reported, both boxes empty")
        << goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("pad"), QStringLiteral("20000")},
                                            {QStringLiteral("cut"), QStringLiteral("1000")},
                                            {QStringLiteral("end"), QStringLiteral("reset")}})
        << QString::fromStdString("rate page " + m_server.rateUrl() + ": ") << none << none;
    QTest::newRow("failed cut of the sell rate: reported, the buy rate shown")
        << ratesPath({{QStringLiteral("buy"), buyText(kFaultBuy)},
                      {QStringLiteral("sell"), QStringLiteral("Sell USD Rate unknown")}})
        << QStringLiteral("latest-sell") << kFaultBuy << none;
    QTest::newRow("silent outcome: status 404")
        << QStringLiteral("/status/404") << none << none << none;
    QTest::newRow("silent outcome: 304 with a Location, not followed")
        << QStringLiteral("/status/304?location=") + encoded(goodPath(kFaultBuy, kFaultSell))
        << none << none << none;
    // A page that names no charset is read as ISO-8859-1, whatever a
    // redirect or an interim response before it named.
    const QString latin1Page = ratesPath({{QStringLiteral("buy"), buyText(kLatin1Buy)},
                                          {QStringLiteral("sell"), sellText(kFaultSell)},
                                          {QStringLiteral("latin1"), QStringLiteral("1")},
                                          {QStringLiteral("type"), QStringLiteral("none")}});
    const QString utf8 = encoded(QStringLiteral("text/html; charset=utf-8"));
    QTest::newRow("redirect naming UTF-8, then a page naming no charset")
        << QStringLiteral("/redirect/1?type=%1&to=%2").arg(utf8, encoded(latin1Page)) << none
        << kLatin1Buy << kFaultSell;
    QTest::newRow("103 naming UTF-8, then a page naming no charset")
        << QStringLiteral("/hints?type=%1&to=%2").arg(utf8, encoded(latin1Page)) << none
        << kLatin1Buy << kFaultSell;
    QTest::newRow("2 MB page with the rates at its end")
        << goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("pad"), QStringLiteral("2000000")}})
        << none << kFaultBuy << kFaultSell;
    // Each <div> makes the parser look through every element still open:
    // unbounded, this page takes half a minute.
    QTest::newRow("100,000 nested div before the rates: its parse ends at its limit")
        << goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("nest"), QStringLiteral("100000")}})
        << QStringLiteral("of processor time to parse") << none << none;
}
// clang-format on

void TestFetch::faultThenRecovery()
{
    QFETCH(QString, path);
    QFETCH(QString, line);
    QFETCH(QString, buy);
    QFETCH(QString, sell);
    CurlHttpClient curl(m_loop, clientOptions());
    WatchedClient client(curl);
    const std::string url = m_server.rateUrl();
    LiveBoard board(client, m_loop, url);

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
    const int turnsBefore = m_turns;
    const int childrenBefore = childCount(); // the test server
    QElapsedTimer sinceRefresh;
    sinceRefresh.start();
    board.state.refreshRates();
    QVERIFY(board.state.buy().isEmpty());
    QVERIFY(board.state.sell().isEmpty());
    waitForFetches(board, client, 2);
    if (QTest::currentTestFailed())
        return;
    qInfo("the outcome came %lld ms after the refresh; the loop turned %d times meanwhile",
          static_cast<long long>(sinceRefresh.elapsed()), m_turns - turnsBefore);

    for (const std::string &written : board.log.lines)
        qInfo("diagnostic: %s", written.c_str());
    if (!line.isEmpty()) {
        QCOMPARE(board.log.lines.size(), std::size_t(1));
        const std::string &written = board.log.lines.front();
        QVERIFY2(written.find(url) != std::string::npos, written.c_str());
        QVERIFY2(written.find(line.toStdString()) != std::string::npos, written.c_str());
    } else {
        QCOMPARE(board.log.lines.size(), std::size_t(0));
    }
    verifyShown(board, buy.isEmpty() ? QString() : fake::rate(buy),
                sell.isEmpty() ? QString() : fake::rate(sell));
    // The cut ran in a child process, which has been waited for, while the
    // loop kept turning.
    QCOMPARE(childCount(), childrenBefore);
    if (line.endsWith(QLatin1String("to parse")))
        QVERIFY(m_turns - turnsBefore >= 10);

    // One connection for each address, never a second try, and on each one
    // request.
    const QJsonArray connections = m_server.connections();
    QCOMPARE(connections.size() - connectionsBefore,
             qsizetype(path.startsWith("/redirect") ? 2 : 1));
    QCOMPARE(connections.last().toObject().value("requests").toArray().size(), qsizetype(1));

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

    CurlHttpClient::Options patient = clientOptions();
    patient.connectLimit = patient.stallLimit = std::chrono::seconds(120);
    patient.deadline = std::chrono::seconds(120);
    CurlHttpClient::Options options = patient;
    options.deadline = std::chrono::milliseconds(deadlineMs);
    CurlHttpClient first(m_loop, patient);
    CurlHttpClient curl(m_loop, options);
    WatchedClient client(first);
    const std::string url = m_server.rateUrl();
    LiveBoard board(client, m_loop, url);
    // Fetches under way refer to the board and the client: a check that
    // fails early waits for them before both go.
    const auto waitForAll = qScopeGuard([&] {
        // Best effort: the check that failed has already said what went wrong.
        [[maybe_unused]] const bool ended = QTest::qWaitFor(
            [&] { return board.ended() == client.started(); }, ResultBoundMs * 2);
    });

    // The first fetch fills both boxes. The program is idle once its own
    // thread runs, the network thread, which cuts the pages too; libcurl has
    // closed the transfer's connection before it ended the transfer.
    const int childrenBefore = childCount(); // the test server
    QVERIFY(m_server.serve(goodPath(kBeforeBuy, kBeforeSell)));
    board.state.initState();
    waitForFetches(board, client, 1);
    if (QTest::currentTestFailed())
        return;
    verifyShown(board, fake::rate(kBeforeBuy), fake::rate(kBeforeSell));
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), m_threadsAtStart + 1, ResultBoundMs);
    const int idleThreads = threadCount();
    const int idleDescriptors = descriptorCount();

    // Refreshes as fast as the loop takes them, one per turn, while the
    // bounds are checked on every turn.
    client.use(curl);
    QVERIFY(m_server.serve(path));
    int mostThreads = idleThreads;
    int mostDescriptorsOver = 0; // above the idle count and the transfers in flight
    {
        const RefreshBurst burst(board, refreshes, [&] {
            mostThreads = std::max(mostThreads, threadCount());
            // Read first: no transfer starts but on this thread, and one that
            // ends meanwhile only lowers the count.
            const int inFlight = client.inFlight();
            mostDescriptorsOver = std::max(mostDescriptorsOver,
                                           descriptorCount() - idleDescriptors - inFlight);
        });
        QTRY_VERIFY_WITH_TIMEOUT(burst.refreshed() == refreshes
                                     && board.ended() == refreshes + 1,
                                 ResultBoundMs * 2);
    }
    waitForFetches(board, client, refreshes + 1);
    if (QTest::currentTestFailed())
        return;
    qInfo("threads: %d idle, %d at most; descriptors: %d idle, at most %d above that and the "
          "transfers in flight",
          idleThreads, mostThreads, idleDescriptors, mostDescriptorsOver);
    QVERIFY(mostThreads <= idleThreads + 3);
    QVERIFY(mostDescriptorsOver <= 8);

    // Every fetch ended with its outcome, and the board applied the outcomes
    // in the order the client delivered the results: each page's figures,
    // or nothing where a later page superseded its cut.
    const std::vector<std::string> delivered = client.delivered();
    QCOMPARE(int(delivered.size()), refreshes + 1);
    if (stalls) {
        const std::string line = url + ": no complete response within "
                                 + std::to_string(deadlineMs / 1000) + " s";
        QCOMPARE(board.log.lines.size(), std::size_t(refreshes));
        for (int i = 1; i <= refreshes; ++i) {
            // As QStrings, which a failed comparison prints.
            QCOMPARE(QString::fromStdString(delivered[i]), QString::fromStdString(line));
            QCOMPARE(QString::fromStdString(board.log.lines[i - 1]),
                     QString::fromStdString("rate page " + line));
        }
        verifyShown(board, QString(), QString());
        return;
    }
    for (const std::string &line : board.log.lines)
        qInfo("diagnostic: %s", line.c_str());
    QVERIFY(board.log.lines.empty());
    std::set<std::string> figures;
    int superseded = 0;
    for (int i = 1; i <= refreshes; ++i) {
        const std::string &figure = delivered[i];
        QVERIFY2(!figure.empty() && figures.insert(figure).second, figure.c_str());
        const Applied &applied = board.applied[i];
        if (!applied.outcome.buy && !applied.outcome.sell && !applied.outcome.failure) {
            ++superseded;
            continue;
        }
        QCOMPARE(applied.outcome.buy, std::optional(QString::fromStdString(figure)));
        QCOMPARE(applied.buy, fake::rate(QString::fromStdString(figure)));
    }
    qInfo("%d of the %d pages were superseded before their cut ended", superseded, refreshes);
    // The last page is never superseded.
    QCOMPARE(board.applied.back().outcome.buy,
             std::optional(QString::fromStdString(delivered.back())));
    const QString last = fake::rate(QString::fromStdString(delivered.back()));
    verifyShown(board, last, last);
    QTRY_COMPARE_WITH_TIMEOUT(childCount(), childrenBefore, ResultBoundMs);
}

// Pages whose cut would end at its limit, one after the other, then a good
// page: each page supersedes the cut before it, so the good page's figures
// never wait for the slow cuts.
void TestFetch::laterPageSupersedesSlowCuts()
{
    CurlHttpClient curl(m_loop, clientOptions());
    WatchedClient client(curl);
    LiveBoard board(client, m_loop, m_server.rateUrl());
    const int childrenBefore = childCount(); // the test server

    constexpr int slowPages = 5;
    QVERIFY(m_server.serve(
        goodPath(kFaultBuy, kFaultSell, {{QStringLiteral("nest"), QStringLiteral("100000")}})));
    for (int i = 0; i < slowPages; ++i)
        board.state.refreshRates();
    QTRY_COMPARE_WITH_TIMEOUT(client.inFlight(), 0, ResultBoundMs);
    QVERIFY(m_server.serve(goodPath(kAfterBuy, kAfterSell)));
    board.state.refreshRates();
    waitForFetches(board, client, slowPages + 1);
    if (QTest::currentTestFailed())
        return;
    verifyShown(board, fake::rate(kAfterBuy), fake::rate(kAfterSell));
    // A slow cut may only have reached its limit before the next page came.
    for (const std::string &line : board.log.lines)
        qInfo("diagnostic: %s", line.c_str());
    QVERIFY(board.log.lines.size() <= 1);
    QTRY_COMPARE_WITH_TIMEOUT(childCount(), childrenBefore, ResultBoundMs);
}

// Under a low descriptor limit a burst of refreshes leaves the window the
// descriptors it needs (a popup's shared memory, a font): a fetch that would
// eat into them fails at once with its line and starts no transfer.
void TestFetch::burstKeepsDescriptorsForTheWindow()
{
    CurlHttpClient::Options options = clientOptions();
    options.deadline = std::chrono::seconds(3);
    CurlHttpClient curl(m_loop, options);
    WatchedClient client(curl);
    LiveBoard board(client, m_loop, m_server.rateUrl());
    const auto waitForAll = qScopeGuard([&] {
        [[maybe_unused]] const bool ended
            = QTest::qWaitFor([&] { return client.inFlight() == 0; }, ResultBoundMs);
    });
    // As the program starts: libcurl is loaded, its own descriptors open.
    QVERIFY(m_server.serve(goodPath(kBeforeBuy, kBeforeSell)));
    board.state.initState();
    waitForFetches(board, client, 1);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_server.serve(QStringLiteral("/silent")));

    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    const int limit = descriptorCount() + kDescriptorReserve + 6;
    const rlimit low{rlim_t(limit), saved.rlim_max};
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });

    constexpr int refreshes = 40;
    int fewestFree = limit;
    {
        const RefreshBurst burst(board, refreshes, [&] {
            fewestFree = std::min(fewestFree, limit - (descriptorCount() - 1));
        });
        QTRY_VERIFY_WITH_TIMEOUT(burst.refreshed() == refreshes
                                     && board.ended() == refreshes + 1,
                                 ResultBoundMs);
    }

    const std::string refused = "rate page " + m_server.rateUrl()
                                + ": too many fetches under way: ";
    int refusals = 0;
    for (const std::string &line : board.log.lines)
        refusals += line.starts_with(refused) ? 1 : 0;
    qInfo("%d of %d refreshes refused, %d transfers started; %d descriptors free at the fewest",
          refusals, refreshes, client.started(), fewestFree);
    QVERIFY(refusals > 0);
    QCOMPARE(client.started() + refusals, refreshes + 1);
    QCOMPARE(board.log.lines.size(), std::size_t(refreshes)); // the others ended at the deadline
    // The last fetch let through takes its socket, and libcurl may hold a
    // file open for a moment: the window keeps the rest.
    QVERIFY(fewestFree >= kDescriptorReserve - 4);
}

void TestFetch::requestThatCannotStartIsReported()
{
    CurlHttpClient curl(m_loop, clientOptions());
    WatchedClient client(curl);
    client.refuseToStart = true;
    LiveBoard board(client, m_loop, m_server.rateUrl());

    board.state.refreshRates();
    // Reported in an event of its own, as every outcome is.
    QVERIFY(board.log.lines.empty());
    QTRY_COMPARE_WITH_TIMEOUT(board.log.lines.size(), std::size_t(1), ResultBoundMs);
    QCOMPARE(board.log.lines[0], "rate page " + m_server.rateUrl() + ": no thread for the request");
    QCOMPARE(board.state.buy(), QString());
}

QTEST_GUILESS_MAIN(TestFetch)
#include "tst_fetch.moc"

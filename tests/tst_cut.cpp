// The cut of a page by its helper program, as the fetch runs it: the limits
// it is held to, how each way it ends is told, and that what a launcher left
// (ignored or blocked signals) changes none of that. No network: the client
// answers every GET with the page at hand.

#include "board/qt/fetch.h"
#include "board/qt/platform.h"
#include "rate_pages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <signal.h>

#include <functional>
#include <optional>
#include <string>

using namespace qelmorin;
using namespace qelmorin::test;

namespace {

const std::string kRateUrl = "https://rates.example/";
const std::string kWhere = "rate page " + kRateUrl + ": ";
const QString kBuyRate = QStringLiteral("89,500");

// Bounds a wait for something that should happen; never a measure of speed.
constexpr int ResultBoundMs = 90000;

QByteArray rates()
{
    return "<p id=\"latest-buy\">" + QByteArray(kBuyText) + "</p><p id=\"latest-sell\">"
           + QByteArray(kSellText) + "</p>";
}

// Each <div> makes the parser look through every element still open:
// unbounded, this page takes half a minute.
QByteArray slowPage()
{
    return page(QByteArray("<div>").repeated(100000) + rates());
}

// An HTTP client whose every GET answers with a page of `body`, on the loop.
class PageClient final : public HttpClient
{
public:
    PageClient(EventLoop &loop, const QByteArray &body)
        : m_loop(loop)
        , m_body(toStd(body))
    {}

    void get(const std::string &, Reply done) override
    {
        m_loop.post([done, body = m_body] {
            done(HttpResult{HttpResponse{200, "text/html; charset=utf-8", body}, {}});
        });
    }

private:
    EventLoop &m_loop;
    std::string m_body;
};

// The process id of this process's cut helper, 0 where none runs.
int helperPid()
{
    for (const QString &task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            QFile name(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "qelmorin-cut")
                return pid.trimmed().toInt();
        }
    }
    return 0;
}

// Whether process `pid` catches no signal: the helper has put them all at
// their defaults, where a sanitizer's runtime had caught some before.
bool catchesNoSignal(int pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) == 0;
    }
    return false;
}

// The outcome of one fetch of a page of `body`, cut by `helper` within
// `limits`; `toHelper`, where given, is sent to the helper once it runs with
// its signals at their defaults.
RateOutcome cutApart(const QByteArray &body, ParseLimits limits,
                     const QString &helper = QStringLiteral(QELMORIN_CUT_HELPER), int toHelper = 0)
{
    QtEventLoop loop(QCoreApplication::instance());
    PageClient http(loop, body);
    RateFetch fetch(kRateUrl, http, loop, helper, limits);
    std::optional<RateOutcome> outcome;
    fetch.fetch([&outcome](const RateOutcome &ended) { outcome = ended; });
    if (toHelper != 0) {
        int pid = 0;
        if (QTest::qWaitFor([&pid] { return (pid = helperPid()) > 0 && catchesNoSignal(pid); },
                            ResultBoundMs))
            ::kill(pid, toHelper);
    }
    if (!QTest::qWaitFor([&outcome] { return outcome.has_value(); }, ResultBoundMs))
    {
        RateOutcome none;
        none.failure = "no outcome";
        return none;
    }
    return *outcome;
}

} // namespace

class TestCut : public QObject
{
    Q_OBJECT

private slots:
    void cutIsBounded_data();
    void cutIsBounded();
    void helperEndsAreToldApart_data();
    void helperEndsAreToldApart();
    void launcherLeavesTheLimitAsItIs_data();
    void launcherLeavesTheLimitAsItIs();
};

// clang-format off
void TestCut::cutIsBounded_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("memoryMiB");     // the helper's memory limit
    QTest::addColumn<std::optional<QString>>("buy");
    QTest::addColumn<QString>("line");      // how the failure line goes on; empty: no line

    const std::optional<QString> unset;
    QTest::newRow("good page") << page(rates()) << 1024 << std::optional(kBuyRate) << QString();
    QTest::newRow("100,000 nested div") << slowPage() << 1024 << unset
        << QStringLiteral("the page took longer than 3 s of processor time to parse");
    // Fast to parse, but freeing the parse would recurse 300,000 deep.
    QTest::newRow("300,000 nested svg groups")
        << page("<svg>" + QByteArray("<g>").repeated(300000) + "</svg>" + rates()) << 1024
        << std::optional(kBuyRate) << QString();
    QTest::newRow("page larger than the memory limit")
        << page(QByteArray("<p>x").repeated(1000000) + rates()) << 16 << unset
        << QStringLiteral("the parse of the page");
}
// clang-format on

void TestCut::cutIsBounded()
{
    QFETCH(QByteArray, body);
    QFETCH(int, memoryMiB);
    QFETCH(std::optional<QString>, buy);
    QFETCH(QString, line);

    const RateOutcome outcome = cutApart(
        body, ParseLimits{.cpuLimit = std::chrono::milliseconds(3000),
                          .memoryLimit = std::size_t(memoryMiB) << 20});
    QCOMPARE(show(outcome.buy), show(buy));
    if (line.isEmpty()) {
        QCOMPARE(show(outcome.failure), show(std::optional<std::string>()));
    } else {
        QVERIFY(outcome.failure);
        QVERIFY2(outcome.failure->starts_with(kWhere + line.toStdString()),
                 outcome.failure->c_str());
    }
    QTRY_COMPARE_WITH_TIMEOUT(helperPid(), 0, ResultBoundMs);
}

// clang-format off
void TestCut::helperEndsAreToldApart_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<int>("wallMs");
    QTest::addColumn<int>("signal");  // sent to the helper while it cuts; 0: none
    QTest::addColumn<QString>("line"); // how the failure line begins after the address

    const QString helper = QStringLiteral(QELMORIN_CUT_HELPER);
    // As the kernel's out-of-memory killer ends it: not read as the
    // processor-time limit.
    QTest::newRow("killed from outside") << helper << 30000 << SIGKILL
        << QStringLiteral("the parse of the page ended with signal 9 (Killed)");
    QTest::newRow("crashed") << helper << 30000 << SIGSEGV
        << QStringLiteral("the parse of the page ended with signal 11 (Segmentation fault)");
    QTest::newRow("still running at the wall-time limit") << helper << 500 << 0
        << QStringLiteral("the page took longer than 500 ms to parse");
    QTest::newRow("missing helper") << QStringLiteral("/nonexistent/qelmorin-cut") << 30000 << 0
        << QStringLiteral("cannot start the parse: ");
}
// clang-format on

void TestCut::helperEndsAreToldApart()
{
    QFETCH(QString, helper);
    QFETCH(int, wallMs);
    QFETCH(int, signal);
    QFETCH(QString, line);

    const RateOutcome outcome = cutApart(
        slowPage(), ParseLimits{.wallLimit = std::chrono::milliseconds(wallMs)}, helper, signal);
    QVERIFY(!outcome.buy && !outcome.sell);
    QVERIFY(outcome.failure);
    QVERIFY2(outcome.failure->starts_with(kWhere + line.toStdString()), outcome.failure->c_str());
    QTRY_COMPARE_WITH_TIMEOUT(helperPid(), 0, ResultBoundMs);
}

// clang-format off
void TestCut::launcherLeavesTheLimitAsItIs_data()
{
    QTest::addColumn<QList<int>>("blocked"); // blocked in the mask the helper inherits
    QTest::addColumn<QList<int>>("ignored"); // ignored when the helper starts

    QTest::newRow("SIGPROF and SIGXCPU blocked") << QList<int>{SIGPROF, SIGXCPU} << QList<int>{};
    QTest::newRow("SIGPROF and SIGXCPU ignored") << QList<int>{} << QList<int>{SIGPROF, SIGXCPU};
    // No child could be waited for; the program's start sets it back.
    QTest::newRow("SIGCHLD ignored") << QList<int>{} << QList<int>{SIGCHLD};
}
// clang-format on

// Held to 500 ms of processor time, the helper ends at that limit and says
// so, whatever signals the program was started with: past it the system
// would end the helper with SIGKILL, a line of another kind.
void TestCut::launcherLeavesTheLimitAsItIs()
{
    QFETCH(QList<int>, blocked);
    QFETCH(QList<int>, ignored);

    sigset_t mask, saved;
    sigemptyset(&mask);
    for (const int number : blocked)
        sigaddset(&mask, number);
    pthread_sigmask(SIG_BLOCK, &mask, &saved);
    for (const int number : ignored)
        ::signal(number, SIG_IGN);
    if (ignored.contains(SIGCHLD))
        prepareProcess();
    const RateOutcome outcome
        = cutApart(slowPage(), ParseLimits{.cpuLimit = std::chrono::milliseconds(500)});
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    for (const int number : ignored)
        ::signal(number, SIG_DFL);

    QCOMPARE(show(outcome.failure),
             show(std::optional(kWhere
                                + "the page took longer than 500 ms of processor time to parse")));
}

QTEST_GUILESS_MAIN(TestCut)
#include "tst_cut.moc"

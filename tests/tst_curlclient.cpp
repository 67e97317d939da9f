// The HTTPS client against a local test server (tests/support/https_server.py)
// that serves certificates made for the run by tests/support/make_certs.py.

#include "board/net/curlclient.h"
#include "immediate_loop.h"
#include "process.h"
#include "test_server.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>
#include <QtTest>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using qelmorin::CurlHttpClient;
using qelmorin::HttpClient;
using qelmorin::HttpResult;
using qelmorin::test::Certificates;
using qelmorin::test::descriptorCount;
using qelmorin::test::ErrorCapture;
using qelmorin::test::ImmediateLoop;
using qelmorin::test::immediately;
using qelmorin::test::TestServer;

namespace {

// Bounds a wait for something that should happen; never a measure of speed.
constexpr auto ResultBound = std::chrono::seconds(90);

// The body the server's /page sends: byte i is (7 i + 3) mod 251.
std::string pattern(int size)
{
    std::string bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((7 * i + 3) % 251);
    return bytes;
}

// What the client delivered to one `done`, and where.
struct DeliveryState
{
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool released = false; // every copy of `done` destroyed: no call can follow
    bool onMainThread = false;
    bool throughLoop = false;
    std::thread::id thread;
    bool detached = false;
    HttpResult result;
};

class ReleaseMark
{
public:
    explicit ReleaseMark(std::shared_ptr<DeliveryState> state)
        : m_state(std::move(state))
    {}
    ReleaseMark(const ReleaseMark &) = delete;
    ReleaseMark &operator=(const ReleaseMark &) = delete;
    ~ReleaseMark()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    std::shared_ptr<DeliveryState> m_state;
};

// One get() in flight.
class Delivery
{
public:
    Delivery(CurlHttpClient &client, const std::string &url)
        : m_state(std::make_shared<DeliveryState>())
        , m_url(url)
    {
        auto mark = std::make_shared<ReleaseMark>(m_state);
        const auto mainThread = std::this_thread::get_id();
        client.get(url, [state = m_state, mark, mainThread](HttpResult result) {
            pthread_attr_t attributes;
            int detachState = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getdetachstate(&attributes, &detachState);
                pthread_attr_destroy(&attributes);
            }
            std::lock_guard lock(state->mutex);
            ++state->calls;
            state->thread = std::this_thread::get_id();
            state->onMainThread = state->thread == mainThread;
            state->throughLoop = ImmediateLoop::running;
            state->detached = detachState == PTHREAD_CREATE_DETACHED;
            state->result = std::move(result);
            state->changed.notify_all();
        });
    }

    int callsSoFar() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->calls;
    }

    // Waits until `done` has run and the client has let go of it, then
    // checks how it ran. Test failures are recorded with QTest.
    void finish()
    {
        std::unique_lock lock(m_state->mutex);
        const bool ended = m_state->changed.wait_for(
            lock, ResultBound, [this] { return m_state->calls > 0 && m_state->released; });
        QVERIFY2(ended, ("no result from GET " + m_url).c_str());
        QCOMPARE(m_state->calls, 1);
        QVERIFY2(!m_state->onMainThread, "done ran on the caller's thread");
        QVERIFY2(m_state->throughLoop, "done was not handed to the event loop");
        QVERIFY2(m_state->detached, "done ran on a thread that is not detached");
        const HttpResult &result = m_state->result;
        QVERIFY2(result.response.has_value() == result.failure.what.empty(),
                 "a result must hold either a response or an error");
    }

    // Waits until the client has let go of `done`; gives how often it ran.
    int released() const
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, ResultBound, [this] { return m_state->released; });
        return m_state->released ? m_state->calls : -1;
    }

    const HttpResult &result() const { return m_state->result; }
    std::thread::id thread() const { return m_state->thread; }

private:
    std::shared_ptr<DeliveryState> m_state;
    std::string m_url;
};

// Runs one GET to its end; on return, check QTest::currentTestFailed().
HttpResult fetch(CurlHttpClient &client, const std::string &url)
{
    Delivery delivery(client, url);
    delivery.finish();
    return delivery.result();
}

// A failure names the request and says, on one line, what went wrong.
void verifyFailure(const HttpResult &result, const std::string &url)
{
    QVERIFY2(!result.response, qPrintable(QStringLiteral("got status %1 from %2")
                                              .arg(result.response ? result.response->status : 0)
                                              .arg(QString::fromStdString(url))));
    const QString error = QString::fromStdString(result.failure.what);
    qInfo("%s", qPrintable(error));
    QVERIFY2(error.startsWith(QString::fromStdString(url)), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1Char('\n')), qPrintable(error));
    const qsizetype colon = error.indexOf(QLatin1String(": "));
    QVERIFY2(colon > 0 && !error.mid(colon + 2).trimmed().isEmpty(), qPrintable(error));
}

int requestCount(const QJsonValue &connection)
{
    return int(connection.toObject().value("requests").toArray().size());
}

// Checks that every connection carried exactly one request.
void verifyOneRequestEach(const QJsonArray &connections)
{
    for (const QJsonValue &connection : connections) {
        QVERIFY2(requestCount(connection) == 1,
                 QJsonDocument(connection.toObject()).toJson(QJsonDocument::Compact).constData());
    }
}

// A GET that must fail, and the connections `server` accepted for it; on
// return, check QTest::currentTestFailed().
struct FailedFetch
{
    HttpResult result;
    QJsonArray connections;
};

FailedFetch fetchExpectingFailure(CurlHttpClient &client, const TestServer &server,
                                  const std::string &url)
{
    const qsizetype before = server.connections().size();
    FailedFetch failed{fetch(client, url), {}};
    if (QTest::currentTestFailed())
        return failed;
    verifyFailure(failed.result, url);
    failed.connections = server.connectionsSince(before);
    return failed;
}

// A loopback TCP socket that takes no part in any exchange.
class IdleSocket
{
public:
    explicit IdleSocket(bool listening)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || (listening && ::listen(m_fd, 8) != 0)
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    IdleSocket(const IdleSocket &) = delete;
    IdleSocket &operator=(const IdleSocket &) = delete;
    ~IdleSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// The first lookup of a name of the tests' own, once armed, hangs until the
// test lets it go; every other lookup of it finds 127.0.0.1 at once.
constexpr const char *kHungName = "rates.hung.test";
struct HungLookup
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool hanging = false; // the armed lookup has started and not returned
    int calls = 0;

    void arm()
    {
        std::lock_guard lock(mutex);
        armed = true;
        calls = 0;
    }

    // Waits until `n` lookups have started.
    bool waitForCalls(int n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, ResultBound, [&] { return calls >= n; });
    }

    bool stillHanging()
    {
        std::lock_guard lock(mutex);
        return hanging;
    }

    // Lets the hanging lookup go, and waits until it has returned.
    void release()
    {
        std::unique_lock lock(mutex);
        armed = false;
        changed.notify_all();
        changed.wait_for(lock, ResultBound, [this] { return !hanging; });
    }
};
HungLookup hungLookup;

} // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **found)
{
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!node || std::strcmp(node, kHungName) != 0)
        return lookup(node, service, hints, found);
    std::unique_lock lock(hungLookup.mutex);
    const bool hang = hungLookup.armed && hungLookup.calls == 0;
    ++hungLookup.calls;
    hungLookup.changed.notify_all();
    if (hang) {
        hungLookup.hanging = true;
        hungLookup.changed.wait_for(lock, ResultBound, [] { return !hungLookup.armed; });
        hungLookup.hanging = false;
        hungLookup.changed.notify_all();
    }
    lock.unlock();
    return lookup("127.0.0.1", service, hints, found);
}

// Opens of files by name, counted for the file the tests watch.
std::atomic<int> watchedOpens{0};
std::string watchedFile;
std::mutex watchedMutex;

void countOpen(const char *path)
{
    std::lock_guard lock(watchedMutex);
    if (path && !watchedFile.empty() && watchedFile == path)
        ++watchedOpens;
}

extern "C" FILE *fopen64(const char *path, const char *mode)
{
    using Open = FILE *(*)(const char *, const char *);
    static const auto open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen64"));
    countOpen(path);
    return open(path, mode);
}

extern "C" FILE *fopen(const char *path, const char *mode)
{
    using Open = FILE *(*)(const char *, const char *);
    static const auto open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen"));
    countOpen(path);
    return open(path, mode);
}

class TestCurlClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void goodPage_data();
    void goodPage();
    void finalResponseIsTheOneRead_data();
    void finalResponseIsTheOneRead();
    void redirects_data();
    void redirects();
    void plainHttpRefused_data();
    void plainHttpRefused();
    void untrustedCertificateRefused_data();
    void untrustedCertificateRefused();
    void unreachableServer_data();
    void unreachableServer();
    void bodyLimit_data();
    void bodyLimit();
    void freshConnectionPerFetch();
    void brokenTransfer_data();
    void brokenTransfer();
    void getReturnsBeforeTheTransferEnds();
    void heldClientWaitsForOpen();
    void heldClientWaitsNoLongerThanItsLimit();
    void deadlineEndsTheFetch_data();
    void deadlineEndsTheFetch();
    void failureNamesTheCause_data();
    void failureNamesTheCause();
    void malformedResponse_data();
    void malformedResponse();
    void noDescriptorLeftIsNamed();
    void outcomesInCompletionOrder();
    void lookupHoldsUpNoOtherFetch_data();
    void lookupHoldsUpNoOtherFetch();
    void redirectToAnAddressWithABlank();
    void destroyedClientCallsNoReply();
    void throwingReplyKeepsTheClientServing();
    void trustStoreReadOnce();

private:
    CurlHttpClient::Options testOptions() const;
    // A page at the name whose lookup hangs once armed.
    std::string hungUrl() const;
    TestServer &server(const QString &name);

    Certificates m_certs;
    TestServer m_trusted;   // certificate from the test CA
    TestServer m_stranger;  // certificate from a CA nobody trusts
    TestServer m_wrongName; // the test CA's certificate for another name
    TestServer m_expired;   // the test CA's certificate, valid only in 2020
};

CurlHttpClient::Options TestCurlClient::testOptions() const
{
    CurlHttpClient::Options options;
    options.extraCaFile = m_certs.path(QStringLiteral("ca.pem")).toStdString();
    options.connectLimit = std::chrono::seconds(2);
    options.stallLimit = std::chrono::seconds(2);
    options.maxBodyBytes = 64 << 10;
    return options;
}

TestServer &TestCurlClient::server(const QString &name)
{
    if (name == QLatin1String("stranger"))
        return m_stranger;
    if (name == QLatin1String("wrongname"))
        return m_wrongName;
    if (name == QLatin1String("expired"))
        return m_expired;
    return m_trusted;
}

void TestCurlClient::initTestCase()
{
    m_certs.make();
    if (QTest::currentTestFailed())
        return;
    m_trusted.start(m_certs, QStringLiteral("server"));
    if (QTest::currentTestFailed())
        return;
    m_stranger.start(m_certs, QStringLiteral("stranger"));
    if (QTest::currentTestFailed())
        return;
    m_wrongName.start(m_certs, QStringLiteral("wrongname"));
    if (QTest::currentTestFailed())
        return;
    m_expired.start(m_certs, QStringLiteral("expired"));
}

void TestCurlClient::cleanupTestCase()
{
    m_trusted.stop();
    m_stranger.stop();
    m_wrongName.stop();
    m_expired.stop();
}

// clang-format off
void TestCurlClient::goodPage_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("type"); // null: the page sends no Content-Type
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<QString>("read"); // the Content-Type as the client gives it

    QTest::newRow("html with a charset") << 3000 << QStringLiteral("text/html; charset=utf-8") << false << QStringLiteral("text/html; charset=utf-8");
    QTest::newRow("no content type") << 3000 << QString() << false << QString();
    // libcurl 7.88 leaves the line's CR in such a value.
    QTest::newRow("content type of blanks only") << 3000 << QStringLiteral("  ") << false << QStringLiteral("");
    QTest::newRow("empty body") << 0 << QStringLiteral("text/html") << false << QStringLiteral("text/html");
    QTest::newRow("chunked body") << 50000 << QStringLiteral("application/xhtml+xml") << true << QStringLiteral("application/xhtml+xml");
}
// clang-format on

void TestCurlClient::goodPage()
{
    QFETCH(int, size);
    QFETCH(QString, type);
    QFETCH(bool, chunked);
    QFETCH(QString, read);

    QString path = QStringLiteral("/page?size=%1").arg(size);
    if (!type.isNull())
        path += QStringLiteral("&type=") + QString::fromLatin1(QUrl::toPercentEncoding(type));
    if (chunked)
        path += QStringLiteral("&chunked=1");

    CurlHttpClient client(immediately, testOptions());
    const qsizetype before = m_trusted.connections().size();
    const HttpResult result = fetch(client, m_trusted.url(path));
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(result.response, result.failure.what.c_str());
    QCOMPARE(result.response->status, 200L);
    QVERIFY(result.response->body == pattern(size));
    QCOMPARE(result.response->contentType.has_value(), !read.isNull());
    if (!read.isNull())
        QCOMPARE(QString::fromStdString(*result.response->contentType), read);

    // One plain GET with no fields of the program's own but its name.
    const QJsonArray connections = m_trusted.connectionsSince(before);
    QCOMPARE(connections.size(), 1);
    const QJsonArray requests = connections.at(0).toObject().value("requests").toArray();
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests.at(0).toObject();
    QCOMPARE(request.value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(request.value("path").toString(), path);
    const QJsonObject headers = request.value("headers").toObject();
    QCOMPARE(headers.value("user-agent").toString(), QStringLiteral("qelmorin/1.0"));
    for (const QString &name : headers.keys()) {
        QVERIFY2(name == QLatin1String("host") || name == QLatin1String("user-agent")
                     || name == QLatin1String("accept"),
                 qPrintable(QStringLiteral("request field %1 sent").arg(name)));
    }
}

// clang-format off
void TestCurlClient::finalResponseIsTheOneRead_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<std::optional<QString>>("type"); // of the final response
    QTest::addColumn<int>("connections");

    const auto encoded = [](const QString &path) {
        return QString::fromLatin1(QUrl::toPercentEncoding(path));
    };
    const std::optional<QString> none;
    // Another status ends the transfer at its header: its body is not read.
    QTest::newRow("404 not found") << QStringLiteral("/status/404") << 404 << none << 1;
    QTest::newRow("500 server error") << QStringLiteral("/status/500") << 500 << none << 1;
    QTest::newRow("404 with a body over the limit")
        << QStringLiteral("/status/404?pad=5000000") << 404 << none << 1;
    // Only 301, 302, 303, 307 and 308 are redirects.
    QTest::newRow("304 with a Location, not followed")
        << QStringLiteral("/status/304?location=/page%3Fsize%3D64") << 304 << none << 1;
    QTest::newRow("300 with a Location, not followed")
        << QStringLiteral("/status/300?location=/page%3Fsize%3D64") << 300 << none << 1;
    // A redirect's or an interim response's Content-Type is not the page's.
    QTest::newRow("redirect naming a charset, then a page naming none")
        << QStringLiteral("/redirect/1?type=") + encoded(QStringLiteral("text/plain; charset=utf-8"))
               + QStringLiteral("&to=") + encoded(QStringLiteral("/page?size=64"))
        << 200 << none << 2;
    QTest::newRow("103 naming a charset, then a page naming none")
        << QStringLiteral("/hints?type=") + encoded(QStringLiteral("text/html; charset=utf-8"))
               + QStringLiteral("&to=") + encoded(QStringLiteral("/page?size=64"))
        << 200 << none << 1;
    QTest::newRow("103 naming a charset, then a page naming its own")
        << QStringLiteral("/hints?type=") + encoded(QStringLiteral("text/html; charset=utf-8"))
               + QStringLiteral("&to=") + encoded(QStringLiteral("/page?size=64&type=text/html"))
        << 200 << std::optional<QString>(QStringLiteral("text/html")) << 1;
}
// clang-format on

void TestCurlClient::finalResponseIsTheOneRead()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(std::optional<QString>, type);
    QFETCH(int, connections);

    CurlHttpClient client(immediately, testOptions());
    const qsizetype before = m_trusted.connections().size();
    const HttpResult result = fetch(client, m_trusted.url(path));
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(result.response, result.failure.what.c_str());
    QCOMPARE(result.response->status, long(status));
    if (status == 200)
        QVERIFY(result.response->body == pattern(64));
    else
        QCOMPARE(result.response->body, std::string());
    QCOMPARE(result.response->contentType.has_value(), type.has_value());
    if (type)
        QCOMPARE(QString::fromStdString(*result.response->contentType), *type);
    QCOMPARE(m_trusted.connectionsSince(before).size(), qsizetype(connections));
}

void TestCurlClient::redirects_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("followed");

    QTest::newRow("one hop followed") << 1 << true;
    QTest::newRow("five hops followed") << 5 << true;
    QTest::newRow("sixth hop refused") << 6 << false;
}

void TestCurlClient::redirects()
{
    QFETCH(int, hops);
    QFETCH(bool, followed);

    CurlHttpClient client(immediately, testOptions());
    const std::string url = m_trusted.url(QStringLiteral("/redirect/%1").arg(hops));
    const qsizetype before = m_trusted.connections().size();
    const HttpResult result = fetch(client, url);
    if (QTest::currentTestFailed())
        return;

    if (followed) {
        QVERIFY2(result.response, result.failure.what.c_str());
        QCOMPARE(result.response->status, 200L);
        QVERIFY(result.response->body == pattern(64));
    } else {
        verifyFailure(result, url);
        if (QTest::currentTestFailed())
            return;
    }

    // Each address in the chain on a connection of its own, asked once.
    const QJsonArray connections = m_trusted.connectionsSince(before);
    QCOMPARE(connections.size(), qsizetype(std::min(hops, 5) + 1));
    verifyOneRequestEach(connections);
}

void TestCurlClient::plainHttpRefused_data()
{
    QTest::addColumn<bool>("direct"); // the http address asked for, not redirected to
    QTest::addColumn<int>("connectionsMade");

    QTest::newRow("redirect to http") << false << 1;
    QTest::newRow("http address") << true << 0;
}

void TestCurlClient::plainHttpRefused()
{
    QFETCH(bool, direct);
    QFETCH(int, connectionsMade);

    // The plain http address is this server's own port: a connection made
    // for it would show here.
    const std::string url
        = direct ? QStringLiteral("http://127.0.0.1:%1/page").arg(m_trusted.port()).toStdString()
                 : m_trusted.url(QStringLiteral("/to-http"));
    CurlHttpClient client(immediately, testOptions());
    const FailedFetch failed = fetchExpectingFailure(client, m_trusted, url);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(failed.connections.size(), qsizetype(connectionsMade));
    verifyOneRequestEach(failed.connections);
}

void TestCurlClient::untrustedCertificateRefused_data()
{
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<bool>("trustTestCa");

    QTest::newRow("certificate from an unknown CA") << QStringLiteral("stranger") << true;
    QTest::newRow("certificate for another name") << QStringLiteral("wrongname") << true;
    QTest::newRow("expired certificate") << QStringLiteral("expired") << true;
    QTest::newRow("test CA absent from the system trust store")
        << QStringLiteral("server") << false;
}

void TestCurlClient::untrustedCertificateRefused()
{
    QFETCH(QString, serverName);
    QFETCH(bool, trustTestCa);

    CurlHttpClient::Options options = testOptions();
    if (!trustTestCa)
        options.extraCaFile.clear();
    CurlHttpClient client(immediately, options);
    TestServer &untrusted = server(serverName);
    const std::string url = untrusted.url(QStringLiteral("/page?size=10"));
    const FailedFetch failed = fetchExpectingFailure(client, untrusted, url);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(QString::fromStdString(failed.result.failure.what)
                 .contains(QLatin1String("certificate"), Qt::CaseInsensitive),
             failed.result.failure.what.c_str());
    // Nothing is asked of a server that could not prove who it is.
    for (const QJsonValue &connection : failed.connections)
        QCOMPARE(requestCount(connection), 0);
}

void TestCurlClient::unreachableServer_data()
{
    QTest::addColumn<bool>("listening");

    QTest::newRow("nothing listens on the port") << false;
    QTest::newRow("handshake never answered") << true;
}

void TestCurlClient::unreachableServer()
{
    QFETCH(bool, listening);

    const IdleSocket idle(listening);
    QVERIFY(idle.port() != 0);
    CurlHttpClient client(immediately, testOptions());
    const std::string url = QStringLiteral("https://127.0.0.1:%1/").arg(idle.port()).toStdString();
    const HttpResult result = fetch(client, url);
    if (QTest::currentTestFailed())
        return;

    verifyFailure(result, url);
}

void TestCurlClient::bodyLimit_data()
{
    QTest::addColumn<int>("limit"); // 0: the client's default
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<QString>("tooLarge"); // null: the body fits

    const int testLimit = 64 << 10;
    const int defaultLimit = 4 << 20;
    QTest::newRow("declared length at the limit") << testLimit << testLimit << false << QString();
    QTest::newRow("chunked body at the limit") << testLimit << testLimit << true << QString();
    QTest::newRow("declared length over the limit")
        << testLimit << testLimit + 1 << false << QStringLiteral("64 KiB");
    QTest::newRow("chunked body over the limit")
        << testLimit << testLimit + 1 << true << QStringLiteral("64 KiB");
    QTest::newRow("declared length over the default limit")
        << 0 << defaultLimit + 1 << false << QStringLiteral("4 MiB");
    QTest::newRow("chunked body over the default limit")
        << 0 << defaultLimit + 1 << true << QStringLiteral("4 MiB");
}

void TestCurlClient::bodyLimit()
{
    QFETCH(int, limit);
    QFETCH(int, size);
    QFETCH(bool, chunked);
    QFETCH(QString, tooLarge);

    CurlHttpClient::Options options = testOptions();
    if (limit == 0) {
        const CurlHttpClient::Options defaults;
        options.maxBodyBytes = defaults.maxBodyBytes;
        options.stallLimit = defaults.stallLimit;
    } else {
        options.maxBodyBytes = std::size_t(limit);
    }
    CurlHttpClient client(immediately, options);
    const std::string url = m_trusted.url(
        QStringLiteral("/page?size=%1&type=text/html&chunked=%2").arg(size).arg(chunked ? 1 : 0));
    const HttpResult result = fetch(client, url);
    if (QTest::currentTestFailed())
        return;

    if (tooLarge.isNull()) {
        QVERIFY2(result.response, result.failure.what.c_str());
        QVERIFY(result.response->body == pattern(size));
        return;
    }
    verifyFailure(result, url);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(QString::fromStdString(result.failure.what)
                 .endsWith(QStringLiteral("body is larger than ") + tooLarge),
             result.failure.what.c_str());
}

void TestCurlClient::freshConnectionPerFetch()
{
    // The server keeps connections open for more requests: a client that
    // kept one for its next fetch would show as one connection.
    CurlHttpClient client(immediately, testOptions());
    const qsizetype before = m_trusted.connections().size();
    for (int i = 0; i < 2; ++i) {
        const HttpResult result = fetch(client, m_trusted.url(QStringLiteral("/page?size=100")));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(result.response, result.failure.what.c_str());
    }
    const QJsonArray connections = m_trusted.connectionsSince(before);
    QCOMPARE(connections.size(), 2);
    verifyOneRequestEach(connections);
}

void TestCurlClient::brokenTransfer_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("says"); // what the failure line says, where it is the program's

    QTest::newRow("closes without answering") << QStringLiteral("/close") << QString();
    QTest::newRow("never answers") << QStringLiteral("/silent") << QString();
    QTest::newRow("stalls in the middle of the body")
        << QStringLiteral("/page?size=1000&cut=100&end=stall") << QString();
    QTest::newRow("resets in the middle of the body")
        << QStringLiteral("/page?size=1000&cut=100&end=reset") << QString();
    QTest::newRow("closes before its Content-Length")
        << QStringLiteral("/page?size=1000&cut=100&end=close") << QString();
    QTest::newRow("closes in the middle of a chunked body")
        << QStringLiteral("/page?size=1000&chunked=1&cut=100&end=close") << QString();
    // Longer than libcurl takes (100 KiB).
    QTest::newRow("header line of 200 KB")
        << QStringLiteral("/bigheader?size=200000") << QStringLiteral("libcurl's 100 KiB");
}

void TestCurlClient::brokenTransfer()
{
    QFETCH(QString, path);
    QFETCH(QString, says);

    CurlHttpClient client(immediately, testOptions());
    const std::string url = m_trusted.url(path);
    const FailedFetch failed = fetchExpectingFailure(client, m_trusted, url);
    if (QTest::currentTestFailed())
        return;
    const QString line = QString::fromStdString(failed.result.failure.what);
    QVERIFY2(line.contains(says), qPrintable(line));
    // A failed request is never sent again.
    QCOMPARE(failed.connections.size(), 1);
    verifyOneRequestEach(failed.connections);
}

void TestCurlClient::getReturnsBeforeTheTransferEnds()
{
    // The server holds both answers until the file exists.
    const QString release = m_certs.path(QStringLiteral("release"));
    const QString path = QStringLiteral("/hold?until=")
                         + QString::fromLatin1(QUrl::toPercentEncoding(release));

    CurlHttpClient client(immediately, testOptions());
    Delivery first(client, m_trusted.url(path));
    Delivery second(client, m_trusted.url(path));
    QCOMPARE(first.callsSoFar(), 0);
    QCOMPARE(second.callsSoFar(), 0);

    QFile releaseFile(release);
    QVERIFY(releaseFile.open(QIODevice::WriteOnly));
    releaseFile.close();

    for (Delivery *delivery : {&first, &second}) {
        delivery->finish();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(delivery->result().response, delivery->result().failure.what.c_str());
        QCOMPARE(delivery->result().response->status, 200L);
    }
    // Every outcome reaches its `done` on the one network thread.
    QVERIFY(first.thread() == second.thread());
}

void TestCurlClient::heldClientWaitsForOpen()
{
    CurlHttpClient::Options options = testOptions();
    options.held = true;
    options.holdLimit = std::chrono::hours(1);
    CurlHttpClient client(immediately, options);
    const qsizetype before = m_trusted.connections().size();

    Delivery held(client, m_trusted.url(QStringLiteral("/page?size=100")));
    // The same GET, asked for later of an open client, has ended: by then
    // the held one would have ended too, had it been let go.
    CurlHttpClient open(immediately, testOptions());
    const HttpResult later = fetch(open, m_trusted.url(QStringLiteral("/page?size=100")));
    QVERIFY2(later.response, later.failure.what.c_str());
    QCOMPARE(held.callsSoFar(), 0);
    QCOMPARE(m_trusted.connectionsSince(before).size(), 1);

    client.open();
    held.finish();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(held.result().response, held.result().failure.what.c_str());

    // An open client holds nothing back.
    const HttpResult next = fetch(client, m_trusted.url(QStringLiteral("/page?size=100")));
    QVERIFY2(next.response, next.failure.what.c_str());
}

void TestCurlClient::heldClientWaitsNoLongerThanItsLimit()
{
    CurlHttpClient::Options options = testOptions();
    options.held = true;
    options.holdLimit = std::chrono::milliseconds(500);
    CurlHttpClient client(immediately, options);
    const qsizetype before = m_trusted.connections().size();
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = fetch(client, m_trusted.url(QStringLiteral("/page?size=100")));
    const auto waited = std::chrono::steady_clock::now() - start;
    QVERIFY2(result.response, result.failure.what.c_str());
    // It held the GET back for its limit, then let it go unopened.
    QVERIFY2(waited >= options.holdLimit, "the GET was not held");
    QCOMPARE(m_trusted.connectionsSince(before).size(), qsizetype(1));
}

// clang-format off
void TestCurlClient::deadlineEndsTheFetch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("addresses"); // each asked on a connection of its own

    QTest::newRow("a byte of the body every second")
        << QStringLiteral("/trickle?size=1000&every=1") << 1;
    QTest::newRow("never answers") << QStringLiteral("/silent") << 1;
    // libcurl's own time-out counts the last address alone.
    QTest::newRow("two redirects, then a byte every second")
        << QStringLiteral("/redirect/2?to=")
               + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("/trickle?size=1000&every=1")))
        << 3;
}
// clang-format on

void TestCurlClient::deadlineEndsTheFetch()
{
    QFETCH(QString, path);
    QFETCH(int, addresses);

    // The stall limit alone would never end a trickle.
    CurlHttpClient::Options options = testOptions();
    options.stallLimit = std::chrono::seconds(60);
    options.deadline = std::chrono::seconds(3);
    CurlHttpClient client(immediately, options);
    const std::string url = m_trusted.url(path);
    const auto start = std::chrono::steady_clock::now();
    const FailedFetch failed = fetchExpectingFailure(client, m_trusted, url);
    if (QTest::currentTestFailed())
        return;
    const auto spent = std::chrono::steady_clock::now() - start;
    QVERIFY2(QString::fromStdString(failed.result.failure.what)
                 .endsWith(QLatin1String(": no complete response within 3 s")),
             failed.result.failure.what.c_str());
    QVERIFY2(spent >= options.deadline, "ended before its deadline");
    QCOMPARE(failed.connections.size(), qsizetype(addresses));
    verifyOneRequestEach(failed.connections);
}

void TestCurlClient::failureNamesTheCause_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("cause"); // the end of the failure line

    QTest::newRow("gzip body never asked for")
        << QStringLiteral("/coded?coding=gzip")
        << QStringLiteral("the body is in the content coding \"gzip\", which was not asked for");
    QTest::newRow("br body never asked for")
        << QStringLiteral("/coded?coding=br")
        << QStringLiteral("the body is in the content coding \"br\", which was not asked for");
    QTest::newRow("redirect whose body is over the limit")
        << QStringLiteral("/redirect/1?pad=70000")
        << QStringLiteral("the body of a redirect is larger than 64 KiB");
}

void TestCurlClient::failureNamesTheCause()
{
    QFETCH(QString, path);
    QFETCH(QString, cause);

    CurlHttpClient client(immediately, testOptions());
    const std::string url = m_trusted.url(path);
    const FailedFetch failed = fetchExpectingFailure(client, m_trusted, url);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(QString::fromStdString(failed.result.failure.what),
             QString::fromStdString(url + ": ") + cause);
}

// clang-format off
void TestCurlClient::malformedResponse_data()
{
    QTest::addColumn<QByteArray>("response"); // sent as it is; then the connection closes
    QTest::addColumn<QString>("cause");       // the end of the failure line; null: the page is read
    QTest::addColumn<QString>("type");        // the page's Content-Type as the client gives it

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray page = "Content-Length: 10\r\n\r\n0123456789";
    const QString cut = QStringLiteral("the response ended inside its header");
    const QString none;

    QTest::newRow("header cut inside a field name")
        << ok + "Content-Type: text/html\r\nConte" << cut << none;
    QTest::newRow("header of a 404 cut after its status line")
        << QByteArray("HTTP/1.1 404 Not Found\r\n") << cut << none;
    QTest::newRow("Content-Length in hex")
        << ok + "Content-Length: 0x10\r\n\r\n0123456789abcdef"
        << QStringLiteral("Content-Length \"0x10\" is not a number") << none;
    QTest::newRow("Content-Length with letters after its digits")
        << ok + "Content-Length: 12abc\r\n\r\n0123456789abcdef"
        << QStringLiteral("Content-Length \"12abc\" is not a number") << none;
    QTest::newRow("two Content-Lengths that differ")
        << ok + "Content-Length: 16\r\nContent-Length: 10\r\n\r\n0123456789abcdef"
        << QStringLiteral("Content-Length \"16\" disagrees with \"10\"") << none;
    QTest::newRow("redirect with a Content-Length in hex")
        << QByteArray("HTTP/1.1 302 Found\r\nLocation: /page?size=64\r\nContent-Length: 0x0\r\n\r\n")
        << QStringLiteral("Content-Length \"0x0\" is not a number") << none;
    QTest::newRow("equal Content-Lengths, listed and repeated: one length")
        << ok + "Content-Type: text/html\r\nContent-Length: 10, 10\r\nContent-Length: 010\r\n\r\n0123456789"
        << none << QStringLiteral("text/html");
    QTest::newRow("folded Content-Type whose first line is empty")
        << ok + "Content-Type:\r\n text/html; charset=utf-8\r\n" + page
        << none << QStringLiteral("text/html; charset=utf-8");
    QTest::newRow("Content-Type folded before its parameter")
        << ok + "Content-Type: text/html;\r\n\tcharset=utf-8\r\n" + page
        << none << QStringLiteral("text/html; charset=utf-8");
    QTest::newRow("gzip, then an empty Content-Encoding")
        << ok + "Content-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Encoding:\r\n" + page
        << QStringLiteral("the body is in the content coding \"gzip\", which was not asked for") << none;
}
// clang-format on

void TestCurlClient::malformedResponse()
{
    QFETCH(QByteArray, response);
    QFETCH(QString, cause);
    QFETCH(QString, type);

    CurlHttpClient client(immediately, testOptions());
    const std::string url = m_trusted.url(QStringLiteral("/raw?send=")
                                          + QString::fromLatin1(QUrl::toPercentEncoding(response)));
    if (cause.isNull()) {
        const HttpResult result = fetch(client, url);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(result.response, result.failure.what.c_str());
        QCOMPARE(result.response->status, 200L);
        QCOMPARE(result.response->body, std::string("0123456789"));
        QCOMPARE(QString::fromStdString(result.response->contentType.value_or("(none)")), type);
        return;
    }
    const FailedFetch failed = fetchExpectingFailure(client, m_trusted, url);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(QString::fromStdString(failed.result.failure.what),
             QString::fromStdString(url + ": ") + cause);
}

void TestCurlClient::noDescriptorLeftIsNamed()
{
    // The first GET starts the network thread, which raises the soft limit
    // of descriptors, and reads the CA file, which libcurl then keeps.
    CurlHttpClient client(immediately, testOptions());
    const std::string url = m_trusted.url(QStringLiteral("/page?size=10"));
    const HttpResult first = fetch(client, url);
    QVERIFY2(first.response, first.failure.what.c_str());

    // A soft limit at the lowest free descriptor leaves none for a socket.
    rlimit before{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &before) == 0);
    const int lowest = ::fcntl(0, F_DUPFD, 0);
    QVERIFY(lowest >= 0);
    ::close(lowest);
    rlimit starved = before;
    starved.rlim_cur = rlim_t(lowest);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &starved) == 0);
    const HttpResult result = fetch(client, url);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &before) == 0);
    if (QTest::currentTestFailed())
        return;
    verifyFailure(result, url);
    QVERIFY2(result.failure.what.ends_with(": Couldn't connect to server: Too many open files"),
             result.failure.what.c_str());
}

void TestCurlClient::outcomesInCompletionOrder()
{
    // The slow GET is asked for first and ends last: its outcome comes
    // last, and a failure takes its place in the same order as a page.
    CurlHttpClient::Options options = testOptions();
    options.stallLimit = std::chrono::seconds(60);
    options.deadline = std::chrono::seconds(3);
    CurlHttpClient client(immediately, options);
    std::mutex mutex;
    std::vector<std::string> order;
    std::condition_variable changed;
    const auto record = [&](const std::string &name) {
        return [&, name](HttpResult) {
            std::lock_guard lock(mutex);
            order.push_back(name);
            changed.notify_all();
        };
    };
    client.get(m_trusted.url(QStringLiteral("/silent")), record("deadline"));
    client.get(m_trusted.url(QStringLiteral("/trickle?size=2&every=1")), record("trickle"));
    client.get(m_trusted.url(QStringLiteral("/page?size=10")), record("page"));
    std::unique_lock lock(mutex);
    QVERIFY(changed.wait_for(lock, ResultBound, [&] { return order.size() == 3; }));
    QCOMPARE(order, (std::vector<std::string>{"page", "trickle", "deadline"}));
}

std::string TestCurlClient::hungUrl() const
{
    return QStringLiteral("https://%1:%2/page?size=10")
        .arg(QString::fromLatin1(kHungName))
        .arg(m_trusted.port())
        .toStdString();
}

void TestCurlClient::lookupHoldsUpNoOtherFetch_data()
{
    QTest::addColumn<QString>("host"); // of the GET asked for while a lookup hangs

    QTest::newRow("an address, which needs no lookup") << QStringLiteral("127.0.0.1");
    QTest::newRow("the hung name, looked up again") << QString::fromLatin1(kHungName);
}

void TestCurlClient::lookupHoldsUpNoOtherFetch()
{
    QFETCH(QString, host);

    hungLookup.arm();
    const auto letGo = qScopeGuard([] { hungLookup.release(); });
    CurlHttpClient client(immediately, testOptions());
    Delivery hung(client, hungUrl());
    QVERIFY(hungLookup.waitForCalls(1));

    // Another GET reaches the server and ends while the lookup hangs ...
    const qsizetype before = m_trusted.connections().size();
    const std::string url = QStringLiteral("https://%1:%2/page?size=10")
                                .arg(host)
                                .arg(m_trusted.port())
                                .toStdString();
    Delivery other(client, url);
    other.finish();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!m_trusted.connectionsSince(before).isEmpty());
    // (the test's certificate is not for the hung name)
    QCOMPARE(other.result().response.has_value(), host == QLatin1String("127.0.0.1"));

    // ... and so does the hung GET, at its connect limit, its lookup left
    // to end alone.
    hung.finish();
    if (QTest::currentTestFailed())
        return;
    verifyFailure(hung.result(), hungUrl());
    QVERIFY2(hungLookup.stillHanging(), "the hung GET ended only once its lookup had returned");
}

void TestCurlClient::redirectToAnAddressWithABlank()
{
    // Asked for as a browser asks for it, with the blank encoded.
    const QString target = QStringLiteral("https://127.0.0.1:%1/c d").arg(m_trusted.port());
    const std::string url = m_trusted.url(QStringLiteral("/redirect/1?to=")
                                          + QString::fromLatin1(QUrl::toPercentEncoding(target)));
    CurlHttpClient client(immediately, testOptions());
    const qsizetype before = m_trusted.connections().size();
    const HttpResult result = fetch(client, url);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(result.response, result.failure.what.c_str());
    QCOMPARE(result.response->status, 404L); // the server has no such page
    const QJsonArray connections = m_trusted.connectionsSince(before);
    QCOMPARE(connections.size(), 2);
    const QJsonArray requests = connections.at(1).toObject().value("requests").toArray();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).toObject().value("path").toString(), QStringLiteral("/c%20d"));
}

void TestCurlClient::destroyedClientCallsNoReply()
{
    // One GET waits for an answer, one for its name's lookup: the client
    // goes, and neither `done` is called, nor waited for by the lookup.
    hungLookup.arm();
    const auto letGo = qScopeGuard([] { hungLookup.release(); });
    auto client = std::make_unique<CurlHttpClient>(immediately, testOptions());
    const qsizetype before = m_trusted.connections().size();
    Delivery silent(*client, m_trusted.url(QStringLiteral("/silent")));
    Delivery hung(*client, hungUrl());
    QVERIFY(hungLookup.waitForCalls(1));
    QTRY_COMPARE_WITH_TIMEOUT(m_trusted.connectionsSince(before).size(), qsizetype(1),
                              int(std::chrono::milliseconds(ResultBound).count()));
    client.reset();
    QCOMPARE(silent.released(), 0);
    QCOMPARE(hung.released(), 0);
    QVERIFY2(hungLookup.stillHanging(), "the network thread waited for a lookup");
}

void TestCurlClient::throwingReplyKeepsTheClientServing()
{
    CurlHttpClient client(immediately, testOptions());
    const std::string url = m_trusted.url(QStringLiteral("/page?size=10"));
    const std::string line = "qelmorin: the network thread: a reply that throws\n";
    HttpResult later;
    {
        const ErrorCapture errors;
        client.get(url, [](HttpResult) { throw std::runtime_error("a reply that throws"); });
        QTRY_VERIFY_WITH_TIMEOUT(errors.text() == line,
                                 int(std::chrono::milliseconds(ResultBound).count()));
        later = fetch(client, url);
        QCOMPARE(errors.text(), line);
    }
    QVERIFY2(later.response, later.failure.what.c_str());
}

void TestCurlClient::trustStoreReadOnce()
{
    // A copy of the CA file under a name of this test's own: the first
    // fetch reads it, and the fetches after it find it kept.
    const QString copy = m_certs.path(QStringLiteral("ca-read-once.pem"));
    QVERIFY(QFile::copy(m_certs.path(QStringLiteral("ca.pem")), copy));
    {
        std::lock_guard lock(watchedMutex);
        watchedFile = copy.toStdString();
        watchedOpens = 0;
    }
    CurlHttpClient::Options options = testOptions();
    options.extraCaFile = copy.toStdString();
    CurlHttpClient client(immediately, options);
    for (int i = 0; i < 5; ++i) {
        const HttpResult result = fetch(client, m_trusted.url(QStringLiteral("/page?size=10")));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(result.response, result.failure.what.c_str());
    }
    QCOMPARE(watchedOpens.load(), 1);
}

QTEST_GUILESS_MAIN(TestCurlClient)
#include "tst_curlclient.moc"

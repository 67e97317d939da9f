// The HTTPS client where libcurl cannot be used: loaded by a library name
// that does not exist, or a stand-in libcurl that refuses an option, as one
// older than the program's headers does. Every GET must end in a failure that
// says why, and none may run a transfer.
//
// The rows run in one process: each client loads the library its own options
// name, whatever another client loaded before it.

#include "board/net/curlclient.h"
#include "immediate_loop.h"
#include "process.h"

#include <curl/curl.h>

#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>

#include <future>
#include <memory>

using qelmorin::CurlHttpClient;
using qelmorin::HttpResult;
using qelmorin::test::immediately;

class TestCurlLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { m_threadsAtStart = qelmorin::test::threadCount(); }
    // The clients' network threads end on their own, after the clients:
    // the process ends once they have, not while one frees libcurl's state.
    void cleanupTestCase()
    {
        QTRY_COMPARE_WITH_TIMEOUT(qelmorin::test::threadCount(), m_threadsAtStart, 60000);
    }
    void everyGetFailsAndSaysWhy_data();
    void everyGetFailsAndSaysWhy();
    void loadIsTriedAgainAtTheNextGet();

private:
    int m_threadsAtStart = 0;
};

// clang-format off
void TestCurlLoad::everyGetFailsAndSaysWhy_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("why"); // the start of what follows the address

    QTest::newRow("no such library")
        << QStringLiteral("libqelmorin-no-such-curl.so.4") << QStringLiteral("cannot load libcurl: ");
    QTest::newRow("option refused")
        << QStringLiteral(QELMORIN_TEST_FAKE_CURL)
        << QStringLiteral("libcurl refused option %1: ").arg(int(CURLOPT_QUICK_EXIT));
}
// clang-format on

void TestCurlLoad::everyGetFailsAndSaysWhy()
{
    QFETCH(QString, library);
    QFETCH(QString, why);

    const std::string url = "https://rates.example/";
    CurlHttpClient::Options options;
    options.library = library.toStdString();
    CurlHttpClient client(immediately, options);
    // The second GET tries the library again, and fails alike.
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_shared<std::promise<HttpResult>>();
        std::future<HttpResult> done = promise->get_future();
        client.get(url, [promise](HttpResult result) { promise->set_value(std::move(result)); });
        QVERIFY(done.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        const HttpResult result = done.get();
        QVERIFY2(!result.response, "a transfer ran");
        QVERIFY2(result.failure.what.rfind(url + ": " + why.toStdString(), 0) == 0,
                 result.failure.what.c_str());
    }
}

// A library that cannot be loaded at one GET fails that GET alone: the next
// GET loads it again, here once it is there.
void TestCurlLoad::loadIsTriedAgainAtTheNextGet()
{
    void *curl = dlopen(CurlHttpClient::defaultLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    Dl_info found{};
    QVERIFY(curl && dladdr(dlsym(curl, "curl_version"), &found) && found.dli_fname);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString library = folder.filePath(QStringLiteral("libcurl.so.4"));

    CurlHttpClient::Options options;
    options.library = library.toStdString();
    CurlHttpClient client(immediately, options);
    // Nothing listens on port 9 of this machine: the GET fails at once once
    // libcurl runs it.
    const std::string url = "https://127.0.0.1:9/";
    const auto get = [&] {
        auto promise = std::make_shared<std::promise<HttpResult>>();
        std::future<HttpResult> done = promise->get_future();
        client.get(url, [promise](HttpResult result) { promise->set_value(std::move(result)); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return std::string("no result");
        return done.get().failure.what;
    };
    const std::string missing = get();
    QVERIFY2(missing.starts_with(url + ": cannot load libcurl: "), missing.c_str());
    QVERIFY(QFile::link(QString::fromLocal8Bit(found.dli_fname), library));
    const std::string loaded = get();
    QVERIFY2(loaded.starts_with(url + ": ") && loaded.find("libcurl") == std::string::npos,
             loaded.c_str());
}

QTEST_GUILESS_MAIN(TestCurlLoad)
#include "tst_curlload.moc"

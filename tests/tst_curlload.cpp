// The HTTPS client where libcurl cannot be used. Built twice: against a
// library name that does not exist, and against a stand-in libcurl that
// refuses an option, as one older than the program's headers does. Every GET
// must end in a failure that says why, and none may run a transfer.

#include "board/net/curlclient.h"

#include <curl/curl.h>

#include <QtTest>

#include <future>
#include <memory>

using qelmorin::CurlHttpClient;
using qelmorin::HttpResult;

class TestCurlLoad : public QObject
{
    Q_OBJECT

private slots:
    void everyGetFailsAndSaysWhy();
};

void TestCurlLoad::everyGetFailsAndSaysWhy()
{
#ifdef QELMORIN_TEST_REFUSING
    const std::string why = "libcurl refused option " + std::to_string(CURLOPT_PROTOCOLS_STR) + ": ";
#else
    const std::string why = "cannot load libcurl: ";
#endif
    const std::string url = "https://rates.example/";
    CurlHttpClient client;
    // The second GET finds the library already tried.
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_shared<std::promise<HttpResult>>();
        std::future<HttpResult> done = promise->get_future();
        client.get(url, [promise](HttpResult result) { promise->set_value(std::move(result)); });
        QVERIFY(done.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        const HttpResult result = done.get();
        QVERIFY2(!result.response, "a transfer ran");
        QVERIFY2(result.failure.what.rfind("GET " + url + ": " + why, 0) == 0, result.failure.what.c_str());
    }
}

QTEST_GUILESS_MAIN(TestCurlLoad)
#include "tst_curlload.moc"

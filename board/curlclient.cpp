#include "board/curlclient.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace qelmorin {

namespace {

// Everything one transfer uses: the worker owns it and never looks back at
// the client, which may be gone by then.
struct Fetch
{
    std::string url;
    CurlHttpClient::Options options;
    HttpClient::Done done;
};

struct BodySink
{
    std::size_t limit = 0;
    std::string body;
    bool overflowed = false;
};

size_t receiveBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *sink = static_cast<BodySink *>(userdata);
    const size_t bytes = size * count;
    if (bytes > sink->limit - sink->body.size()) {
        sink->overflowed = true;
        return 0; // ends the transfer at once
    }
    sink->body.append(data, bytes);
    return bytes;
}

std::string sizeText(std::size_t bytes)
{
    if (bytes != 0 && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % (std::size_t(1) << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// The error text goes on one line of the diagnostic output.
std::string oneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

long seconds(std::chrono::seconds limit)
{
    // 0 would mean "curl's default" or "no limit" to curl.
    return std::max<long>(1, static_cast<long>(limit.count()));
}

HttpResult failure(const std::string &url, CURL *curl, const std::string &detail)
{
    std::string where = "GET " + url;
    char *effective = nullptr;
    if (curl && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK
        && effective && url != effective) {
        where += " (redirected to ";
        where += effective;
        where += ')';
    }
    HttpResult result;
    result.error = oneLine(where + ": " + detail);
    return result;
}

HttpResult perform(const Fetch &fetch)
{
    // The TLS library is set up by the first fetch's worker, never on the
    // window's thread; never cleaned up, as detached workers may still be in
    // libcurl when the program ends.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                &curl_easy_cleanup);
    CURL *curl = handle.get();
    if (!curl)
        return failure(fetch.url, nullptr, "cannot start a transfer");

    char errorText[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.limit = fetch.options.maxBodyBytes;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, fetch.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    // A redirect to plain http would let anyone on the network answer in
    // the publisher's place.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);

    // One connection of its own per fetch, and so no request is ever re-sent
    // on a fresh connection after a reused one dies.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Debian's libcurl keeps its default CA directory beside a CAINFO file,
    // so the system's trust store still applies.
    if (!fetch.options.extraCaFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, fetch.options.extraCaFile.c_str());

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds(fetch.options.connectLimit));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds(fetch.options.stallLimit));

    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(fetch.options.maxBodyBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receiveBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(curl);

    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        return failure(fetch.url, curl,
                       "the body is larger than " + sizeText(fetch.options.maxBodyBytes));
    }
    if (code != CURLE_OK)
        return failure(fetch.url, curl, errorText[0] ? errorText : curl_easy_strerror(code));

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char *contentType = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        response.contentType = std::string(contentType);
    response.body = std::move(sink.body);

    HttpResult result;
    result.response = std::move(response);
    return result;
}

void *runFetch(void *argument)
{
    std::unique_ptr<Fetch> fetch(static_cast<Fetch *>(argument));
    HttpResult result;
    try {
        result = perform(*fetch);
    } catch (const std::exception &e) {
        result = failure(fetch->url, nullptr, e.what());
    }
    HttpClient::Done done = std::move(fetch->done);
    fetch.reset();
    done(std::move(result));
    return nullptr;
}

} // namespace

CurlHttpClient::CurlHttpClient()
    : CurlHttpClient(Options())
{
}

CurlHttpClient::CurlHttpClient(Options options)
    : m_options(std::move(options))
{
}

void CurlHttpClient::get(const std::string &url, Done done)
{
    auto fetch = std::make_unique<Fetch>(Fetch{url, m_options, std::move(done)});

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, WorkerStackBytes);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &runFetch, fetch.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(),
                                "cannot start a worker thread for GET " + url);
    }
    fetch.release(); // the worker owns it now
}

} // namespace qelmorin

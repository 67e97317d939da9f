#include "board/net/curlclient.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qelmorin {

// Opened once; a held client's workers wait for it before their transfer.
class TransferGate
{
public:
    explicit TransferGate(bool open)
        : m_open(open)
    {
    }

    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

    void wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait_for(lock, limit, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open;
};

namespace {

// libcurl is loaded by the first transfer, on its worker thread. Linked with
// the program, it and the some 27 libraries it needs (OpenSSL, GnuTLS,
// Kerberos, LDAP, SSH, ...) would be mapped and relocated before main: about
// 18 ms and 5.5 MiB of every start before the window could be drawn.
struct Curl
{
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) init = nullptr;
    decltype(&curl_easy_setopt) setopt = nullptr;
    decltype(&curl_easy_perform) perform = nullptr;
    decltype(&curl_easy_getinfo) getinfo = nullptr;
    decltype(&curl_easy_strerror) strerror = nullptr;
    decltype(&curl_easy_cleanup) cleanup = nullptr;
};

struct LoadedCurl
{
    Curl functions;
    std::string error; // why libcurl cannot be used, if it cannot
};

LoadedCurl loadCurl()
{
    LoadedCurl loaded;
    void *library = dlopen(QELMORIN_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        loaded.error = std::string("cannot load libcurl: ") + dlerror();
        return loaded;
    }
    Curl &curl = loaded.functions;
    const auto resolve = [&](auto &function, const char *name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
            dlsym(library, name));
        if (!function && loaded.error.empty())
            loaded.error = std::string("cannot load libcurl: no ") + name + " in " QELMORIN_CURL_LIBRARY;
    };
    resolve(curl.globalInit, "curl_global_init");
    resolve(curl.init, "curl_easy_init");
    resolve(curl.setopt, "curl_easy_setopt");
    resolve(curl.perform, "curl_easy_perform");
    resolve(curl.getinfo, "curl_easy_getinfo");
    resolve(curl.strerror, "curl_easy_strerror");
    resolve(curl.cleanup, "curl_easy_cleanup");
    if (loaded.error.empty() && curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        loaded.error = "cannot set up libcurl";
    return loaded;
}

// libcurl and its TLS library, set up once and kept for the life of the
// process: never unloaded or cleaned up, as detached workers may still be in
// them when the program ends. Throws where libcurl cannot be used.
const Curl &curlLibrary()
{
    static const LoadedCurl loaded = loadCurl();
    if (!loaded.error.empty())
        throw std::runtime_error(loaded.error);
    return loaded.functions;
}

// Everything one transfer uses: the worker owns it and never looks back at
// the client, which may be gone by then.
struct Fetch
{
    std::string url;
    CurlHttpClient::Options options;
    std::shared_ptr<TransferGate> gate;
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

// `effective` is where the redirects led, if anywhere else.
HttpResult failure(const std::string &url, const char *effective, const std::string &detail)
{
    std::string where = "GET " + url;
    if (effective && url != effective) {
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
    const Curl &lib = curlLibrary();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(lib.init(), lib.cleanup);
    CURL *curl = handle.get();
    if (!curl)
        return failure(fetch.url, nullptr, "cannot start a transfer");

    char errorText[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.limit = fetch.options.maxBodyBytes;

    // libcurl is found at run time: one older than the headers refuses the
    // options it does not know, and no transfer may run without one.
    CURLcode refused = CURLE_OK;
    CURLoption refusedOption{};
    const auto set = [&](CURLoption option, auto value) {
        if (refused == CURLE_OK) {
            refused = lib.setopt(curl, option, value);
            refusedOption = option;
        }
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, fetch.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
    set(CURLOPT_NOSIGNAL, 1L);

    // A redirect to plain http would let anyone on the network answer in
    // the publisher's place.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);

    // One connection of its own per fetch, and so no request is ever re-sent
    // on a fresh connection after a reused one dies.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Debian's libcurl keeps its default CA directory beside a CAINFO file,
    // so the system's trust store still applies.
    if (!fetch.options.extraCaFile.empty())
        set(CURLOPT_CAINFO, fetch.options.extraCaFile.c_str());

    set(CURLOPT_CONNECTTIMEOUT, seconds(fetch.options.connectLimit));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, seconds(fetch.options.stallLimit));

    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fetch.options.maxBodyBytes));
    set(CURLOPT_WRITEFUNCTION, &receiveBody);
    set(CURLOPT_WRITEDATA, &sink);

    if (refused != CURLE_OK) {
        return failure(fetch.url, nullptr,
                       "libcurl refused option " + std::to_string(refusedOption) + ": "
                           + lib.strerror(refused));
    }

    const CURLcode code = lib.perform(curl);

    const auto failed = [&](const std::string &detail) {
        char *effective = nullptr;
        if (lib.getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK)
            effective = nullptr;
        return failure(fetch.url, effective, detail);
    };
    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED)
        return failed("the body is larger than " + sizeText(fetch.options.maxBodyBytes));
    if (code != CURLE_OK)
        return failed(errorText[0] ? errorText : lib.strerror(code));

    HttpResponse response;
    lib.getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char *contentType = nullptr;
    if (lib.getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        response.contentType = std::string(contentType);
    response.body = std::move(sink.body);

    HttpResult result;
    result.response = std::move(response);
    return result;
}

void *runFetch(void *argument)
{
    std::unique_ptr<Fetch> fetch(static_cast<Fetch *>(argument));
    fetch->gate->wait(fetch->options.holdLimit);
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
    , m_gate(std::make_shared<TransferGate>(!m_options.held))
{
}

void CurlHttpClient::get(const std::string &url, Done done)
{
    auto fetch = std::make_unique<Fetch>(Fetch{url, m_options, m_gate, std::move(done)});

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

void CurlHttpClient::open()
{
    m_gate->open();
}

} // namespace qelmorin

#include "board/curlclient.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace qelmorin {

namespace {

// libcurl is not linked but loaded by the first fetch's worker thread, for the
// start-up time and memory of the window: Debian's libcurl pulls in some 27
// libraries (OpenSSL, GnuTLS, Kerberos, libssh2, ...) that would otherwise be
// mapped and relocated before main, and curl_global_init would run on the
// window's thread. Only its headers are used at build time, for the types and
// constants; these are the functions the client calls.
struct CurlLibrary
{
    CURLcode (*global_init)(long flags) = nullptr;
    CURL *(*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL *curl, CURLoption option, ...) = nullptr;
    CURLcode (*easy_perform)(CURL *curl) = nullptr;
    CURLcode (*easy_getinfo)(CURL *curl, CURLINFO info, ...) = nullptr;
    void (*easy_cleanup)(CURL *curl) = nullptr;
    const char *(*easy_strerror)(CURLcode code) = nullptr;

    std::string error; // why the library cannot be used; empty when it can
};

constexpr const char *CurlSoname = "libcurl.so.4";

template<typename Function>
bool resolve(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

CurlLibrary unusable(const char *what, const char *why)
{
    CurlLibrary library;
    library.error = std::string(what) + ' ' + CurlSoname + ": " + (why ? why : "unknown error");
    return library;
}

CurlLibrary loadCurl()
{
    void *library = dlopen(CurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return unusable("cannot load", dlerror());
    CurlLibrary loaded;
    if (!resolve(library, "curl_global_init", loaded.global_init)
        || !resolve(library, "curl_easy_init", loaded.easy_init)
        || !resolve(library, "curl_easy_setopt", loaded.easy_setopt)
        || !resolve(library, "curl_easy_perform", loaded.easy_perform)
        || !resolve(library, "curl_easy_getinfo", loaded.easy_getinfo)
        || !resolve(library, "curl_easy_cleanup", loaded.easy_cleanup)
        || !resolve(library, "curl_easy_strerror", loaded.easy_strerror)) {
        const CurlLibrary missing = unusable("cannot load", dlerror());
        dlclose(library);
        return missing;
    }
    // Never cleaned up, nor the library closed: detached workers may still be
    // in libcurl when the program ends.
    const CURLcode code = loaded.global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        return unusable("cannot initialise", loaded.easy_strerror(code));
    return loaded;
}

// The loaded library, or in its `error` why it cannot be used. The first
// call, on a fetch's worker thread, loads it once for the whole program;
// calls from other workers meanwhile wait for it. Never freed: detached
// workers may use it until the program ends.
const CurlLibrary &curl()
{
    static std::once_flag once;
    static const CurlLibrary *library = nullptr;
    std::call_once(once, [] { library = new CurlLibrary(loadCurl()); });
    return *library;
}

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

// `transfer`, where given, is a transfer of the loaded `lib`.
HttpResult failure(const std::string &url, const CurlLibrary *lib, CURL *transfer,
                   const std::string &detail)
{
    std::string where = "GET " + url;
    char *effective = nullptr;
    if (lib && transfer
        && lib->easy_getinfo(transfer, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK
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
    const CurlLibrary &lib = curl();
    if (!lib.error.empty())
        return failure(fetch.url, nullptr, nullptr, lib.error);

    std::unique_ptr<CURL, void (*)(CURL *)> handle(lib.easy_init(), lib.easy_cleanup);
    CURL *transfer = handle.get();
    if (!transfer)
        return failure(fetch.url, nullptr, nullptr, "cannot start a transfer");

    char errorText[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.limit = fetch.options.maxBodyBytes;

    lib.easy_setopt(transfer, CURLOPT_ERRORBUFFER, errorText);
    lib.easy_setopt(transfer, CURLOPT_URL, fetch.url.c_str());
    lib.easy_setopt(transfer, CURLOPT_HTTPGET, 1L);
    lib.easy_setopt(transfer, CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
    lib.easy_setopt(transfer, CURLOPT_NOSIGNAL, 1L);

    // A redirect to plain http would let anyone on the network answer in
    // the publisher's place.
    lib.easy_setopt(transfer, CURLOPT_PROTOCOLS_STR, "https");
    lib.easy_setopt(transfer, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib.easy_setopt(transfer, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(transfer, CURLOPT_MAXREDIRS, 5L);

    // One connection of its own per fetch, and so no request is ever re-sent
    // on a fresh connection after a reused one dies.
    lib.easy_setopt(transfer, CURLOPT_FRESH_CONNECT, 1L);
    lib.easy_setopt(transfer, CURLOPT_FORBID_REUSE, 1L);

    lib.easy_setopt(transfer, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(transfer, CURLOPT_SSL_VERIFYHOST, 2L);
    // Debian's libcurl keeps its default CA directory beside a CAINFO file,
    // so the system's trust store still applies.
    if (!fetch.options.extraCaFile.empty())
        lib.easy_setopt(transfer, CURLOPT_CAINFO, fetch.options.extraCaFile.c_str());

    lib.easy_setopt(transfer, CURLOPT_CONNECTTIMEOUT, seconds(fetch.options.connectLimit));
    lib.easy_setopt(transfer, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(transfer, CURLOPT_LOW_SPEED_TIME, seconds(fetch.options.stallLimit));

    lib.easy_setopt(transfer, CURLOPT_MAXFILESIZE_LARGE,
                    static_cast<curl_off_t>(fetch.options.maxBodyBytes));
    lib.easy_setopt(transfer, CURLOPT_WRITEFUNCTION, &receiveBody);
    lib.easy_setopt(transfer, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = lib.easy_perform(transfer);

    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        return failure(fetch.url, &lib, transfer,
                       "the body is larger than " + sizeText(fetch.options.maxBodyBytes));
    }
    if (code != CURLE_OK)
        return failure(fetch.url, &lib, transfer,
                       errorText[0] ? errorText : lib.easy_strerror(code));

    HttpResponse response;
    lib.easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &response.status);
    char *contentType = nullptr;
    if (lib.easy_getinfo(transfer, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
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
        result = failure(fetch->url, nullptr, nullptr, e.what());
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

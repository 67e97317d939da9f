#include "board/net/curlclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qelmorin {

using Clock = std::chrono::steady_clock;

// Opened once; the network thread starts no transfer of a held client before.
class TransferGate
{
public:
    explicit TransferGate(bool open)
        : m_open(open)
    {
    }

    void open() { m_open = true; }
    bool isOpen() const { return m_open; }

private:
    std::atomic<bool> m_open;
};

namespace {

// libcurl is loaded by the network thread when it starts. Linked with the
// program, it and the some 27 libraries it needs (OpenSSL, GnuTLS, Kerberos,
// LDAP, SSH, ...) would be mapped and relocated before main: about 18 ms and
// 5.5 MiB of every start before the window could be drawn.
struct Curl
{
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) init = nullptr;
    decltype(&curl_easy_setopt) setopt = nullptr;
    decltype(&curl_easy_getinfo) getinfo = nullptr;
    decltype(&curl_easy_strerror) strerror = nullptr;
    decltype(&curl_easy_cleanup) cleanup = nullptr;
    decltype(&curl_multi_init) multiInit = nullptr;
    decltype(&curl_multi_add_handle) add = nullptr;
    decltype(&curl_multi_remove_handle) remove = nullptr;
    decltype(&curl_multi_perform) perform = nullptr;
    decltype(&curl_multi_poll) poll = nullptr;
    decltype(&curl_multi_wakeup) wakeup = nullptr;
    decltype(&curl_multi_info_read) infoRead = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) urlSet = nullptr;
    decltype(&curl_url_get) urlGet = nullptr;
    decltype(&curl_url_cleanup) urlCleanup = nullptr;
    decltype(&curl_free) free = nullptr;
};

struct LoadedCurl
{
    Curl functions;
    std::string error; // why libcurl cannot be used, if it cannot
};

LoadedCurl loadCurl(const std::string &name)
{
    LoadedCurl loaded;
    void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        loaded.error = std::string("cannot load libcurl: ") + dlerror();
        return loaded;
    }
    Curl &curl = loaded.functions;
    const auto resolve = [&](auto &function, const char *symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
            dlsym(library, symbol));
        if (!function && loaded.error.empty())
            loaded.error = std::string("cannot load libcurl: no ") + symbol + " in " + name;
    };
    resolve(curl.globalInit, "curl_global_init");
    resolve(curl.init, "curl_easy_init");
    resolve(curl.setopt, "curl_easy_setopt");
    resolve(curl.getinfo, "curl_easy_getinfo");
    resolve(curl.strerror, "curl_easy_strerror");
    resolve(curl.cleanup, "curl_easy_cleanup");
    resolve(curl.multiInit, "curl_multi_init");
    resolve(curl.add, "curl_multi_add_handle");
    resolve(curl.remove, "curl_multi_remove_handle");
    resolve(curl.perform, "curl_multi_perform");
    resolve(curl.poll, "curl_multi_poll");
    resolve(curl.wakeup, "curl_multi_wakeup");
    resolve(curl.infoRead, "curl_multi_info_read");
    resolve(curl.url, "curl_url");
    resolve(curl.urlSet, "curl_url_set");
    resolve(curl.urlGet, "curl_url_get");
    resolve(curl.urlCleanup, "curl_url_cleanup");
    resolve(curl.free, "curl_free");
    if (loaded.error.empty() && curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        loaded.error = "cannot set up libcurl";
    return loaded;
}

std::string sizeText(std::size_t bytes)
{
    if (bytes != 0 && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % (std::size_t(1) << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds span)
{
    if (span.count() % 1000 == 0)
        return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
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

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// `effective` is where the redirects led, if anywhere else.
HttpResult failure(const std::string &url, const std::string &effective, const std::string &detail)
{
    std::string where = "GET " + url;
    if (!effective.empty() && url != effective)
        where += " (redirected to " + effective + ')';
    HttpResult result;
    result.failure.what = oneLine(where + ": " + detail);
    return result;
}

std::string descriptorLimitText()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    return " (the program's limit of open descriptors is " + std::to_string(limit.rlim_cur) + ")";
}

// True where the program cannot open one more descriptor now.
bool outOfDescriptors()
{
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

std::string addressSpaceText()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return "out of memory";
    return "out of memory: the program's address space is limited to "
           + sizeText(std::size_t(limit.rlim_cur) & ~((std::size_t(1) << 20) - 1));
}

// Lets the program have as many descriptors as the system allows it: every
// transfer in flight holds a socket, and a burst of refreshes may start more
// of them than a desktop's usual soft limit of 1,024. The program, Qt and
// libcurl wait with poll(), never select(), so a descriptor past 1,024 is
// fine.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One GET, from get() until its `done` has been handed its outcome.
struct Request
{
    std::string url;
    CurlHttpClient::Options options;
    std::shared_ptr<TransferGate> gate;
    HttpClient::Reply done;
    Clock::time_point submitted;
    Clock::time_point deadline; // set when the request starts
    std::string hopUrl;         // the address asked for now: `url` or where it redirected
    std::optional<std::string> host; // the name lookup `hopUrl` needs, once worked out
    int redirects = 0;
};

// The transfer of one address of a request: one easy handle, one connection.
struct Transfer
{
    std::unique_ptr<Request> request;
    CURL *easy = nullptr;
    std::string host; // the lookup it needs: "host:port", or empty for none
    bool pioneer = false; // looks up `host` for the transfers waiting on it
    char errorText[CURL_ERROR_SIZE] = {};
    std::size_t limit = 0;
    std::string body;
    bool overflowed = false;
    bool bodyStarted = false;
    std::string contentEncoding;
    int socketError = 0;
};

size_t receiveBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const size_t bytes = size * count;
    transfer->bodyStarted = true;
    if (bytes > transfer->limit - transfer->body.size()) {
        transfer->overflowed = true;
        return 0; // ends the transfer at once
    }
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc &) {
        return 0; // CURLE_WRITE_ERROR, told apart by the empty body below
    }
    return bytes;
}

// Notes the Content-Encoding of the last response of the transfer.
size_t receiveHeader(char *data, size_t size, size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->contentEncoding.clear();
    } else if (const auto colon = line.find(':');
               colon != std::string_view::npos
               && equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-encoding")) {
        const std::string_view coding = trimmed(line.substr(colon + 1));
        if (!coding.empty() && !equalsIgnoringCase(coding, "identity"))
            transfer->contentEncoding = std::string(coding);
    }
    return size * count;
}

// Opens the transfer's socket, noting why it could not.
curl_socket_t openSocket(void *userdata, curlsocktype, curl_sockaddr *address)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        transfer->socketError = errno;
        return CURL_SOCKET_BAD;
    }
    return fd;
}

// A thread of the default stack size, detached.
void startThread(void *(*run)(void *), void *argument, const char *what)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), what);
}

// The network thread, shared by every client and kept for the life of the
// process: never stopped, as nothing waits for a fetch to end.
class Engine
{
public:
    // Starts the thread on the first call. Throws std::system_error where it
    // cannot be started; a later call tries again.
    static Engine &started()
    {
        static std::mutex startMutex;
        static Engine *engine = nullptr;
        std::lock_guard lock(startMutex);
        if (!engine)
            engine = new Engine;
        engine->start();
        s_started = engine;
        return *engine;
    }

    // The engine, where a get() has started it.
    static Engine *ifStarted() { return s_started.load(); }

    void submit(std::unique_ptr<Request> request)
    {
        std::lock_guard lock(m_mutex);
        m_incoming.push_back(std::move(request));
        wakeLocked();
    }

    void wake()
    {
        std::lock_guard lock(m_mutex);
        wakeLocked();
    }

private:
    void start()
    {
        if (!m_networkStarted) {
            startThread(&Engine::runNetwork, this, "cannot start the network thread");
            m_networkStarted = true;
        }
    }

    void wakeLocked()
    {
        m_wakeWanted = true;
        m_incomingChanged.notify_one();
        if (m_multi)
            m_curl->wakeup(m_multi);
    }

    // Hands the outcome to the request's `done`, here on the network thread,
    // in the order the transfers end: `done` only hands it on, and the
    // transfers move on once it has returned.
    void complete(std::unique_ptr<Request> request, HttpResult result)
    {
        request->done(std::move(result));
    }

    void fail(std::unique_ptr<Request> request, const std::string &detail)
    {
        HttpResult result = failure(request->url, request->hopUrl, detail);
        complete(std::move(request), std::move(result));
    }

    static void *runNetwork(void *self)
    {
        static_cast<Engine *>(self)->network();
        return nullptr;
    }

    void network()
    {
        raiseDescriptorLimit();
        waitForARequestToStart();
        // By the name of the first GET's client; kept: never unloaded.
        const LoadedCurl &loaded = *new LoadedCurl(loadCurl(m_held.front()->options.library));
        if (!loaded.error.empty()) {
            failEveryRequest(loaded.error);
            return;
        }
        m_curl = &loaded.functions;
        CURLM *multi = m_curl->multiInit();
        if (!multi) {
            failEveryRequest("cannot set up libcurl's transfers");
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_multi = multi;
        }
        for (;;)
            turn();
    }

    // libcurl and its TLS libraries are loaded only once a request may
    // start: a held client's first request waits for the window's first
    // frame, and loading them meanwhile would compete with it.
    void waitForARequestToStart()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            for (auto &request : m_incoming)
                m_held.push_back(std::move(request));
            m_incoming.clear();
            const Clock::time_point now = Clock::now();
            Clock::time_point until = Clock::time_point::max();
            for (const auto &request : m_held) {
                const Clock::time_point released = request->submitted + request->options.holdLimit;
                if (request->gate->isOpen() || now >= released)
                    return;
                until = std::min(until, released);
            }
            m_wakeWanted = false;
            const auto woken = [this] { return m_wakeWanted || !m_incoming.empty(); };
            if (m_held.empty())
                m_incomingChanged.wait(lock, woken);
            else
                m_incomingChanged.wait_until(lock, until, woken);
        }
    }

    void failEveryRequest(const std::string &why)
    {
        for (auto &request : m_held)
            fail(std::move(request), why);
        m_held.clear();
        for (;;) {
            std::vector<std::unique_ptr<Request>> incoming;
            {
                std::unique_lock lock(m_mutex);
                m_incomingChanged.wait(lock, [this] { return !m_incoming.empty(); });
                incoming.swap(m_incoming);
            }
            for (auto &request : incoming)
                fail(std::move(request), why);
        }
    }

    // One turn of the network thread: take new requests, start what may
    // start, move every transfer on, end what has ended, and wait.
    void turn()
    {
        {
            std::lock_guard lock(m_mutex);
            for (auto &request : m_incoming)
                m_held.push_back(std::move(request));
            m_incoming.clear();
            m_wakeWanted = false;
        }
        Clock::time_point now = Clock::now();
        releaseHeld(now);
        endOverdue(now);
        admit(now);

        int running = 0;
        m_curl->perform(m_multi, &running);
        now = Clock::now();
        notePioneers(now);
        int queued = 0;
        while (CURLMsg *message = m_curl->infoRead(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE)
                ended(message->easy_handle, message->data.result, now);
        }
        admit(now);

        std::chrono::milliseconds wait = waitLimit(Clock::now());
        m_curl->poll(m_multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    // The held requests whose client opened or whose hold ran out start
    // now: their deadline runs from here.
    void releaseHeld(Clock::time_point now)
    {
        for (auto it = m_held.begin(); it != m_held.end();) {
            Request &request = **it;
            if (request.gate->isOpen() || now >= request.submitted + request.options.holdLimit) {
                request.deadline = now + request.options.deadline;
                request.hopUrl = request.url;
                m_waiting.push_back(std::move(*it));
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Ends every request past its deadline, waiting or under way.
    void endOverdue(Clock::time_point now)
    {
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if (now >= (*it)->deadline) {
                auto request = std::move(*it);
                it = m_waiting.erase(it);
                failOverdue(std::move(request), 0);
            } else {
                ++it;
            }
        }
        if (now < m_nextDeadline)
            return;
        m_nextDeadline = Clock::time_point::max();
        std::vector<CURL *> overdue;
        for (const auto &[easy, transfer] : m_transfers) {
            if (now >= transfer->request->deadline)
                overdue.push_back(easy);
            else
                m_nextDeadline = std::min(m_nextDeadline, transfer->request->deadline);
        }
        for (CURL *easy : overdue) {
            std::unique_ptr<Transfer> transfer = finish(easy, now);
            failOverdue(std::move(transfer->request), transfer->body.size());
        }
    }

    void failOverdue(std::unique_ptr<Request> request, std::size_t received)
    {
        std::string detail = "no complete response within the deadline of "
                             + durationText(request->options.deadline);
        if (received)
            detail += " (" + std::to_string(received) + " bytes of the body received)";
        fail(std::move(request), detail);
    }

    // "host:port" of the address's name lookup, or empty where it needs
    // none (an IP address, or an address libcurl will refuse anyway).
    std::string lookupOf(const std::string &address) const
    {
        CURLU *url = m_curl->url();
        if (!url)
            return {};
        std::string key;
        char *host = nullptr;
        char *port = nullptr;
        if (m_curl->urlSet(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK
            && m_curl->urlGet(url, CURLUPART_HOST, &host, 0) == CURLUE_OK
            && m_curl->urlGet(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            std::string name(host);
            if (name.size() > 2 && name.front() == '[' && name.back() == ']')
                name = name.substr(1, name.size() - 2);
            unsigned char address6[sizeof(in6_addr)];
            if (inet_pton(AF_INET, name.c_str(), address6) != 1
                && inet_pton(AF_INET6, name.c_str(), address6) != 1)
                key = name + ':' + port;
        }
        m_curl->free(host);
        m_curl->free(port);
        m_curl->urlCleanup(url);
        return key;
    }

    // Starts the transfers that may start, in the order they came: at most
    // MaxLookups name lookups at a time, one per name; a transfer to a name
    // just looked up finds it in the multi handle's cache.
    void admit(Clock::time_point now)
    {
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            Request &waiting = **it;
            if (!waiting.host)
                waiting.host = lookupOf(waiting.hopUrl);
            const std::string host = *waiting.host;
            bool pioneer = false;
            if (!host.empty()) {
                Lookup &lookup = m_lookups[host];
                if (now >= lookup.knownUntil) {
                    if (lookup.underWay || m_lookupsUnderWay >= CurlHttpClient::MaxLookups) {
                        ++it;
                        continue;
                    }
                    lookup.underWay = true;
                    ++m_lookupsUnderWay;
                    pioneer = true;
                }
            }
            auto request = std::move(*it);
            it = m_waiting.erase(it);
            startTransfer(std::move(request), host, pioneer);
        }
    }

    void lookupEnded(const std::string &host, bool found, Clock::time_point now)
    {
        Lookup &lookup = m_lookups[host];
        lookup.underWay = false;
        --m_lookupsUnderWay;
        if (found)
            lookup.knownUntil = now + kAddressKnownFor;
    }

    // Pioneers whose lookup has ended let the transfers waiting on it go.
    void notePioneers(Clock::time_point now)
    {
        if (m_lookupsUnderWay == 0)
            return;
        for (auto &[easy, transfer] : m_transfers) {
            if (!transfer->pioneer)
                continue;
            curl_off_t lookedUp = 0;
            if (m_curl->getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookedUp) == CURLE_OK
                && lookedUp > 0) {
                transfer->pioneer = false;
                lookupEnded(transfer->host, true, now);
            }
        }
    }

    void startTransfer(std::unique_ptr<Request> request, const std::string &host, bool pioneer)
    {
        auto transfer = std::make_unique<Transfer>();
        transfer->host = host;
        transfer->pioneer = pioneer;
        transfer->limit = request->options.maxBodyBytes;
        transfer->request = std::move(request);
        const Request &r = *transfer->request;
        const auto abandon = [&](const std::string &why) {
            if (transfer->pioneer)
                lookupEnded(transfer->host, false, Clock::now());
            if (transfer->easy)
                m_curl->cleanup(transfer->easy);
            fail(std::move(transfer->request), why);
        };

        transfer->easy = m_curl->init();
        CURL *curl = transfer->easy;
        if (!curl)
            return abandon("cannot start a transfer");

        // libcurl is found at run time: one older than the headers refuses
        // the options it does not know, and no transfer may run without one.
        CURLcode refused = CURLE_OK;
        CURLoption refusedOption{};
        const auto set = [&](CURLoption option, auto value) {
            if (refused == CURLE_OK) {
                refused = m_curl->setopt(curl, option, value);
                refusedOption = option;
            }
        };
        set(CURLOPT_PRIVATE, static_cast<void *>(transfer.get()));
        set(CURLOPT_ERRORBUFFER, transfer->errorText);
        set(CURLOPT_URL, r.hopUrl.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
        set(CURLOPT_NOSIGNAL, 1L);

        // A redirect to plain http would let anyone on the network answer in
        // the publisher's place. Redirects are followed here, one transfer
        // per address, so that each one's name lookup waits its turn.
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 0L);

        // One connection of its own per transfer, closed at its end, and so
        // no request is ever re-sent on a fresh connection after a reused
        // one dies; no TLS session carried from one to the next.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);

        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // The trust store is read once and kept by the multi handle, and
        // read again an hour later, so that an update of it takes effect.
        // libcurl keeps it only where it comes from one CA file: the system's
        // bundle (Debian's update-ca-certificates keeps it in step with the
        // folder of certificates), without the CA folder that libcurl would
        // otherwise search too, reading it anew for every connection.
        if (!r.options.extraCaFile.empty())
            set(CURLOPT_CAINFO, r.options.extraCaFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        set(CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
        set(CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);

        set(CURLOPT_CONNECTTIMEOUT, seconds(r.options.connectLimit));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, seconds(r.options.stallLimit));

        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.options.maxBodyBytes));
        set(CURLOPT_WRITEFUNCTION, &receiveBody);
        set(CURLOPT_WRITEDATA, static_cast<void *>(transfer.get()));
        set(CURLOPT_HEADERFUNCTION, &receiveHeader);
        set(CURLOPT_HEADERDATA, static_cast<void *>(transfer.get()));
        set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(transfer.get()));

        if (refused != CURLE_OK) {
            return abandon("libcurl refused option " + std::to_string(refusedOption) + ": "
                           + m_curl->strerror(refused));
        }
        if (const CURLMcode added = m_curl->add(m_multi, curl); added != CURLM_OK) {
            return abandon(added == CURLM_OUT_OF_MEMORY ? addressSpaceText()
                                                        : "cannot start a transfer");
        }
        m_nextDeadline = std::min(m_nextDeadline, r.deadline);
        m_transfers.emplace(curl, std::move(transfer));
    }

    // Takes the transfer out of the multi handle; its easy handle is gone.
    std::unique_ptr<Transfer> finish(CURL *easy, Clock::time_point now)
    {
        auto found = m_transfers.find(easy);
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        m_transfers.erase(found);
        if (transfer->pioneer) {
            curl_off_t lookedUp = 0;
            const bool known = m_curl->getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookedUp) == CURLE_OK
                               && lookedUp > 0;
            transfer->pioneer = false;
            lookupEnded(transfer->host, known, now);
        }
        m_curl->remove(m_multi, easy);
        m_curl->cleanup(easy);
        transfer->easy = nullptr;
        return transfer;
    }

    // A transfer has ended with `code`: its request ends, or follows a
    // redirect with a transfer of its own.
    void ended(CURL *easy, CURLcode code, Clock::time_point now)
    {
        long status = 0;
        char *location = nullptr;
        char *contentType = nullptr;
        curl_off_t requestSent = 0;
        std::string redirect;
        std::optional<std::string> type;
        if (code == CURLE_OK) {
            m_curl->getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (m_curl->getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
                redirect = location;
            if (m_curl->getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
                type = std::string(contentType);
        } else if (code == CURLE_OUT_OF_MEMORY) {
            m_curl->getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &requestSent);
        }
        std::unique_ptr<Transfer> transfer = finish(easy, now);
        std::unique_ptr<Request> request = std::move(transfer->request);

        if (code != CURLE_OK) {
            fail(std::move(request), whyFailed(*transfer, code, requestSent > 0));
            return;
        }
        if (status >= 300 && status < 400 && status != 304 && !redirect.empty()) {
            if (request->redirects == CurlHttpClient::MaxRedirects) {
                fail(std::move(request), "more than " + std::to_string(CurlHttpClient::MaxRedirects)
                                             + " redirects");
                return;
            }
            ++request->redirects;
            request->hopUrl = redirect;
            request->host.reset();
            m_waiting.push_back(std::move(request));
            return;
        }
        // The request asked for no content coding: a body in one is not the
        // page. An answer of another status is ended by its reader whatever
        // its body holds.
        if (status == 200 && !transfer->contentEncoding.empty()) {
            fail(std::move(request), "the body is in the content coding \"" + transfer->contentEncoding
                                         + "\", which was not asked for");
            return;
        }
        HttpResponse response;
        response.status = status;
        response.contentType = std::move(type);
        response.body = std::move(transfer->body);
        HttpResult result;
        result.response = std::move(response);
        complete(std::move(request), std::move(result));
    }

    std::string whyFailed(const Transfer &transfer, CURLcode code, bool requestSent) const
    {
        if (transfer.overflowed || code == CURLE_FILESIZE_EXCEEDED)
            return "the body is larger than " + sizeText(transfer.limit);
        if (transfer.socketError == EMFILE)
            return "cannot open a socket: no descriptor left" + descriptorLimitText();
        if (transfer.socketError == ENFILE)
            return "cannot open a socket: the system's table of open files is full";
        if (transfer.socketError == ENOMEM || transfer.socketError == ENOBUFS)
            return "cannot open a socket: " + addressSpaceText();
        if (code == CURLE_WRITE_ERROR && !transfer.overflowed)
            return addressSpaceText() + " while receiving the body";
        if (code == CURLE_OUT_OF_MEMORY) {
            // libcurl reads each header line into a buffer of at most
            // CURL_MAX_HTTP_HEADER bytes and says "Out of memory" when a
            // line would not fit; memory that is really short shows here.
            void *probe = std::malloc(std::size_t(4) << 20);
            std::free(probe);
            if (probe && requestSent && !transfer.bodyStarted)
                return "a response header line is longer than libcurl's limit of "
                       + sizeText(CURL_MAX_HTTP_HEADER);
            return addressSpaceText();
        }
        std::string detail = transfer.errorText[0] ? transfer.errorText : m_curl->strerror(code);
        if (outOfDescriptors())
            detail = "no descriptor left" + descriptorLimitText() + ": " + detail;
        return detail;
    }

    // How long the network thread may wait for its sockets: libcurl shortens
    // it where its own timers come first, and a new request wakes it.
    std::chrono::milliseconds waitLimit(Clock::time_point now)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_wakeWanted || !m_incoming.empty())
                return std::chrono::milliseconds(0);
        }
        Clock::time_point until = now + std::chrono::seconds(1);
        until = std::min(until, m_nextDeadline);
        for (const auto &request : m_held)
            until = std::min(until, request->submitted + request->options.holdLimit);
        for (const auto &request : m_waiting)
            until = std::min(until, request->deadline);
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }

    struct Lookup
    {
        bool underWay = false;
        Clock::time_point knownUntil{}; // the multi handle's cache holds it until then
    };

    // libcurl keeps an address this long; the program counts on it for less.
    static constexpr long kDnsCacheSeconds = 60;
    static constexpr auto kAddressKnownFor = std::chrono::seconds(50);
    static constexpr long kCaCacheSeconds = 3600;

    // Handed over from get(), under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_incomingChanged;
    std::vector<std::unique_ptr<Request>> m_incoming;
    bool m_wakeWanted = false;
    CURLM *m_multi = nullptr; // set once, under m_mutex
    const Curl *m_curl = nullptr;
    bool m_networkStarted = false;

    // The network thread's own.
    std::vector<std::unique_ptr<Request>> m_held;
    std::deque<std::unique_ptr<Request>> m_waiting;
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> m_transfers;
    std::map<std::string, Lookup> m_lookups;
    int m_lookupsUnderWay = 0;
    Clock::time_point m_nextDeadline = Clock::time_point::max();

    static inline std::atomic<Engine *> s_started{nullptr};
};

} // namespace

std::string CurlHttpClient::defaultLibrary()
{
    return QELMORIN_CURL_LIBRARY;
}

CurlHttpClient::CurlHttpClient()
    : CurlHttpClient(Options())
{
}

CurlHttpClient::CurlHttpClient(Options options)
    : m_options(std::move(options))
    , m_gate(std::make_shared<TransferGate>(!m_options.held))
{
}

void CurlHttpClient::get(const std::string &url, Reply done)
{
    Engine &engine = Engine::started();
    auto request = std::make_unique<Request>();
    request->url = url;
    request->options = m_options;
    request->gate = m_gate;
    request->done = std::move(done);
    request->submitted = Clock::now();
    engine.submit(std::move(request));
}

void CurlHttpClient::open()
{
    m_gate->open();
    if (Engine *engine = Engine::ifStarted())
        engine->wake();
}

} // namespace qelmorin

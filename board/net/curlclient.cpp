#include "board/net/curlclient.h"

#include "board/charset.h"
#include "board/net/curlload.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qelmorin {

using Clock = std::chrono::steady_clock;

namespace {

std::string byteCountText(std::size_t bytes)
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

// A text from the network goes on one line of the diagnostic output.
std::string oneLine(std::string text)
{
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

long seconds(std::chrono::seconds limit)
{
    // 0 would mean "curl's default" or "no limit" to curl.
    return std::max<long>(1, static_cast<long>(limit.count()));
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

std::string descriptorLimitText()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    return " (the program's limit of open descriptors is " + std::to_string(limit.rlim_cur) + ")";
}

// An uncaught error of a thread that serves on: one line on the diagnostic
// output.
void reportUncaught(const char *what)
{
    std::fprintf(stderr, "qelmorin: the network thread: %s\n", oneLine(what).c_str());
}

// One GET, from get() until its `done` has been handed its outcome.
struct Transfer
{
    std::string url;
    HttpClient::Reply done;
    std::size_t limit = 0;
    Clock::time_point started;
    CURL *easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string body;
    bool overflowed = false;
    bool outOfMemory = false; // no room for the body
    int socketError = 0;
};

size_t receiveBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const size_t bytes = size * count;
    if (bytes > transfer->limit - transfer->body.size()) {
        transfer->overflowed = true;
        return 0; // ends the transfer at once
    }
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc &) {
        transfer->outOfMemory = true;
        return 0; // no exception may cross libcurl; it ends the transfer
    }
    return bytes;
}

// Opens the transfer's socket, noting why it could not.
curl_socket_t openSocket(void *userdata, curlsocktype, curl_sockaddr *address)
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        static_cast<Transfer *>(userdata)->socketError = errno;
        return CURL_SOCKET_BAD;
    }
    return fd;
}

} // namespace

// The client's network thread and what it serves. The thread holds the
// engine until it has ended; the client only stops it.
class CurlEngine
{
public:
    explicit CurlEngine(CurlHttpClient::Options options)
        : m_options(std::move(options))
        , m_open(!m_options.held)
    {}

    void submit(std::unique_ptr<Transfer> transfer, const std::shared_ptr<CurlEngine> &self)
    {
        std::lock_guard lock(m_mutex);
        if (!m_threadStarted) {
            m_holdUntil = Clock::now() + m_options.holdLimit;
            std::thread([self] { self->serve(); }).detach();
            m_threadStarted = true;
        }
        m_incoming.push_back(std::move(transfer));
        wakeLocked();
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        wakeLocked();
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            wakeLocked();
        }
        std::lock_guard replying(m_replyMutex); // a `done` running now returns first
    }

private:
    // A new request, open() or stop() ends the network thread's wait.
    void wakeLocked()
    {
        m_changed.notify_one();
        if (m_multi)
            m_curl.wakeup(m_multi);
    }

    void serve()
    {
        raiseDescriptorLimit();
        {
            // libcurl and its TLS libraries are loaded only once a request
            // may start.
            std::unique_lock lock(m_mutex);
            m_changed.wait_until(lock, m_holdUntil, [this] { return m_open || m_stopped; });
            if (m_stopped)
                return;
        }
        m_curl = loadCurl(m_options.library);
        CURLM *multi = m_curl.error.empty() ? m_curl.multiInit() : nullptr;
        if (!multi && m_curl.error.empty())
            m_curl.error = "cannot set up libcurl's transfers";
        {
            std::lock_guard lock(m_mutex);
            m_multi = multi;
        }
        for (;;) {
            try {
                if (!turn())
                    break;
            } catch (const std::exception &error) {
                reportUncaught(error.what());
            } catch (...) {
                reportUncaught("an unknown exception");
            }
        }
        // Abandoned, no `done` called: with CURLOPT_QUICK_EXIT no lookup
        // under way is waited for.
        for (const auto &[easy, transfer] : m_transfers) {
            m_curl.remove(multi, easy);
            m_curl.cleanup(easy);
        }
        m_transfers.clear();
        if (multi)
            m_curl.multiCleanup(multi);
    }

    // Starts the new requests, moves every transfer on, ends what has ended
    // and waits. False once the client has stopped.
    bool turn()
    {
        std::vector<std::unique_ptr<Transfer>> incoming;
        {
            std::unique_lock lock(m_mutex);
            if (!m_multi)
                m_changed.wait(lock, [this] { return m_stopped || !m_incoming.empty(); });
            if (m_stopped) {
                m_multi = nullptr;
                return false;
            }
            incoming.swap(m_incoming);
        }
        for (auto &transfer : incoming) {
            if (m_curl.error.empty())
                start(std::move(transfer));
            else
                fail(*transfer, m_curl.error);
        }
        if (!m_curl.error.empty())
            return true;
        int running = 0;
        m_curl.perform(m_multi, &running);
        int queued = 0;
        while (CURLMsg *message = m_curl.infoRead(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE)
                ended(message->easy_handle, message->data.result);
        }
        // libcurl shortens the wait to its own next time-out; with no
        // transfer it has none, and only a wake-up ends the wait.
        m_curl.poll(m_multi, nullptr, 0, INT_MAX, nullptr);
        return true;
    }

    void start(std::unique_ptr<Transfer> transfer)
    {
        Transfer &t = *transfer;
        t.limit = m_options.maxBodyBytes;
        t.easy = m_curl.init();
        if (!t.easy)
            return fail(t, "cannot start a transfer");

        // libcurl is found at run time: one older than the headers refuses
        // the options it does not know, and no transfer may run without one.
        CURLcode refused = CURLE_OK;
        CURLoption refusedOption{};
        const auto set = [&](CURLoption option, auto value) {
            if (refused == CURLE_OK) {
                refused = m_curl.setopt(t.easy, option, value);
                refusedOption = option;
            }
        };
        set(CURLOPT_ERRORBUFFER, t.errorText);
        set(CURLOPT_URL, t.url.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
        set(CURLOPT_NOSIGNAL, 1L);
        // A redirect to plain http would let anyone on the network answer
        // in the publisher's place.
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, CurlHttpClient::MaxRedirects);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // One request per address on the wire, each on a connection of its
        // own: HTTP/2 may send a request again on a refused stream, libcurl
        // keeps a redirect on the connection it came on unless reuse is
        // forbidden, and sends a request again where a reused connection
        // dies. No TLS session is carried from one to the next.
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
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
        if (!m_options.extraCaFile.empty())
            set(CURLOPT_CAINFO, m_options.extraCaFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        set(CURLOPT_CA_CACHE_TIMEOUT, 3600L);
        // A transfer removed while its name lookup runs leaves the lookup's
        // thread to end alone, instead of waiting for it.
        set(CURLOPT_QUICK_EXIT, 1L);
        set(CURLOPT_CONNECTTIMEOUT, seconds(m_options.connectLimit));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, seconds(m_options.stallLimit));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.deadline.count()));
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_options.maxBodyBytes));
        set(CURLOPT_WRITEFUNCTION, &receiveBody);
        set(CURLOPT_WRITEDATA, static_cast<void *>(&t));
        set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(&t));

        std::string why;
        if (refused != CURLE_OK)
            why = "libcurl refused option " + std::to_string(refusedOption) + ": " + m_curl.strerror(refused);
        else if (m_curl.add(m_multi, t.easy) != CURLM_OK)
            why = "cannot start a transfer";
        if (!why.empty()) {
            m_curl.cleanup(t.easy);
            return fail(t, why);
        }
        t.started = Clock::now();
        m_transfers.emplace(t.easy, std::move(transfer));
    }

    void ended(CURL *easy, CURLcode code)
    {
        const auto found = m_transfers.find(easy);
        const std::unique_ptr<Transfer> transfer = std::move(found->second);
        m_transfers.erase(found);
        HttpResult result = outcome(*transfer, code);
        m_curl.remove(m_multi, easy);
        m_curl.cleanup(easy);
        deliver(*transfer, std::move(result));
    }

    HttpResult outcome(Transfer &t, CURLcode code)
    {
        const auto elapsed = Clock::now() - t.started;
        char *effective = nullptr;
        m_curl.getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
        long status = 0;
        m_curl.getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        std::string where = "GET " + t.url;
        if (effective && t.url != effective)
            where += std::string(" (redirected to ") + effective + ')';
        const auto failed = [&](const std::string &detail) {
            return HttpResult{std::nullopt, Failure{oneLine(where + ": " + detail)}};
        };

        // libcurl's "Operation timed out" counts the current address only,
        // and also ends a connection or a transfer that stalls.
        if (code == CURLE_OPERATION_TIMEDOUT && elapsed >= m_options.deadline)
            return failed("no complete response within " + durationText(m_options.deadline));
        if (t.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
            // libcurl refuses a redirect whose Content-Length is over the
            // limit too.
            const bool redirect = status >= 300 && status < 400;
            return failed(std::string(redirect ? "the body of a redirect" : "the body")
                          + " is larger than " + byteCountText(t.limit));
        }
        if (t.outOfMemory)
            return failed("out of memory for the body after " + byteCountText(t.body.size()));
        // libcurl gives this code, and no text, to a header line over its
        // limit as well: the two cannot be told apart from here.
        if (code == CURLE_OUT_OF_MEMORY && t.body.empty())
            return failed("out of memory while reading the response header, or a header line "
                          "longer than libcurl's 100 KiB");
        if (t.socketError == EMFILE)
            return failed("cannot open a socket: no descriptor left" + descriptorLimitText());
        if (t.socketError == ENFILE)
            return failed("cannot open a socket: the system's table of open files is full");
        if (code != CURLE_OK)
            return failed(t.errorText[0] ? t.errorText : m_curl.strerror(code));

        // The request asked for no content coding: a body in one is not the
        // page. An answer of another status is ended by its reader whatever
        // its body holds.
        curl_header *coding = nullptr;
        if (status == 200
            && m_curl.header(t.easy, "Content-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK
            && coding->value[0] && !equalsIgnoringCase(coding->value, "identity")) {
            return failed(std::string("the body is in the content coding \"") + coding->value
                          + "\", which was not asked for");
        }
        char *type = nullptr;
        m_curl.getinfo(t.easy, CURLINFO_CONTENT_TYPE, &type);
        HttpResponse response{status, std::nullopt, std::move(t.body)};
        if (type)
            response.contentType = type;
        return HttpResult{std::move(response), {}};
    }

    void fail(Transfer &transfer, const std::string &why)
    {
        deliver(transfer, HttpResult{std::nullopt, Failure{oneLine("GET " + transfer.url + ": " + why)}});
    }

    // Hands the outcome to the request's `done`, here on the network thread,
    // in the order the transfers end: `done` only hands it on, and the
    // transfers move on once it has returned.
    void deliver(Transfer &transfer, HttpResult result)
    {
        std::lock_guard replying(m_replyMutex);
        if (!m_stopped)
            transfer.done(std::move(result));
    }

    const CurlHttpClient::Options m_options;

    // Handed over from the client, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Transfer>> m_incoming;
    bool m_open;
    bool m_threadStarted = false;
    Clock::time_point m_holdUntil;
    CURLM *m_multi = nullptr; // set by the network thread, cleared once stopped
    std::atomic<bool> m_stopped{false};
    std::mutex m_replyMutex; // held while a `done` runs

    // The network thread's own.
    Curl m_curl;
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> m_transfers;
};

std::string CurlHttpClient::defaultLibrary()
{
    return QELMORIN_CURL_LIBRARY;
}

CurlHttpClient::CurlHttpClient()
    : CurlHttpClient(Options())
{}

CurlHttpClient::CurlHttpClient(Options options)
    : m_engine(std::make_shared<CurlEngine>(std::move(options)))
{}

CurlHttpClient::~CurlHttpClient()
{
    m_engine->stop();
}

void CurlHttpClient::get(const std::string &url, Reply done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->url = url;
    transfer->done = std::move(done);
    m_engine->submit(std::move(transfer), m_engine);
}

void CurlHttpClient::open()
{
    m_engine->open();
}

} // namespace qelmorin

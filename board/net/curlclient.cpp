#include "board/net/curlclient.h"

#include "board/net/curlload.h"
#include "board/net/transfer.h"

#include <QScopeGuard>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qelmorin {

namespace {

void reportUncaught(const char *what)
{
    writeDiagnostic(std::string("the network thread: ") + what);
}

// Where curl_multi_wakeup fails (no socket pair), a new request waits this
// long at most.
constexpr int kIdleWaitWithoutWakeup = 250; // ms

} // namespace

// The network thread and its transfers. The thread holds the engine until it
// has ended; the client only stops it.
class CurlEngine
{
public:
    CurlEngine(EventLoop &loop, CurlHttpClient::Options options)
        : m_loop(loop)
        , m_options(std::move(options))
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
        std::lock_guard delivering(m_deliverMutex); // a result being handed on goes first
    }

private:
    void wakeLocked()
    {
        m_changed.notify_one();
        if (m_multi)
            m_curl.wakeup(m_multi);
    }

    void serve()
    {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_until(lock, m_holdUntil, [this] { return m_open || m_stopped; });
            if (m_stopped)
                return;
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
        // Abandoned, no `done` called; with CURLOPT_QUICK_EXIT no lookup is waited for.
        for (const auto &[easy, transfer] : m_transfers) {
            m_curl.remove(m_multi, easy);
            m_curl.cleanup(easy);
        }
        m_transfers.clear();
        CURLM *multi = nullptr;
        {
            std::lock_guard lock(m_mutex); // no wake-up reaches it from here on
            std::swap(multi, m_multi);
        }
        if (multi)
            m_curl.multiCleanup(multi);
    }

    // Where it fails, the requests at hand fail and the next one tries again.
    void load()
    {
        m_curl = loadCurl(m_options.library);
        CURLM *multi = m_curl.error.empty() ? m_curl.multiInit() : nullptr;
        if (!multi && m_curl.error.empty())
            m_curl.error = "cannot set up libcurl's transfers";
        // Tells whether wake-ups work; this one ends only the first wait.
        m_wakes = multi && m_curl.wakeup(multi) == CURLM_OK;
        std::lock_guard lock(m_mutex);
        m_multi = multi;
    }

    // One round of the network thread; false once the client has stopped.
    bool turn()
    {
        std::vector<std::unique_ptr<Transfer>> incoming;
        {
            std::unique_lock lock(m_mutex);
            if (!m_multi)
                m_changed.wait(lock, [this] { return m_stopped || !m_incoming.empty(); });
            if (m_stopped)
                return false;
            incoming.swap(m_incoming);
        }
        if (!m_multi && !incoming.empty()) {
            try {
                load();
            } catch (const std::exception &error) {
                m_curl.error = std::string("cannot load libcurl: ") + error.what();
            }
        }
        // An error with one request never loses the others.
        for (auto &transfer : incoming) {
            try {
                if (m_multi)
                    start(transfer);
                else
                    fail(*transfer, m_curl.error);
            } catch (const std::exception &error) {
                reportUncaught(error.what());
            }
        }
        if (!m_multi)
            return true;
        int running = 0;
        m_curl.perform(m_multi, &running);
        int queued = 0;
        bool anyEnded = false;
        while (CURLMsg *message = m_curl.infoRead(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                ended(message->easy_handle, message->data.result);
                anyEnded = true;
            }
        }
#ifdef __GLIBC__
        // glibc keeps the pages of large freed blocks (bodies, transfers)
        // until asked to give them back.
        if (anyEnded && running == 0)
            malloc_trim(0);
#endif
        // libcurl shortens the wait to its next time-out; idle, only a wake-up
        // ends it.
        m_curl.poll(m_multi, nullptr, 0, m_wakes ? INT_MAX : kIdleWaitWithoutWakeup, nullptr);
        return true;
    }

    void start(std::unique_ptr<Transfer> &transfer)
    {
        Transfer &t = *transfer;
        if (std::string why = t.setUp(m_curl, m_options); !why.empty())
            return fail(t, why);
        // Owned before libcurl holds the handle: none may point at a transfer
        // that is gone.
        const auto owned = m_transfers.try_emplace(t.easy).first;
        if (m_curl.add(m_multi, t.easy) != CURLM_OK) {
            m_transfers.erase(owned);
            m_curl.cleanup(t.easy);
            return fail(t, "cannot start a transfer");
        }
        t.started = Clock::now();
        owned->second = std::move(transfer);
    }

    void ended(CURL *easy, CURLcode code)
    {
        const auto found = m_transfers.find(easy);
        const std::unique_ptr<Transfer> transfer = std::move(found->second);
        m_transfers.erase(found);
        // libcurl lets go of the handle whatever happens below.
        const auto release = qScopeGuard([&] {
            m_curl.remove(m_multi, easy);
            m_curl.cleanup(easy);
        });
        deliver(*transfer, transfer->outcome(m_options, code));
    }

    void fail(Transfer &transfer, const std::string &why)
    {
        deliver(transfer, HttpResult{std::nullopt, Failure{transfer.url + ": " + why}});
    }

    void deliver(Transfer &transfer, HttpResult result)
    {
        std::lock_guard delivering(m_deliverMutex);
        if (!m_stopped)
            m_loop.post([done = std::move(transfer.done), result = std::move(result)]() mutable {
                done(std::move(result));
            });
    }

    EventLoop &m_loop;
    const CurlHttpClient::Options m_options;

    // Handed over from the client, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Transfer>> m_incoming;
    bool m_open;
    bool m_threadStarted = false;
    Clock::time_point m_holdUntil;
    CURLM *m_multi = nullptr; // set by the network thread once libcurl is loaded
    std::atomic<bool> m_stopped{false};
    std::mutex m_deliverMutex; // held while a result is handed to the loop

    // The network thread's own.
    Curl m_curl;
    bool m_wakes = false; // curl_multi_wakeup works
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> m_transfers;
};

std::string CurlHttpClient::defaultLibrary()
{
    return QELMORIN_CURL_LIBRARY;
}

CurlHttpClient::CurlHttpClient(EventLoop &loop)
    : CurlHttpClient(loop, Options())
{}

CurlHttpClient::CurlHttpClient(EventLoop &loop, Options options)
    : m_engine(std::make_shared<CurlEngine>(loop, std::move(options)))
{}

CurlHttpClient::~CurlHttpClient()
{
    m_engine->stop();
    m_alive.reset();
}

void CurlHttpClient::get(const std::string &url, Reply done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->url = url;
    transfer->done = [alive = std::weak_ptr(m_alive), done = std::move(done)](HttpResult result) {
        if (alive.lock())
            done(std::move(result));
    };
    m_engine->submit(std::move(transfer), m_engine);
}

void CurlHttpClient::open()
{
    m_engine->open();
}

} // namespace qelmorin

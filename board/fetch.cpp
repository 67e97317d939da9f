#include "board/fetch.h"

#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace qelmorin {

namespace {

// The one thread behind every ParseWorker. Never stopped: nothing waits for
// a fetch to end, and the program ends with its process.
class ParseThread
{
public:
    // Starts the thread on the first call. Throws std::system_error where it
    // cannot be started; a later call tries again.
    static ParseThread &started()
    {
        static std::mutex startMutex;
        static ParseThread *const thread = new ParseThread;
        std::lock_guard lock(startMutex);
        if (!thread->m_started) {
            thread->start();
            thread->m_started = true;
        }
        return *thread;
    }

    // Never waits for a job to run: the network thread hands results over
    // here, and every transfer waits while it does.
    void run(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_changed.notify_one();
    }

private:
    void start()
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, ParseWorker::StackBytes);
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, &ParseThread::main, this);
        pthread_attr_destroy(&attributes);
        if (error != 0)
            throw std::system_error(error, std::generic_category(),
                                    "cannot start the worker thread for the rate page");
    }

    static void *main(void *self)
    {
        static_cast<ParseThread *>(self)->work();
        return nullptr;
    }

    // Every job, one at a time, in the order they were handed over.
    void work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            runCaught(job);
            job = nullptr; // what it held is freed before the trim below
            bool idle = false;
            {
                std::lock_guard lock(m_mutex);
                idle = m_jobs.empty();
            }
            if (idle)
                releaseFreedMemory();
        }
    }

    // An error that escapes a job is written as one line, and the worker
    // goes on with the next job.
    static void runCaught(const std::function<void()> &job)
    {
        try {
            job();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "qelmorin: the parse worker: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "qelmorin: the parse worker: an unknown exception\n");
        }
    }

    // Gives the pages of freed memory back to the system once the worker has
    // nothing left to do: a page's parse tree, freed by now, stays in this
    // thread's malloc arena, and a burst of transfers leaves its freed
    // buffers in the network thread's; the trim covers every arena. The
    // window's thread uses an arena of its own, which is small, so it never
    // waits long for this.
    static void releaseFreedMemory()
    {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }

    bool m_started = false; // under startMutex
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
};

} // namespace

void ParseWorker::start()
{
    ParseThread::started();
}

void ParseWorker::run(std::function<void()> job)
{
    ParseThread::started().run(std::move(job));
}

RateFetch::RateFetch(HttpClient &http, Worker &parser, EventLoop &loop)
    : m_http(http)
    , m_parser(parser)
    , m_loop(loop)
{}

void RateFetch::fetch(const std::string &url, const Apply &apply)
{
    try {
        // Started first, so that a result always finds it running.
        m_parser.start();
        m_http.get(url, [&parser = m_parser, &loop = m_loop, url, apply](HttpResult result) {
            parser.run([&loop, url, apply, result = std::move(result)]() mutable {
                RateOutcome outcome = extractRates(url, std::move(result));
                loop.post([apply, outcome = std::move(outcome)] { apply(outcome); });
            });
        });
    } catch (const std::exception &error) {
        RateOutcome outcome;
        outcome.failure = Failure{"rate page " + url + ": " + error.what()};
        apply(outcome);
    }
}

} // namespace qelmorin

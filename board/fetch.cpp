#include "board/fetch.h"

#include "board/rates.h"

#include <QByteArray>
#include <QByteArrayView>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace qelmorin {

namespace {

// The outcome as bytes, field by field: "-" where a field is absent, else
// its length in bytes, a blank and its UTF-8 text. Made without Qt's
// streams, whose device is a QObject: the child is forked from a program of
// several threads and keeps to plain memory.
QByteArray encode(const RateOutcome &outcome)
{
    QByteArray bytes;
    for (const std::optional<QByteArray> &field :
         {outcome.buy ? std::optional(outcome.buy->toUtf8()) : std::nullopt,
          outcome.sell ? std::optional(outcome.sell->toUtf8()) : std::nullopt,
          outcome.failure ? std::optional(QByteArray::fromStdString(*outcome.failure))
                          : std::nullopt}) {
        bytes += field ? QByteArray::number(field->size()) + ' ' + *field : QByteArray("-");
    }
    return bytes;
}

std::optional<RateOutcome> decode(QByteArrayView bytes)
{
    std::optional<QByteArray> fields[3];
    for (std::optional<QByteArray> &field : fields) {
        if (bytes.startsWith('-')) {
            bytes = bytes.sliced(1);
            continue;
        }
        const qsizetype blank = bytes.indexOf(' ');
        bool number = false;
        const qsizetype size = blank > 0 ? bytes.first(blank).toLongLong(&number) : 0;
        if (!number || size < 0 || size > bytes.size() - blank - 1)
            return std::nullopt;
        field = bytes.sliced(blank + 1, size).toByteArray();
        bytes = bytes.sliced(blank + 1 + size);
    }
    if (!bytes.isEmpty())
        return std::nullopt;
    RateOutcome outcome;
    if (fields[0])
        outcome.buy = QString::fromUtf8(*fields[0]);
    if (fields[1])
        outcome.sell = QString::fromUtf8(*fields[1]);
    if (fields[2])
        outcome.failure = fields[2]->toStdString();
    return outcome;
}

// What the program has mapped, in bytes; 0 where it cannot be told. Read with
// plain system calls: the caller is a child forked from a program of several
// threads.
std::size_t mappedBytes()
{
#ifdef __linux__
    char text[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0
               ? std::size_t(std::strtoull(text, nullptr, 10)) * std::size_t(sysconf(_SC_PAGESIZE))
               : 0;
#else
    return 0;
#endif
}

// The limits of the child that parses: it ends with the program, leaves no
// core, is ended by SIGPROF at the processor time limit (and by the system a
// second or two later, should it catch that), and gets no more memory than
// the limit on top of what it inherits.
void limitTheParse(const ParseLimits &limits)
{
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // Ended by these, the child only ends: no handler of the program's runs.
    for (const int number : {SIGPROF, SIGXCPU, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        signal(number, SIG_DFL);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const auto cpu = limits.cpuLimit.count();
    const itimerval profile{{0, 0}, {time_t(cpu / 1000), suseconds_t(cpu % 1000 * 1000)}};
    setitimer(ITIMER_PROF, &profile, nullptr);
    const auto seconds = rlim_t(cpu / 1000 + 2);
    const rlimit backstop{seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &backstop);
    if (const std::size_t mapped = mappedBytes()) {
        const rlimit memory{mapped + limits.memoryLimit, mapped + limits.memoryLimit};
        setrlimit(RLIMIT_AS, &memory);
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno != EINTR)
            return false;
        done += std::max<ssize_t>(n, 0);
    }
    return true;
}

std::string signalText(int number)
{
    const char *name = strsignal(number);
    return "signal " + std::to_string(number) + (name ? std::string(" (") + name + ")" : "");
}

} // namespace

RateOutcome extractRatesApart(const std::string &url, HttpResult result, const ParseLimits &limits)
{
    if (!result.response || result.response->status != 200 || !kParsesApart)
        return extractRates(url, std::move(result)); // nothing to parse, or parsed here
    const auto failed = [&url](const std::string &why) {
        RateOutcome outcome;
        outcome.failure = ratePageLine(url, why);
        return outcome;
    };
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return failed(std::string("cannot start the parse: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
#ifdef __linux__
        // The page reaches nothing of the program's: no socket, no display
        // connection, only its pipe (and the diagnostic output).
        const int out = ::dup2(pipeEnds[1], 3);
        ::close_range(4, ~0U, 0);
        pipeEnds[1] = out;
#endif
        limitTheParse(limits);
        HtmlDocument::leaveParsesToTheProcessEnd();
        try {
            _exit(writeAll(pipeEnds[1], encode(extractRates(url, std::move(result)))) ? 0 : 1);
        } catch (...) {
            _exit(1); // out of memory, in effect: the parse ends with no outcome
        }
    }
    const int error = errno;
    ::close(pipeEnds[1]);
    if (child < 0) {
        ::close(pipeEnds[0]);
        return failed(std::string("cannot start the parse: ") + std::strerror(error));
    }

    // The outcome, read as it comes, until the child closes its end or the
    // time is up.
    using Clock = std::chrono::steady_clock;
    const auto wallLimit = 2 * limits.cpuLimit;
    const auto deadline = Clock::now() + wallLimit;
    QByteArray bytes;
    bool late = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{pipeEnds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&watched, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            late = ready == 0;
            break;
        }
        char chunk[65536];
        const ssize_t n = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(chunk, n);
    }
    ::close(pipeEnds[0]);
    if (late)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    const std::string took = "the page took longer than ";
    if (late)
        return failed(took + durationText(wallLimit) + " to parse");
    if (WIFSIGNALED(status)
        && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGXCPU
            || WTERMSIG(status) == SIGKILL))
        return failed(took + durationText(limits.cpuLimit) + " of processor time to parse");
    if (WIFSIGNALED(status))
        return failed("the parse of the page ended with " + signalText(WTERMSIG(status)));
    if (const auto outcome = decode(bytes); outcome && WEXITSTATUS(status) == 0)
        return *outcome;
    return failed("the parse of the page ran out of memory");
}

// The responses waiting to be cut, and the thread that cuts them, started by
// the first response.
class RateFetch::Cuts
{
public:
    Cuts(std::string url, EventLoop &loop, ParseLimits limits)
        : m_url(std::move(url))
        , m_loop(loop)
        , m_limits(limits)
    {}

    ~Cuts() { stop(); }

    // Drops the responses waiting, lets the cut under way end and posts no
    // outcome from then on.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Never waits for a cut: the network thread hands its results over here.
    void queue(HttpResult result, Done done)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { work(); });
            m_jobs.push_back({std::move(result), std::move(done), std::chrono::system_clock::now()});
        }
        m_changed.notify_one();
    }

private:
    struct Job
    {
        HttpResult result;
        Done done;
        std::chrono::system_clock::time_point arrived;
    };

    void work()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping)
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            RateOutcome outcome;
            try {
                outcome = extractRatesApart(m_url, std::move(job.result), m_limits);
            } catch (const std::exception &error) {
                outcome.failure = ratePageLine(m_url, error.what());
            }
            outcome.arrived = job.arrived;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return;
            }
            m_loop.post(
                [done = std::move(job.done), outcome = std::move(outcome)] { done(outcome); });
            releaseFreedMemory();
        }
    }

    // The bodies are freed by now; glibc keeps the pages of large freed
    // blocks in its arenas until asked to give them back.
    void releaseFreedMemory()
    {
#ifdef __GLIBC__
        bool idle = false;
        {
            std::lock_guard lock(m_mutex);
            idle = m_jobs.empty();
        }
        if (idle)
            malloc_trim(0);
#endif
    }

    const std::string m_url;
    EventLoop &m_loop;
    const ParseLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

RateFetch::RateFetch(std::string url, HttpClient &http, EventLoop &loop, ParseLimits limits)
    : m_url(std::move(url))
    , m_http(http)
    , m_loop(loop)
    , m_cuts(std::make_shared<Cuts>(m_url, loop, limits))
{}

RateFetch::~RateFetch()
{
    m_cuts->stop(); // a GET under way may still hold the queue
}

void RateFetch::fetch(Done done)
{
    try {
        m_http.get(m_url, [cuts = m_cuts, done](HttpResult result) {
            cuts->queue(std::move(result), done);
        });
    } catch (const std::exception &error) {
        m_loop.post([done, line = ratePageLine(m_url, error.what())] {
            RateOutcome outcome;
            outcome.failure = line;
            done(outcome);
        });
    }
}

} // namespace qelmorin

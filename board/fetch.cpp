#include "board/fetch.h"

#include "board/rates.h"

#include <QByteArray>
#include <QByteArrayView>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qelmorin {

namespace {

// The outcome as bytes: each field that is there as a letter (b, s or f)
// and its UTF-8 text, ended by a NUL; a NUL in a text goes as U+FFFD. Made
// without Qt's streams, whose device is a QObject: the child is forked from
// a program of several threads and keeps to plain memory.
QByteArray encode(const RateOutcome &outcome)
{
    QByteArray bytes;
    const auto add = [&bytes](char tag, QByteArray text) {
        bytes += tag + text.replace('\0', "\xef\xbf\xbd") + '\0';
    };
    if (outcome.buy)
        add('b', outcome.buy->toUtf8());
    if (outcome.sell)
        add('s', outcome.sell->toUtf8());
    if (outcome.failure)
        add('f', QByteArray::fromStdString(*outcome.failure));
    return bytes;
}

std::optional<RateOutcome> decode(QByteArrayView bytes)
{
    RateOutcome outcome;
    for (qsizetype end; !bytes.isEmpty(); bytes = bytes.sliced(end + 1)) {
        end = bytes.indexOf('\0');
        if (end < 1)
            return std::nullopt;
        const QByteArrayView text = bytes.sliced(1, end - 1);
        if (bytes.front() == 'b')
            outcome.buy = QString::fromUtf8(text);
        else if (bytes.front() == 's')
            outcome.sell = QString::fromUtf8(text);
        else if (bytes.front() == 'f')
            outcome.failure = text.toByteArray().toStdString();
        else
            return std::nullopt;
    }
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
// second or two later, should it catch that), gets no more memory than the
// limit on top of what it inherits, and is the first process the kernel's
// out-of-memory killer picks.
void limitTheParse(const ParseLimits &limits)
{
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "1000", 4);
        ::close(fd);
    }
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

// The child's part: only the pipe, as descriptor 3, and the standard streams
// stay open, so that a page reaches no socket and no display connection of
// the program's; then the limits, the cut and its outcome on the pipe.
[[noreturn]] void cutInChild(int out, const std::string &url, HttpResult result,
                             const ParseLimits &limits)
{
    if (out != 3)
        out = ::dup2(out, 3); // the copy does not close on exec; nothing is exec'd
#ifdef __linux__
    if (::close_range(4, ~0U, 0) != 0)
#endif
    {
        for (int fd = 4, end = int(sysconf(_SC_OPEN_MAX)); fd < end; ++fd)
            ::close(fd);
    }
    if (out != 3)
        _exit(1);
    limitTheParse(limits);
    HtmlDocument::leaveParsesToTheProcessEnd();
    try {
        _exit(writeAll(out, encode(extractRates(url, std::move(result)))) ? 0 : 1);
    } catch (...) {
        _exit(1); // out of memory, in effect: the parse ends with no outcome
    }
}

std::string signalText(int number)
{
    const char *name = strsignal(number);
    return "signal " + std::to_string(number) + (name ? std::string(" (") + name + ")" : "");
}

RateOutcome failedCut(const std::string &url, const std::string &why)
{
    RateOutcome outcome;
    outcome.failure = ratePageLine(url, why);
    return outcome;
}

bool isPage(const HttpResult &result)
{
    return result.response && result.response->status == 200;
}

} // namespace

std::variant<std::unique_ptr<PageCut>, RateOutcome> PageCut::start(const std::string &url,
                                                                   HttpResult result,
                                                                   const ParseLimits &limits)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return failedCut(url, std::string("cannot start the parse: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0)
        cutInChild(ends[1], url, std::move(result), limits);
    const int error = errno;
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return failedCut(url, std::string("cannot start the parse: ") + std::strerror(error));
    }
    return std::unique_ptr<PageCut>(new PageCut(url, limits, child, ends[0]));
}

PageCut::PageCut(std::string url, ParseLimits limits, pid_t pid, int fd)
    : m_url(std::move(url))
    , m_limits(limits)
    , m_pid(pid)
    , m_fd(fd)
    , m_deadline(std::chrono::steady_clock::now() + limits.wallLimit)
{}

PageCut::~PageCut()
{
    if (m_pid > 0) {
        kill();
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(m_fd);
}

void PageCut::kill()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

bool PageCut::read()
{
    char chunk[65536];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n > 0)
        m_bytes.append(chunk, std::size_t(n));
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

RateOutcome PageCut::finish(bool late)
{
    if (late)
        kill();
    int status = 0;
    rusage usage{};
    pid_t waited;
    while ((waited = ::wait4(m_pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (waited < 0)
        return failedCut(m_url, std::string("cannot wait for the parse: ") + std::strerror(errno));
    m_pid = -1;

    const auto used = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                      + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    const std::string took = "the page took longer than ";
    if (late)
        return failedCut(m_url, took + durationText(m_limits.wallLimit) + " to parse");
    // SIGKILL is the system's end at its processor-time limit too, and the
    // out-of-memory killer's: the child's own usage tells them apart.
    if (WIFSIGNALED(status)
        && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGXCPU
            || (WTERMSIG(status) == SIGKILL && used >= m_limits.cpuLimit)))
        return failedCut(m_url,
                         took + durationText(m_limits.cpuLimit) + " of processor time to parse");
    if (WIFSIGNALED(status))
        return failedCut(m_url, "the parse of the page ended with " + signalText(WTERMSIG(status)));
    if (const auto outcome = decode(QByteArrayView(m_bytes)); outcome && WEXITSTATUS(status) == 0)
        return *outcome;
    return failedCut(m_url, "the parse of the page ran out of memory");
}

// What the network thread's callbacks share with the fetch: the page being
// cut, with the fetch it ends.
struct RateFetch::Cuts
{
    const std::string url;
    HttpClient &http;
    EventLoop &loop;
    const ParseLimits limits;

    std::mutex mutex; // the fetch's end against the network thread
    bool stopped = false;
    std::unique_ptr<PageCut> cut;
    Done cutDone;
    std::chrono::system_clock::time_point cutArrived;

    void post(const Done &done, RateOutcome outcome, std::chrono::system_clock::time_point arrived)
    {
        outcome.arrived = arrived;
        loop.post([done, outcome = std::move(outcome)] { done(outcome); });
    }

    // On the network thread, as a response arrives.
    void received(const std::shared_ptr<Cuts> &self, HttpResult result, const Done &done)
    {
        const auto arrived = std::chrono::system_clock::now();
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        if (!isPage(result) || !kParsesApart)
            return post(done, extractRates(url, std::move(result)), arrived);
        if (cut) { // superseded: its outcome could only be overwritten
            cut.reset();
            http.unwatch();
            post(cutDone, {}, cutArrived);
        }
        auto started = PageCut::start(url, std::move(result), limits);
        if (auto *outcome = std::get_if<RateOutcome>(&started))
            return post(done, std::move(*outcome), arrived);
        cut = std::get<std::unique_ptr<PageCut>>(std::move(started));
        cutDone = done;
        cutArrived = arrived;
        watchCut(self);
    }

    // Has the network thread call progress() once the cut's pipe can be
    // read or its time is up.
    void watchCut(const std::shared_ptr<Cuts> &self)
    {
        http.watch(cut->fd(), cut->deadline(),
                   [self](bool readable) { self->progress(self, readable); });
    }

    // On the network thread, as the cut's pipe can be read or its time is up.
    void progress(const std::shared_ptr<Cuts> &self, bool readable)
    {
        std::lock_guard lock(mutex);
        if (!cut)
            return;
        if (!stopped && readable && cut->read())
            return watchCut(self);
        if (!stopped)
            post(cutDone, cut->finish(!readable), cutArrived);
        cut.reset();
        cutDone = nullptr;
    }
};

RateFetch::RateFetch(std::string url, HttpClient &http, EventLoop &loop, ParseLimits limits)
    : m_cuts(std::make_shared<Cuts>(std::move(url), http, loop, limits))
{}

RateFetch::~RateFetch()
{
    // The child ends at once; the network thread waits for it when it sees
    // the pipe close.
    std::lock_guard lock(m_cuts->mutex);
    m_cuts->stopped = true;
    if (m_cuts->cut)
        m_cuts->cut->kill();
}

void RateFetch::fetch(Done done)
{
    try {
        m_cuts->http.get(m_cuts->url, [cuts = m_cuts, done](HttpResult result) {
            cuts->received(cuts, std::move(result), done);
        });
    } catch (const std::exception &error) {
        m_cuts->post(done, failedCut(m_cuts->url, error.what()), std::chrono::system_clock::now());
    }
}

} // namespace qelmorin

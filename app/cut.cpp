// qelmorin-cut CPU_MS MEMORY_BYTES: cuts the rates out of the page on standard
// input (board/cut.h) onto standard output; board/qt/fetch.cpp reads its end.

#include "board/cut.h"
#include "board/rates.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace qelmorin;

// 0 where it cannot be told.
std::size_t mappedBytes()
{
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * std::size_t(::sysconf(_SC_PAGESIZE));
}

// The limits end this process by signals, which a launcher may have left
// blocked or ignored.
void resetSignals()
{
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP)
            ::signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The limits docs/fetch.md names; RLIMIT_CPU, two seconds past the SIGPROF
// timer, is its backstop.
void limit(long long cpuMs, std::size_t memory)
{
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "1000", 4);
        ::close(fd);
    }
#endif
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const itimerval profile{{0, 0}, {time_t(cpuMs / 1000), suseconds_t(cpuMs % 1000 * 1000)}};
    ::setitimer(ITIMER_PROF, &profile, nullptr);
    const auto seconds = rlim_t(cpuMs / 1000 + 2);
    const rlimit backstop{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &backstop);
    if (const std::size_t mapped = mappedBytes()) {
        const rlimit room{mapped + memory, mapped + memory};
        ::setrlimit(RLIMIT_AS, &room);
    }
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n > 0)
            bytes.append(chunk, n);
        else if (errno != EINTR)
            std::_Exit(EXIT_FAILURE);
    }
    return bytes;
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

} // namespace

int main(int argc, char **argv)
{
    resetSignals();
    if (argc != 3)
        return 2;
    limit(std::atoll(argv[1]), std::size_t(std::strtoull(argv[2], nullptr, 10)));
    HtmlDocument::leaveParsesToTheProcessEnd();
    try {
        auto page = decodePage(readAll(STDIN_FILENO));
        if (!page)
            std::_Exit(2);
        const RateOutcome outcome = cutRates(page->contentType, std::move(page->body));
        std::_Exit(writeAll(STDOUT_FILENO, encodeOutcome(outcome)) ? EXIT_SUCCESS : EXIT_FAILURE);
    } catch (...) {
        std::_Exit(EXIT_FAILURE); // out of memory, in effect
    }
}

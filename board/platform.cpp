#include "board/platform.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <mutex>

namespace qelmorin {

namespace {

// Where longer than `size` bytes, cut at a UTF-8 character and ended by "…".
std::string shortened(std::string_view text, std::size_t size)
{
    if (text.size() <= size)
        return std::string(text);
    const std::string_view ellipsis = "…";
    std::size_t kept = size - ellipsis.size();
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80)
        --kept;
    return std::string(text.substr(0, kept)).append(ellipsis);
}

// Standard error reopened non-blocking, where it is a pipe or a terminal:
// O_NONBLOCK on descriptor 2's description would change it for the user's
// shell too. -1 for a file, which never waits, and for what cannot be reopened
// (a socket, a pipe whose reader has gone).
int openErrorWithoutWaiting()
{
    struct stat status;
    if (::fstat(STDERR_FILENO, &status) != 0
        || !(S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)))
        return -1;
    return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

} // namespace

std::string escapeControls(std::string_view line)
{
    // Bytes that are not UTF-8 become U+FFFD first, so that no lone byte
    // can begin a sequence in the terminal either.
    const QString text = QString::fromUtf8(line.data(), qsizetype(line.size()));
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped.toStdString();
}

std::string quoteNetworkText(std::string_view text)
{
    return '"' + shortened(text, 200) + '"';
}

std::string durationText(std::chrono::milliseconds span)
{
    if (span.count() % 1000 == 0)
        return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

void prepareProcess()
{
    // open() takes the lowest free number: the first of 0, 1, 2 that is closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            ::open("/dev/null", O_RDWR);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
    // The program, Qt and libcurl poll(), never select(): past 1,024 is fine.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#ifdef __GLIBC__
    // One heap for all threads: glibc would give each thread that allocates
    // while others do (a burst's lookups) an arena it never gives back.
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

void writeDiagnostic(std::string_view line)
{
    static std::mutex mutex;
    static int dropped = 0; // lines dropped since the last that got through
    const std::lock_guard lock(mutex);
    std::string text;
    if (dropped > 0)
        text = "qelmorin: " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines")
               + " dropped here, which standard error could not take\n";
    // At most PIPE_BUF bytes, which a pipe takes whole or not at all.
    text = shortened(text + "qelmorin: " + escapeControls(line), PIPE_BUF - 1) + '\n';

    const int own = openErrorWithoutWaiting();
    const int fd = own >= 0 ? own : STDERR_FILENO;
    pollfd ready{fd, POLLOUT, 0};
    const bool written = ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT)
                         && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (own >= 0)
        ::close(own);
    dropped = written ? 0 : dropped + 1;
}

} // namespace qelmorin

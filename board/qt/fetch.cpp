#include "board/qt/fetch.h"

#include "board/cut.h"
#include "board/rates.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace qelmorin {

namespace {

bool isPage(const HttpResult &result)
{
    return result.response && result.response->status == 200;
}

RateOutcome failed(std::string line)
{
    RateOutcome outcome;
    outcome.failure = std::move(line);
    return outcome;
}

// Why no fetch may start, where fewer than kDescriptorReserve descriptors
// would be left once each of `underWay` holds its socket; else empty.
std::string descriptorShortage(int underWay)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    const QLocale english(QLocale::English);
    const auto shortage = [&](long long open) {
        return QStringLiteral("too many fetches under way: %1, with %2 of %3 descriptors in use")
            .arg(english.toString(underWay), english.toString(open),
                 english.toString(qulonglong(limit.rlim_cur)))
            .toStdString();
    };
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder) // a full table has no room for the listing either
        return errno == EMFILE || errno == ENFILE ? shortage(limit.rlim_cur) : std::string();
    long long open = -1; // less the descriptor of the listing itself
    while (const dirent *entry = ::readdir(folder))
        open += entry->d_name[0] != '.';
    ::closedir(folder);
    // A started transfer may not hold its socket yet: each counts once more.
    if (open < 0 || (long long)limit.rlim_cur - open - underWay >= kDescriptorReserve)
        return {};
    return shortage(open);
}

std::string signalText(int number)
{
    const char *name = strsignal(number);
    return "signal " + std::to_string(number) + (name ? std::string(" (") + name + ")" : "");
}

} // namespace

QString cutHelperPath()
{
    const QString here = QCoreApplication::applicationDirPath() + u'/';
    const QString installed = here + QStringLiteral(QELMORIN_CUT_FROM_BINDIR);
    return QFileInfo::exists(installed) ? installed : here + QStringLiteral("qelmorin-cut");
}

RateFetch::RateFetch(std::string url, HttpClient &http, EventLoop &loop, QString helper,
                     ParseLimits limits)
    : m_url(std::move(url))
    , m_http(http)
    , m_loop(loop)
    , m_helper(std::move(helper))
    , m_limits(limits)
    , m_wall(new QTimer(this))
{
    m_wall->setSingleShot(true);
    m_wall->setInterval(m_limits.wallLimit);
    connect(m_wall, &QTimer::timeout, this, [this] {
        m_late = true;
        m_cut->kill();
    });
}

RateFetch::~RateFetch()
{
    dropCut();
}

void RateFetch::fetch(Done done)
{
    const auto failNow = [&](const std::string &why) {
        RateOutcome outcome = failed(ratePageLine(m_url, why));
        outcome.arrived = std::chrono::system_clock::now();
        m_loop.post([done, outcome] { done(outcome); });
    };
    if (const std::string shortage = descriptorShortage(m_underWay); !shortage.empty())
        return failNow(shortage);
    try {
        m_http.get(m_url, [self = QPointer(this), done](HttpResult result) {
            if (!self)
                return;
            --self->m_underWay;
            self->received(std::move(result), done);
        });
        ++m_underWay;
    } catch (const std::exception &error) {
        failNow(error.what());
    }
}

void RateFetch::received(HttpResult result, Done done)
{
    const auto arrived = std::chrono::system_clock::now();
    if (!isPage(result)) {
        RateOutcome outcome = extractRates(m_url, std::move(result));
        outcome.arrived = arrived;
        return done(outcome);
    }
    if (m_cutDone) { // superseded: its outcome could only be overwritten
        RateOutcome nothing;
        nothing.arrived = m_cutArrived;
        m_loop.post([done = std::exchange(m_cutDone, {}), nothing] { done(nothing); });
        dropCut();
    }
    m_cutDone = std::move(done);
    m_cutArrived = arrived;
    m_page = std::move(*result.response);
    // After the results already queued: a page among them supersedes this one
    // before any helper starts for it.
    if (!std::exchange(m_startQueued, true))
        QMetaObject::invokeMethod(this, &RateFetch::startCut, Qt::QueuedConnection);
}

void RateFetch::startCut()
{
    m_startQueued = false;
    if (!m_cutDone || m_cut || m_killed)
        return;
    auto *cut = m_cut = new QProcess(this);
    cut->setProgram(m_helper);
    cut->setArguments({QString::number(m_limits.cpuLimit.count()),
                       QString::number(qulonglong(m_limits.memoryLimit))});
    // A sanitizer's report reaches standard error; the helper writes nothing else.
    cut->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(cut, &QProcess::finished, this, [this, cut](int exitCode, QProcess::ExitStatus status) {
        if (cut == m_cut)
            finished(exitCode, status == QProcess::CrashExit);
    });
    connect(cut, &QProcess::errorOccurred, this, [this, cut](QProcess::ProcessError error) {
        if (cut == m_cut && error == QProcess::FailedToStart)
            end(failed(ratePageLine(m_url, "cannot start the parse: "
                                               + cut->errorString().toStdString())));
    });
    cut->start();
    if (cut != m_cut)
        return; // it could not start
    cut->write(encodePage({std::move(m_page.contentType), std::move(m_page.body)}));
    m_page = {};
    cut->closeWriteChannel();
    m_wall->start();
}

void RateFetch::finished(int exitCode, bool crashed)
{
    const std::string took = "the page took longer than ";
    const auto fail = [this](const std::string &why) { end(failed(ratePageLine(m_url, why))); };
    if (m_late)
        return fail(took + durationText(m_limits.wallLimit) + " to parse");
    // A crashed helper's exit code is the signal that ended it.
    if (crashed && (exitCode == SIGPROF || exitCode == SIGXCPU))
        return fail(took + durationText(m_limits.cpuLimit) + " of processor time to parse");
    if (crashed)
        return fail("the parse of the page ended with " + signalText(exitCode));
    if (exitCode == EXIT_SUCCESS) {
        if (auto outcome = decodeOutcome(m_cut->readAllStandardOutput())) {
            if (outcome->failure)
                outcome->failure = ratePageLine(m_url, *outcome->failure);
            return end(std::move(*outcome));
        }
    }
    if (exitCode == EXIT_FAILURE || exitCode == EXIT_SUCCESS)
        return fail("the parse of the page ran out of memory");
    fail("the parse of the page ended with status " + std::to_string(exitCode));
}

void RateFetch::end(RateOutcome outcome)
{
    outcome.arrived = m_cutArrived;
    const Done done = std::exchange(m_cutDone, {});
    dropCut();
#ifdef __GLIBC__
    // The page's body and its copies were freed here, on the UI thread, after
    // the network thread gave its own freed memory back: glibc keeps the pages
    // of large freed blocks until asked.
    malloc_trim(0);
#endif
    done(outcome);
}

void RateFetch::dropCut()
{
    m_page = {};
    QProcess *cut = std::exchange(m_cut, nullptr);
    if (!cut)
        return;
    m_wall->stop();
    m_late = false;
    disconnect(cut, nullptr, this, nullptr);
    if (cut->state() == QProcess::NotRunning)
        return cut->deleteLater();
    // Its end is collected from `finished`, never waited for; the next cut
    // starts after it, so that one helper runs at a time.
    m_killed = cut;
    connect(cut, &QProcess::finished, this, [this, cut] {
        cut->deleteLater();
        m_killed = nullptr;
        startCut();
    });
    cut->kill();
}

} // namespace qelmorin

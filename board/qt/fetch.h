#pragma once

// The program's rate fetch: the GET of the rate page on the HTTP client, and
// the cut of its rates by the helper program qelmorin-cut, started with
// QProcess on the event loop and held to a time and a memory limit.

#include "board/platform.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <string>

class QProcess;
class QTimer;

namespace qelmorin {

// A page that would take longer than `cpuLimit` of processor time to cut, or
// more memory than `memoryLimit` on top of what the helper maps at its start,
// or that crashes the parser, costs that one fetch a failure line. A helper
// that has not ended within `wallLimit` (one the system does not let run) is
// killed.
struct ParseLimits
{
    std::chrono::milliseconds cpuLimit{3000};
    std::size_t memoryLimit = std::size_t(1) << 30;
    std::chrono::milliseconds wallLimit{30000};
};

// Descriptors a fetch leaves free: for the X connection's shared memory of a
// new or resized window (the interval list, a tooltip), fonts read on demand,
// the cut helper's pipes while it starts (7) and a fetch's socket and lookup.
inline constexpr int kDescriptorReserve = 16;

// Where the program finds its cut helper: installed, in the libexec folder
// beside the program's bin folder; in a build folder, beside the program.
QString cutHelperPath();

class RateFetch final : public QObject, public RateSource
{
public:
    // `http` must outlive the fetch, and deliver its results on `loop`.
    RateFetch(std::string url, HttpClient &http, EventLoop &loop,
              QString helper = cutHelperPath(), ParseLimits limits = {});
    // Kills the cut under way, if any; no outcome comes afterwards.
    ~RateFetch() override;

    // Starts the GET and returns at once; where fewer than kDescriptorReserve
    // descriptors would be left, fails at once instead. An outcome without a
    // page comes as
    // soon as its response has arrived. One page is cut at a time: a page
    // that arrives while another is cut supersedes it, and the older fetch
    // ends with an outcome that changes nothing, since the newer page's would
    // overwrite it.
    void fetch(Done done) override;

private:
    void received(HttpResult result, Done done);
    void startCut();
    void finished(int exitCode, bool crashed);
    void end(RateOutcome outcome);
    void dropCut();

    const std::string m_url;
    HttpClient &m_http;
    EventLoop &m_loop;
    const QString m_helper;
    const ParseLimits m_limits;
    int m_underWay = 0; // GETs whose result has not come yet

    // The page to cut, the cut under way, and the fetch it ends.
    HttpResponse m_page;
    bool m_startQueued = false;
    QProcess *m_cut = nullptr;
    QProcess *m_killed = nullptr; // a superseded cut that has not ended yet
    QTimer *m_wall = nullptr;
    bool m_late = false;
    Done m_cutDone;
    std::chrono::system_clock::time_point m_cutArrived;
};

} // namespace qelmorin

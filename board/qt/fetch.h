#pragma once

#include "board/platform.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <string>

class QProcess;
class QTimer;

namespace qelmorin {

// A page over a limit, or that crashes the parser, costs its fetch a failure
// line. `memoryLimit` is on top of what the helper maps at its start; only a
// helper that the system does not let run reaches `wallLimit`.
struct ParseLimits
{
    std::chrono::milliseconds cpuLimit{3000};
    std::size_t memoryLimit = std::size_t(1) << 30;
    std::chrono::milliseconds wallLimit{30000};
};

// Descriptors a fetch leaves free: the X connection's shared memory of a new
// window (the interval list, a tooltip), fonts read on demand, the cut
// helper's pipes while it starts (7), and a fetch's socket and lookup.
inline constexpr int kDescriptorReserve = 16;

// Where the program finds its cut helper: installed, in the libexec folder
// beside the program's bin folder; in a build folder, beside the program.
QString cutHelperPath();

// The program's RateSource: the GET on the HTTP client, and the cut in the
// helper qelmorin-cut, run with QProcess on the event loop.
class RateFetch final : public QObject, public RateSource
{
public:
    // `http` must outlive the fetch, and deliver its results on `loop`.
    RateFetch(std::string url, HttpClient &http, EventLoop &loop, QString helper = cutHelperPath(),
              ParseLimits limits = {});
    // Kills the cut under way, if any; no outcome comes afterwards.
    ~RateFetch() override;

    // Fails at once where fewer than kDescriptorReserve descriptors would be
    // left. One page is cut at a time: a newer page supersedes the one being
    // cut, whose fetch ends with an outcome that changes nothing.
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

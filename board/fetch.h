#pragma once

// The program's rate fetch: the GET of the rate page on the HTTP client, the
// cut of its rates in a child process of its own, held to a time and a memory
// limit and watched by the client's network thread, and the outcome posted
// to the event loop.

#include "board/platform.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

namespace qelmorin {

// A page that would take longer than `cpuLimit` of processor time to cut, or
// more memory than `memoryLimit` on top of what the program has mapped, or
// that crashes the parser, costs that one fetch a failure line and leaves
// nothing behind. A child that has not ended within `wallLimit` (one that
// the system does not let run) is killed.
struct ParseLimits
{
    std::chrono::milliseconds cpuLimit{3000};
    std::size_t memoryLimit = std::size_t(1) << 30;
    std::chrono::milliseconds wallLimit{30000};
};

// Whether pages are parsed in a child process: not under AddressSanitizer,
// whose allocator (GCC 12's) a child forked from a program of several
// threads may find locked for good. There the parse runs in the calling
// thread, unbounded.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kParsesApart = false;
#else
inline constexpr bool kParsesApart = true;
#endif

// extractRates (board/rates.h) of one page, run in a child process forked for
// it; the parse's memory leaves with the child. Destroying a cut under way
// kills its child and waits for it.
class PageCut
{
public:
    // Forks the child that cuts `result`, a response with status 200; or the
    // outcome where no child could be started.
    static std::variant<std::unique_ptr<PageCut>, RateOutcome> start(const std::string &url,
                                                                     HttpResult result,
                                                                     const ParseLimits &limits);
    ~PageCut();
    PageCut(const PageCut &) = delete;
    PageCut &operator=(const PageCut &) = delete;

    // The pipe the child writes its outcome to, and when it is to be killed.
    int fd() const { return m_fd; }
    std::chrono::steady_clock::time_point deadline() const { return m_deadline; }

    // Kills the child now; finish() or the destructor waits for it.
    void kill();

    // Reads what the pipe holds; false once the child has closed it.
    bool read();

    // The outcome, once the pipe is closed or the deadline has passed
    // (`late`): the child is waited for, killed first if late.
    RateOutcome finish(bool late);

private:
    PageCut(std::string url, ParseLimits limits, pid_t pid, int fd);

    const std::string m_url;
    const ParseLimits m_limits;
    pid_t m_pid; // -1 once waited for
    int m_fd;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_bytes;
};

class RateFetch final : public RateSource
{
public:
    // `http` and `loop` must outlive the fetch.
    RateFetch(std::string url, HttpClient &http, EventLoop &loop, ParseLimits limits = {});
    // Kills the cut under way, if any; no outcome is posted afterwards.
    ~RateFetch() override;
    RateFetch(const RateFetch &) = delete;
    RateFetch &operator=(const RateFetch &) = delete;

    // Starts the GET and returns at once. An outcome without a page is
    // posted as soon as its response has arrived. One page is cut at a time,
    // on the client's network thread: a page that arrives while another is
    // being cut supersedes it, and the older fetch ends with an outcome that
    // changes nothing, since the newer page's would overwrite it.
    void fetch(Done done) override;

private:
    struct Cuts;
    std::shared_ptr<Cuts> m_cuts;
};

} // namespace qelmorin

#pragma once

// The program's rate fetch: the GET of the rate page on the HTTP client, the
// cut of its rates in a child process of its own, held to a time and a memory
// limit, and the outcome posted to the event loop.

#include "board/platform.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qelmorin {

// Runs extractRates (board/rates.h) on `result` in a child process: a page
// that would take longer than `cpuLimit` of processor time, or more memory
// than `memoryLimit` on top of what the program has mapped, or that crashes
// the parser, costs that one fetch a failure line and leaves nothing behind;
// the parse's memory leaves with the child. A child that has not ended
// within twice `cpuLimit` is killed.
struct ParseLimits
{
    std::chrono::milliseconds cpuLimit{3000};
    std::size_t memoryLimit = std::size_t(1) << 30;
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
RateOutcome extractRatesApart(const std::string &url, HttpResult result,
                              const ParseLimits &limits = {});

class RateFetch final : public RateSource
{
public:
    // `http` and `loop` must outlive the fetch.
    RateFetch(std::string url, HttpClient &http, EventLoop &loop, ParseLimits limits = {});
    // Ends the parse under way, if any, and waits for the thread that ran
    // it; no outcome is posted afterwards.
    ~RateFetch() override;
    RateFetch(const RateFetch &) = delete;
    RateFetch &operator=(const RateFetch &) = delete;

    // Starts the GET and returns at once. The responses are cut one at a
    // time, in the order they arrived, on a thread of the fetch's own.
    void fetch(Done done) override;

private:
    class Cuts;
    const std::string m_url;
    HttpClient &m_http;
    EventLoop &m_loop;
    std::shared_ptr<Cuts> m_cuts;
};

} // namespace qelmorin

#pragma once

// The rate fetch: the GET of the rate page, the cut of its rates on the parse
// worker, and the outcome posted to the event loop, where the board applies
// it. The HTTP client only delivers responses; everything the rate page asks
// of the program (a deep stack for its parse, the memory it leaves) is here.

#include "board/platform.h"
#include "board/rates.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qelmorin {

// The program's parse worker: one thread, started by the first start() and
// kept for the life of the process, shared by every ParseWorker. Once it has
// run out of jobs it gives the freed memory back to the system. An error that
// escapes a job is written as one line on the diagnostic output, and the
// worker goes on with the next job.
class ParseWorker final : public Worker
{
public:
    // The HTML parser frees a page's parse tree recursively: a hostile page
    // nested tens of thousands deep needs this much stack.
    static constexpr std::size_t StackBytes = std::size_t(256) << 20;

    void start() override;
    void run(std::function<void()> job) override;
};

class RateFetch
{
public:
    using Apply = std::function<void(const RateOutcome &outcome)>;

    // Each must outlive every fetch started.
    RateFetch(HttpClient &http, Worker &parser, EventLoop &loop);

    // Starts a GET of the rate page at `url` and returns at once. Its result,
    // a failed request included, is cut on `parser`, and `apply` runs on the
    // loop with the outcome, as an event of its own: the outcomes of several
    // fetches come in the order their transfers ended. Where the GET cannot
    // even be started, `apply` runs at once with that failure.
    void fetch(const std::string &url, const Apply &apply);

private:
    HttpClient &m_http;
    Worker &m_parser;
    EventLoop &m_loop;
};

} // namespace qelmorin

#pragma once

// The loop the HTTP client hands its results to in the client's own tests: it
// runs each at once, on the network thread, since these tests wait for
// results on their own thread.

#include "board/platform.h"

namespace qelmorin::test {

class ImmediateLoop final : public EventLoop
{
public:
    void post(std::function<void()> task) override
    {
        running = true;
        task();
        running = false;
    }

    static inline thread_local bool running = false; // a posted task runs now, on this thread
};

inline ImmediateLoop immediately;

} // namespace qelmorin::test

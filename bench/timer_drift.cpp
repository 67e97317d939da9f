// Starts the board's one-second timer (QtTimerFactory) and writes the
// steady-clock time of the start and of each firing, in nanoseconds:
//
//   start <ns>
//   <k> <ns>        one line per firing, k = 1, 2, ...
//
// Usage: timer_drift SECONDS   (stops after that many firings)

#include "board/qt/platform.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long firings = argc > 1 ? std::atol(argv[1]) : 600;
    if (firings < 1) {
        std::fprintf(stderr, "usage: timer_drift SECONDS\n");
        return 2;
    }

    qelmorin::QtTimerFactory factory;
    long count = 0;
    std::printf("start %lld\n", nowNs());
    auto timer = factory.start(std::chrono::seconds(1), [&](qelmorin::PeriodicTimer &fired) {
        const long long at = nowNs();
        std::printf("%ld %lld\n", ++count, at);
        std::fflush(stdout);
        if (count == firings) {
            fired.stop();
            QCoreApplication::quit();
        }
    });
    return app.exec();
}

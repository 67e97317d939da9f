// The board's memory over repeated refreshes, in one process: the board state
// with the real HTTPS client, Qt's event loop and timers, refreshing the rate
// page at URL (served by the local test server) COUNT times in a row.
//
//   qelmorin_steady_memory URL CA_FILE COUNT
//
// Prints "rss_after_first_kb rss_after_last_kb": VmRSS of this process once
// the first refresh has set both rates, and once the last one has.

#include "board/net/curlclient.h"
#include "board/qt/fetch.h"
#include "board/qt/platform.h"
#include "board/state.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long vmRssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace qelmorin;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL CA_FILE COUNT\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int count = std::atoi(argv[3]);
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    QtEventLoop loop(&app);
    CurlHttpClient::Options options;
    options.extraCaFile = argv[2];
    CurlHttpClient http(loop, options);
    RateFetch rates(url, http, loop);
    QtTimerFactory timers;
    bool failed = false;
    const Diagnostics report = [&failed](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        failed = true;
        QCoreApplication::exit(1);
    };

    int done = 0;
    bool waiting = true;
    long first = 0;
    MyAppState *board = nullptr;
    MyAppState state({loop, rates, timers, report}, [&](const Page &) {
        if (!waiting || board->buy().isEmpty() || board->sell().isEmpty())
            return;
        waiting = false;
        ++done;
        if (done == 1)
            first = vmRssKb();
        if (done == count) {
            std::printf("%ld %ld\n", first, vmRssKb());
            QCoreApplication::exit(0);
            return;
        }
        QTimer::singleShot(0, &app, [&] {
            waiting = true;
            board->refreshRates();
        });
    });
    board = &state;
    QTimer::singleShot(0, &app, [&] { state.initState(); });
    QTimer::singleShot(600000, &app, [] {
        std::fprintf(stderr, "the refreshes did not end within 10 minutes\n");
        QCoreApplication::exit(1);
    });
    const int status = QCoreApplication::exec();
    std::fflush(nullptr);
    // Like the program: fetches still under way end with the process.
    std::_Exit(failed ? 1 : status);
}

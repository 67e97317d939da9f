#pragma once

// The program's HttpClient: libcurl on one network thread that runs every
// transfer at once on one multi handle and hands each outcome to its `done`
// there, in the order the transfers ended.

#include "board/platform.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qelmorin {

class TransferGate;

class CurlHttpClient final : public HttpClient
{
public:
    // The file name of libcurl the build was configured with
    // (QELMORIN_CURL_LIBRARY).
    static std::string defaultLibrary();

    struct Options
    {
        // The file name libcurl is loaded by. The network thread, which
        // serves every client, loads it once a process: the name of the
        // client whose GET came first is the one loaded, and any other
        // client's is never read.
        std::string library = defaultLibrary();
        // A CA file trusted in place of the system's CA bundle. Only the
        // tests set it, to trust the certificates they make; the program
        // never does.
        std::string extraCaFile;
        // Time allowed to connect, TLS handshake included.
        std::chrono::seconds connectLimit{30};
        // A transfer that receives no byte for this long has failed.
        std::chrono::seconds stallLimit{30};
        // A GET that has no complete response this long after its request
        // started has failed, whatever the server does meanwhile.
        std::chrono::milliseconds deadline{std::chrono::seconds(60)};
        // A larger body is a failed request.
        std::size_t maxBodyBytes = std::size_t(4) << 20;
        // A held client starts no transfer before open(), or before a
        // transfer has waited `holdLimit`. The program holds its client
        // until the window has drawn its first frame: loading libcurl and
        // its TLS libraries would compete with the window's start-up.
        bool held = false;
        std::chrono::milliseconds holdLimit{2000};
    };

    // Name lookups under way at once, at most; each runs on a thread of
    // libcurl's. A transfer whose host name is being looked up for another
    // waits for that lookup and then finds the address in libcurl's cache.
    static constexpr int MaxLookups = 2;

    // Redirects followed, at most.
    static constexpr int MaxRedirects = 5;

    static constexpr const char *UserAgent = "qelmorin/1.0";

    CurlHttpClient();
    explicit CurlHttpClient(Options options);

    // Hands the GET to the network thread and returns at once; `done` runs
    // on that thread, once, in the order the transfers ended, failures
    // included. The first call starts the thread, which then serves every
    // client for the life of the process; it throws std::system_error,
    // without calling `done`, where it cannot be started.
    void get(const std::string &url, Reply done) override;

    // Lets the transfers of a held client go, those waiting and all later
    // ones. Any thread may call it, any number of times.
    void open();

private:
    Options m_options;
    std::shared_ptr<TransferGate> m_gate;
};

} // namespace qelmorin

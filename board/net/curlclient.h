#pragma once

// The program's HttpClient: libcurl, one detached worker thread per GET.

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
    struct Options
    {
        // A CA file trusted besides the system's trust store. Only the tests
        // set it, to trust the certificates they make; the program never does.
        std::string extraCaFile;
        // Time allowed to connect, TLS handshake included.
        std::chrono::seconds connectLimit{30};
        // A transfer that receives no byte for this long has failed.
        std::chrono::seconds stallLimit{30};
        // A larger body is a failed request.
        std::size_t maxBodyBytes = std::size_t(4) << 20;
        // A held client starts no transfer before open(), or before a
        // transfer has waited `holdLimit`. The program holds its client
        // until the window has drawn its first frame: loading libcurl and
        // its TLS libraries would compete with the window's start-up.
        bool held = false;
        std::chrono::milliseconds holdLimit{2000};
    };

    // `done` parses the rate page on the worker thread, and a hostile page's
    // parse tree is freed recursively by the HTML parser: the worker's stack
    // must be deep enough for that.
    static constexpr std::size_t WorkerStackBytes = std::size_t(256) << 20;

    static constexpr const char *UserAgent = "qelmorin/1.0";

    CurlHttpClient();
    explicit CurlHttpClient(Options options);

    // Throws std::system_error, without calling `done`, when no worker thread
    // can be started. The worker starts at once, held or not.
    void get(const std::string &url, Done done) override;

    // Lets the transfers of a held client go, those waiting and all later
    // ones. Any thread may call it, any number of times.
    void open();

private:
    Options m_options;
    std::shared_ptr<TransferGate> m_gate;
};

} // namespace qelmorin

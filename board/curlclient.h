#pragma once

// The program's HttpClient: libcurl, one detached worker thread per GET.

#include "board/platform.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qelmorin {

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
    };

    // `done` parses the rate page on the worker thread, and a hostile page's
    // parse tree is freed recursively by the HTML parser: the worker's stack
    // must be deep enough for that.
    static constexpr std::size_t WorkerStackBytes = std::size_t(256) << 20;

    static constexpr const char *UserAgent = "qelmorin/1.0";

    CurlHttpClient();
    explicit CurlHttpClient(Options options);

    // Throws std::system_error, without calling `done`, when no worker thread
    // can be started.
    void get(const std::string &url, Done done) override;

private:
    Options m_options;
};

} // namespace qelmorin

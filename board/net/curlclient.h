#pragma once

#include "board/platform.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qelmorin {

class CurlEngine;

// The program's HttpClient: libcurl on a network thread of its own, every
// transfer on one multi handle (docs/fetch.md says why and with what limits).
class CurlHttpClient final : public HttpClient
{
public:
    static std::string defaultLibrary();

    struct Options
    {
        std::string library = defaultLibrary();
        // Trusted in place of the system's CA bundle; only the tests set it.
        std::string extraCaFile;
        std::chrono::seconds connectLimit{30}; // the TLS handshake included
        std::chrono::seconds stallLimit{30};   // under one byte a second this long
        // For the whole GET, its name lookup and redirects included.
        std::chrono::milliseconds deadline{std::chrono::seconds(60)};
        std::size_t maxBodyBytes = std::size_t(4) << 20;
        // A held client loads libcurl and starts transfers only after open(),
        // or `holdLimit` after its first GET.
        bool held = false;
        std::chrono::milliseconds holdLimit{2000};
    };

    static constexpr long MaxRedirects = 5;

    static constexpr const char *UserAgent = "qelmorin/1.0";

    // Each `done` runs on `loop`, which must outlive the client.
    explicit CurlHttpClient(EventLoop &loop);
    CurlHttpClient(EventLoop &loop, Options options);
    CurlHttpClient(const CurlHttpClient &) = delete;
    CurlHttpClient &operator=(const CurlHttpClient &) = delete;

    // Abandons the transfers without waiting: no `done` runs once it has
    // returned. Only on the loop's thread.
    ~CurlHttpClient() override;

    // The first call starts the network thread, and throws std::system_error
    // where it cannot.
    void get(const std::string &url, Reply done) override;

    // Lets a held client go. Any thread may call it, any number of times.
    void open();

private:
    std::shared_ptr<CurlEngine> m_engine;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // `done`s run while it lives
};

} // namespace qelmorin

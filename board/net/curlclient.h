#pragma once

// The program's HttpClient: libcurl on a network thread of the client's own,
// which runs every transfer at once on one multi handle and hands each result
// to the event loop, in the order the transfers ended.

#include "board/platform.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qelmorin {

class CurlEngine;

class CurlHttpClient final : public HttpClient
{
public:
    // The file name of libcurl the build was configured with
    // (QELMORIN_CURL_LIBRARY).
    static std::string defaultLibrary();

    struct Options
    {
        // The file name libcurl is loaded by, when the first GET may start.
        std::string library = defaultLibrary();
        // A CA file trusted in place of the system's CA bundle. Only the
        // tests set it, to trust the certificates they make; the program
        // never does.
        std::string extraCaFile;
        // Time allowed to connect, TLS handshake included.
        std::chrono::seconds connectLimit{30};
        // A transfer that receives no byte for this long has failed.
        std::chrono::seconds stallLimit{30};
        // A GET that has no complete response this long after it started
        // has failed, whatever the server does meanwhile: the name lookup
        // and every redirect count.
        std::chrono::milliseconds deadline{std::chrono::seconds(60)};
        // A larger body is a failed request.
        std::size_t maxBodyBytes = std::size_t(4) << 20;
        // A held client starts no transfer, and does not load libcurl,
        // before open() or before `holdLimit` after its first GET. The
        // program holds its client until the window has drawn its first
        // frame: loading libcurl and its TLS libraries would compete with
        // the window's start-up.
        bool held = false;
        std::chrono::milliseconds holdLimit{2000};
    };

    // Redirects followed, at most.
    static constexpr long MaxRedirects = 5;

    static constexpr const char *UserAgent = "qelmorin/1.0";

    // Each `done` runs on `loop`, which must outlive the client.
    explicit CurlHttpClient(EventLoop &loop);
    CurlHttpClient(EventLoop &loop, Options options);
    CurlHttpClient(const CurlHttpClient &) = delete;
    CurlHttpClient &operator=(const CurlHttpClient &) = delete;

    // Ends the client's transfers without waiting for them: no `done` runs
    // once it has returned. Only on the loop's thread.
    ~CurlHttpClient() override;

    // Hands the GET to the network thread and returns at once. The first
    // call starts the thread; it throws std::system_error, without calling
    // `done`, where it cannot be started.
    void get(const std::string &url, Reply done) override;

    // Lets the transfers of a held client go, those waiting and all later
    // ones. Any thread may call it, any number of times.
    void open();

private:
    std::shared_ptr<CurlEngine> m_engine;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // `done`s run while it lives
};

} // namespace qelmorin

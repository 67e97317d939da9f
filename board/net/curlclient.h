#pragma once

// The program's HttpClient: libcurl on a network thread of the client's own,
// which runs every transfer at once on one multi handle and hands each outcome
// to its `done` there, in the order the transfers ended; its one wait also
// watches the descriptor a `done` hands on.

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

    CurlHttpClient();
    explicit CurlHttpClient(Options options);
    CurlHttpClient(const CurlHttpClient &) = delete;
    CurlHttpClient &operator=(const CurlHttpClient &) = delete;

    // Ends the client's transfers without waiting for them: no `done` runs
    // once it has returned (a `done` running at that moment is let finish;
    // it only hands its result on). Never call it from within a `done`.
    ~CurlHttpClient() override;

    // Hands the GET to the network thread and returns at once; `done` runs
    // on that thread, once, in the order the transfers ended, failures
    // included. The first call starts the thread; it throws
    // std::system_error, without calling `done`, where it cannot be started.
    void get(const std::string &url, Reply done) override;

    void watch(int fd, std::chrono::steady_clock::time_point deadline, Ready ready) override;
    void unwatch() override;

    // Lets the transfers of a held client go, those waiting and all later
    // ones. Any thread may call it, any number of times.
    void open();

private:
    std::shared_ptr<CurlEngine> m_engine;
};

} // namespace qelmorin

#include "board/net/transfer.h"

#include "board/charset.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace qelmorin {

namespace {

std::string byteCountText(std::size_t bytes)
{
    if (bytes != 0 && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % (std::size_t(1) << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds span)
{
    if (span.count() % 1000 == 0)
        return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

long seconds(std::chrono::seconds limit)
{
    // 0 would mean "curl's default" or "no limit" to curl.
    return std::max<long>(1, static_cast<long>(limit.count()));
}

std::string descriptorLimitText()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    return " (the program's limit of open descriptors is " + std::to_string(limit.rlim_cur) + ")";
}

size_t receiveBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const size_t bytes = size * count;
    if (bytes > transfer->limit - transfer->body.size()) {
        transfer->overflowed = true;
        return 0; // ends the transfer at once
    }
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc &) {
        transfer->outOfMemory = true;
        return 0; // no exception may cross libcurl; it ends the transfer
    }
    return bytes;
}

// Opens the transfer's socket, noting why it could not.
curl_socket_t openSocket(void *userdata, curlsocktype, curl_sockaddr *address)
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        static_cast<Transfer *>(userdata)->socketError = errno;
        return CURL_SOCKET_BAD;
    }
    return fd;
}

} // namespace

std::string oneLine(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

std::string Transfer::setUp(const Curl &curl, const CurlHttpClient::Options &options)
{
    limit = options.maxBodyBytes;
    easy = curl.init();
    if (!easy)
        return "cannot start a transfer";

    // libcurl is found at run time: one older than the headers refuses
    // the options it does not know, and no transfer may run without one.
    CURLcode refused = CURLE_OK;
    CURLoption refusedOption{};
    const auto set = [&](CURLoption option, auto value) {
        if (refused == CURLE_OK) {
            refused = curl.setopt(easy, option, value);
            refusedOption = option;
        }
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
    set(CURLOPT_NOSIGNAL, 1L);
    // A redirect to plain http would let anyone on the network answer
    // in the publisher's place.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, CurlHttpClient::MaxRedirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // One request per address on the wire, each on a connection of its
    // own: HTTP/2 may send a request again on a refused stream, libcurl
    // keeps a redirect on the connection it came on unless reuse is
    // forbidden, and sends a request again where a reused connection
    // dies. No TLS session is carried from one to the next.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store is read once and kept by the multi handle, and
    // read again an hour later, so that an update of it takes effect.
    // libcurl keeps it only where it comes from one CA file: the system's
    // bundle (Debian's update-ca-certificates keeps it in step with the
    // folder of certificates), without the CA folder that libcurl would
    // otherwise search too, reading it anew for every connection.
    if (!options.extraCaFile.empty())
        set(CURLOPT_CAINFO, options.extraCaFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    // A transfer removed while its name lookup runs leaves the lookup's
    // thread to end alone, instead of waiting for it.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_CONNECTTIMEOUT, seconds(options.connectLimit));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, seconds(options.stallLimit));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    set(CURLOPT_WRITEFUNCTION, &receiveBody);
    set(CURLOPT_WRITEDATA, static_cast<void *>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(this));

    if (refused == CURLE_OK)
        return {};
    curl.cleanup(easy);
    easy = nullptr;
    return "libcurl refused option " + std::to_string(refusedOption) + ": "
           + curl.strerror(refused);
}

HttpResult Transfer::outcome(const Curl &curl, const CurlHttpClient::Options &options,
                             CURLcode code)
{
    const auto elapsed = Clock::now() - started;
    char *effective = nullptr;
    curl.getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    long status = 0;
    curl.getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string where = "GET " + url;
    if (effective && url != effective)
        where += std::string(" (redirected to ") + effective + ')';
    const auto failed = [&](const std::string &detail) {
        return HttpResult{std::nullopt, Failure{oneLine(where + ": " + detail)}};
    };

    // libcurl's "Operation timed out" counts the current address only,
    // and also ends a connection or a transfer that stalls.
    if (code == CURLE_OPERATION_TIMEDOUT && elapsed >= options.deadline)
        return failed("no complete response within " + durationText(options.deadline));
    if (overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        // libcurl refuses a redirect whose Content-Length is over the
        // limit too.
        const bool redirect = status >= 300 && status < 400;
        return failed(std::string(redirect ? "the body of a redirect" : "the body")
                      + " is larger than " + byteCountText(limit));
    }
    if (outOfMemory)
        return failed("out of memory for the body after " + byteCountText(body.size()));
    // libcurl gives this code, and no text, to a header line over its
    // limit as well: the two cannot be told apart from here.
    if (code == CURLE_OUT_OF_MEMORY && body.empty())
        return failed("out of memory while reading the response header, or a header line "
                      "longer than libcurl's 100 KiB");
    if (code != CURLE_OK) {
        // A socket refused for one address counts only where no other
        // address was reached.
        if (socketError == EMFILE)
            return failed("cannot open a socket: no descriptor left" + descriptorLimitText());
        if (socketError == ENFILE)
            return failed("cannot open a socket: the system's table of open files is full");
        return failed(errorText[0] ? errorText : curl.strerror(code));
    }

    // The request asked for no content coding: a body in one is not the
    // page. An answer of another status is ended by its reader whatever
    // its body holds.
    curl_header *coding = nullptr;
    if (status == 200
        && curl.header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK
        && coding->value[0] && !equalsIgnoringCase(coding->value, "identity")) {
        return failed(std::string("the body is in the content coding \"") + coding->value
                      + "\", which was not asked for");
    }
    char *type = nullptr;
    curl.getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    HttpResponse response{status, std::nullopt, std::move(body)};
    if (type)
        response.contentType = type;
    return HttpResult{std::move(response), {}};
}

} // namespace qelmorin

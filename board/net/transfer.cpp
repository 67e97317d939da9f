#include "board/net/transfer.h"

#include "board/charset.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

long seconds(std::chrono::seconds limit)
{
    // 0 would mean "curl's default" or "no limit" to curl.
    return std::max<long>(1, static_cast<long>(limit.count()));
}

// The statuses libcurl follows to the Location they name.
bool isRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The values of field `name` in the latest response alone (request -1), each
// with runs of blanks and line ends read as one blank and trimmed: libcurl 7.88
// keeps a fold's CR in the value, and the line's CR in a value of blanks only.
std::vector<std::string> fieldValues(const Curl &curl, CURL *easy, const char *name)
{
    std::vector<std::string> values;
    curl_header *header = nullptr;
    for (size_t i = 0; curl.header(easy, name, i, CURLH_HEADER, -1, &header) == CURLHE_OK; ++i) {
        std::string value;
        bool blank = false;
        for (const char c : std::string_view(header->value)) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                blank = !value.empty();
                continue;
            }
            if (blank)
                value += ' ';
            blank = false;
            value += c;
        }
        values.push_back(std::move(value));
    }
    return values;
}

// The elements of a list of field values, each trimmed, empty ones kept.
std::vector<std::string_view> listElements(std::string_view list)
{
    std::vector<std::string_view> elements;
    for (;;) {
        const auto comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        while (element.starts_with(' '))
            element.remove_prefix(1);
        while (element.ends_with(' '))
            element.remove_suffix(1);
        elements.push_back(element);
        if (comma == std::string_view::npos)
            return elements;
        list.remove_prefix(comma + 1);
    }
}

// Why the Content-Length fields do not say one length, if they do not:
// docs/fetch.md says how libcurl would misread them.
std::string lengthFault(const std::vector<std::string> &values)
{
    const auto number = [](std::string_view digits) {
        const auto start = digits.find_first_not_of('0');
        return start == digits.npos ? std::string_view("0") : digits.substr(start);
    };
    std::optional<std::string_view> first;
    for (const std::string &value : values) {
        for (const std::string_view element : listElements(value)) {
            if (element.empty() || element.find_first_not_of("0123456789") != element.npos)
                return "Content-Length " + quoteNetworkText(value) + " is not a number";
            if (!first)
                first = element;
            else if (number(element) != number(*first))
                return "Content-Length " + quoteNetworkText(*first) + " disagrees with "
                       + quoteNetworkText(element);
        }
    }
    return {};
}

// The request asked for no content coding: a body in one is not the page.
std::string codingFault(const std::vector<std::string> &values)
{
    for (const std::string &value : values) {
        for (const std::string_view coding : listElements(value)) {
            if (!coding.empty() && !equalsIgnoringCase(coding, "identity"))
                return "the body is in the content coding " + quoteNetworkText(coding)
                       + ", which was not asked for";
        }
    }
    return {};
}

// Ends the transfer at the header of a final response other than 200, whose
// body is not the page (a 304 or another 3xx too, whose Location libcurl would
// follow), and of a page or redirect whose length or coding is refused.
size_t receiveHeader(char *data, size_t size, size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const size_t bytes = size * count;
    // The status line opens a header; a trailer's blank line ends none.
    if (!transfer->headerOpen) {
        transfer->headerOpen = std::string_view(data, bytes).starts_with("HTTP/");
        return bytes;
    }
    const bool endOfHeader = bytes <= 2 && (data[0] == '\r' || data[0] == '\n');
    if (!endOfHeader)
        return bytes;
    transfer->headerOpen = false;
    transfer->curl->getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
    const long status = transfer->status;
    if (status < 200)
        return bytes;
    if (status != 200 && !isRedirect(status)) {
        transfer->finalNot200 = true;
        return 0; // ends the transfer at once
    }
    const Curl &curl = *transfer->curl;
    transfer->malformed = lengthFault(fieldValues(curl, transfer->easy, "Content-Length"));
    if (transfer->malformed.empty() && status == 200)
        transfer->malformed = codingFault(fieldValues(curl, transfer->easy, "Content-Encoding"));
    return transfer->malformed.empty() ? bytes : 0;
}

size_t receiveBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const size_t bytes = size * count;
    // A redirect without a Location, which libcurl does not follow, ends here.
    if (transfer->status != 200) {
        transfer->finalNot200 = true;
        return 0;
    }
    if (bytes > transfer->limit - transfer->body.size()) {
        transfer->overflowed = true;
        return 0;
    }
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc &) {
        transfer->outOfMemory = true;
        return 0; // no exception may cross libcurl; it ends the transfer
    }
    return bytes;
}

// libcurl's own socket(), keeping the errno of a failure, which libcurl's
// "Couldn't connect to server" does not name.
curl_socket_t openSocket(void *clientp, curlsocktype, curl_sockaddr *address)
{
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD)
        static_cast<Transfer *>(clientp)->socketError = errno;
    return fd;
}

bool isSystemCause(long error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

} // namespace

std::string Transfer::setUp(const Curl &library, const CurlHttpClient::Options &options)
{
    curl = &library;
    limit = options.maxBodyBytes;
    easy = curl->init();
    if (!easy)
        return "cannot start a transfer";

    // libcurl is found at run time: one older than the headers refuses
    // the options it does not know, and no transfer may run without one.
    CURLcode refused = CURLE_OK;
    CURLoption refusedOption{};
    const auto set = [&](CURLoption option, auto value) {
        if (refused == CURLE_OK) {
            refused = curl->setopt(easy, option, value);
            refusedOption = option;
        }
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_USERAGENT, CurlHttpClient::UserAgent);
    set(CURLOPT_NOSIGNAL, 1L);
    // A redirect to plain http would let anyone on the network answer.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, CurlHttpClient::MaxRedirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Nothing is sent twice: HTTP/2 re-sends on a refused stream, libcurl on a
    // reused connection that dies. FRESH_CONNECT would add nothing to
    // FORBID_REUSE: libcurl reads it for the first hop only.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl caches the trust store only where it is one CA file: the
    // system's bundle, without the CA folder it would read for each connection.
    if (!options.extraCaFile.empty())
        set(CURLOPT_CAINFO, options.extraCaFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    // Each fetch waits for its own lookup, whose thread then ends before the
    // transfer does: a fetch that took a cached address left its lookup's
    // thread to free its memory after the transfer's end.
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_CONNECTTIMEOUT, seconds(options.connectLimit));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, seconds(options.stallLimit));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    set(CURLOPT_HEADERFUNCTION, &receiveHeader);
    set(CURLOPT_HEADERDATA, static_cast<void *>(this));
    set(CURLOPT_WRITEFUNCTION, &receiveBody);
    set(CURLOPT_WRITEDATA, static_cast<void *>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(this));

    if (refused == CURLE_OK)
        return {};
    curl->cleanup(easy);
    easy = nullptr;
    return "libcurl refused option " + std::to_string(refusedOption) + ": "
           + curl->strerror(refused);
}

HttpResult Transfer::outcome(const CurlHttpClient::Options &options, CURLcode code)
{
    const auto elapsed = Clock::now() - started;
    char *effective = nullptr;
    curl->getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    curl->getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string where = url;
    if (effective && url != effective)
        where += " (redirected to " + quoteNetworkText(effective) + ')';
    const auto failed = [&](const std::string &detail) {
        return HttpResult{std::nullopt, Failure{where + ": " + detail}};
    };
    const auto silent = [&] { return HttpResult{HttpResponse{status, std::nullopt, {}}, {}}; };

    // libcurl's "Operation timed out" also ends a stalled connection or
    // transfer, and counts the current address only.
    if (code == CURLE_OPERATION_TIMEDOUT && elapsed >= options.deadline)
        return failed("no complete response within " + durationText(options.deadline));
    if (!malformed.empty())
        return failed(malformed);
    if (finalNot200)
        return silent();
    if (overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        // libcurl refuses a Content-Length over the limit whatever the status.
        if (status != 200 && !isRedirect(status))
            return silent();
        return failed(std::string(status == 200 ? "the body" : "the body of a redirect")
                      + " is larger than " + byteCountText(limit));
    }
    if (outOfMemory)
        return failed("out of memory for the body after " + byteCountText(body.size()));
    // libcurl gives this code, and no text, to a header line over its limit
    // too: the two cannot be told apart.
    if (code == CURLE_OUT_OF_MEMORY && body.empty())
        return failed("out of memory while reading the response header, or a header line "
                      "longer than libcurl's 100 KiB");
    if (code != CURLE_OK) {
        std::string detail = errorText[0] ? errorText : curl->strerror(code);
        long connectError = 0;
        curl->getinfo(easy, CURLINFO_OS_ERRNO, &connectError);
        const long cause = isSystemCause(socketError) ? socketError : connectError;
        if (code == CURLE_COULDNT_CONNECT && isSystemCause(cause))
            detail += ": " + std::generic_category().message(int(cause));
        return failed(detail);
    }
    // libcurl ends a response cut inside its header as one that ended well.
    if (headerOpen)
        return failed("the response ended inside its header");
    if (status != 200)
        return silent(); // a response with no body, such as a redirect without a Location

    // The final response's own Content-Type, the last of several as browsers
    // read it: CURLINFO_CONTENT_TYPE would keep a redirect's or a 1xx's.
    std::vector<std::string> types = fieldValues(*curl, easy, "Content-Type");
    std::optional<std::string> type;
    if (!types.empty())
        type = std::move(types.back());
    HttpResponse response{status, std::move(type), std::move(body)};
    return HttpResult{std::move(response), {}};
}

} // namespace qelmorin

#pragma once

// One GET on a libcurl easy handle: the options it is made with and the
// outcome read from it once it has ended. The network thread of
// curlclient.cpp runs it on its multi handle.

#include "board/net/curlclient.h"
#include "board/net/curlload.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qelmorin {

using Clock = std::chrono::steady_clock;

// One GET, from get() until its `done` has been handed its outcome.
struct Transfer
{
    std::string url;
    HttpClient::Reply done;
    const Curl *curl = nullptr;
    std::size_t limit = 0;
    Clock::time_point started;
    CURL *easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    long status = 0;          // of the response whose header ended last
    bool headerOpen = false;  // a response's status line came, and its header has not ended
    bool finalNot200 = false; // ended at the header of a final response other than 200
    bool overflowed = false;  // a body over `limit`
    bool outOfMemory = false; // no room for the body
    int socketError = 0;      // errno of the last socket() that failed
    std::string malformed;    // why a header that ended was refused, if it was
    std::string body;

    // Makes the easy handle and sets its options. Empty where it could;
    // otherwise why not, with the handle, if one was made, cleaned up.
    std::string setUp(const Curl &curl, const CurlHttpClient::Options &options);

    // What the GET came to, once libcurl has ended it with `code`; the body
    // is moved into the response.
    HttpResult outcome(const CurlHttpClient::Options &options, CURLcode code);
};

} // namespace qelmorin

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

// A text from the network goes on one line of the diagnostic output.
std::string oneLine(std::string text);

// One GET, from get() until its `done` has been handed its outcome.
struct Transfer
{
    std::string url;
    HttpClient::Reply done;
    std::size_t limit = 0;
    Clock::time_point started;
    CURL *easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string body;
    bool overflowed = false;
    bool outOfMemory = false; // no room for the body
    int socketError = 0;

    // Makes the easy handle and sets its options. Empty where it could;
    // otherwise why not, with the handle, if one was made, cleaned up.
    std::string setUp(const Curl &curl, const CurlHttpClient::Options &options);

    // What the GET came to, once libcurl has ended it with `code`; the body
    // is moved into the response.
    HttpResult outcome(const Curl &curl, const CurlHttpClient::Options &options, CURLcode code);
};

} // namespace qelmorin

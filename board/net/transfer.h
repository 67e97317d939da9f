#pragma once

#include "board/net/curlclient.h"
#include "board/net/curlload.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qelmorin {

using Clock = std::chrono::steady_clock;

// One GET on a libcurl easy handle, from get() until its `done` has its
// outcome; the network thread (curlclient.cpp) runs it.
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

    // Makes the easy handle; where it cannot, says why, with any handle made
    // cleaned up.
    std::string setUp(const Curl &curl, const CurlHttpClient::Options &options);

    // Once libcurl has ended the GET with `code`; moves the body into the
    // response.
    HttpResult outcome(const CurlHttpClient::Options &options, CURLcode code);
};

} // namespace qelmorin

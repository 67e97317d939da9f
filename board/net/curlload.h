#pragma once

#include <curl/curl.h>

#include <string>

namespace qelmorin {

// libcurl's functions, found at run time with dlopen: docs/fetch.md says why.
struct Curl
{
    decltype(&curl_easy_init) init = nullptr;
    decltype(&curl_easy_setopt) setopt = nullptr;
    decltype(&curl_easy_getinfo) getinfo = nullptr;
    decltype(&curl_easy_header) header = nullptr;
    decltype(&curl_easy_strerror) strerror = nullptr;
    decltype(&curl_easy_cleanup) cleanup = nullptr;
    decltype(&curl_multi_init) multiInit = nullptr;
    decltype(&curl_multi_add_handle) add = nullptr;
    decltype(&curl_multi_remove_handle) remove = nullptr;
    decltype(&curl_multi_perform) perform = nullptr;
    decltype(&curl_multi_poll) poll = nullptr;
    decltype(&curl_multi_wakeup) wakeup = nullptr;
    decltype(&curl_multi_info_read) infoRead = nullptr;
    decltype(&curl_multi_cleanup) multiCleanup = nullptr;

    std::string error; // why libcurl cannot be used, if it cannot
};

// Loads `library` (never unloaded) and sets libcurl up.
Curl loadCurl(const std::string &library);

} // namespace qelmorin

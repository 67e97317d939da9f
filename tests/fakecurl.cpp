// A stand-in libcurl that refuses CURLOPT_PROTOCOLS_STR, as a libcurl older
// than 7.85 does. A transfer run anyway "succeeds" with no status, so that a
// client that ignores the refusal is caught.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

extern "C" {

CURLcode curl_global_init(long)
{
    return CURLE_OK;
}

CURL *curl_easy_init()
{
    static int handle;
    return &handle;
}

CURLcode curl_easy_setopt(CURL *, CURLoption option, ...)
{
    return option == CURLOPT_PROTOCOLS_STR ? CURLE_UNKNOWN_OPTION : CURLE_OK;
}

CURLcode curl_easy_perform(CURL *)
{
    return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL *, CURLINFO, ...)
{
    return CURLE_OK;
}

const char *curl_easy_strerror(CURLcode)
{
    return "An unknown option was passed in to libcurl";
}

void curl_easy_cleanup(CURL *) {}

} // extern "C"

// A stand-in libcurl that refuses CURLOPT_QUICK_EXIT, as a libcurl older
// than 7.87 does. A transfer run anyway "succeeds" with no status, so that a
// client that ignores the refusal is caught.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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
    return option == CURLOPT_QUICK_EXIT ? CURLE_UNKNOWN_OPTION : CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL *, CURLINFO, ...)
{
    return CURLE_OK;
}

CURLHcode curl_easy_header(CURL *, const char *, size_t, unsigned int, int, curl_header **)
{
    return CURLHE_NOHEADERS;
}

const char *curl_easy_strerror(CURLcode)
{
    return "An unknown option was passed in to libcurl";
}

void curl_easy_cleanup(CURL *) {}

namespace {
// Never destroyed: the client's network thread may wait on them at exit.
std::mutex &mutex = *new std::mutex;
std::condition_variable &woken = *new std::condition_variable;
bool wakeWanted = false;
CURL *added = nullptr;
CURLMsg message;
} // namespace

CURLM *curl_multi_init()
{
    static int handle;
    return &handle;
}

CURLMcode curl_multi_add_handle(CURLM *, CURL *easy)
{
    added = easy;
    return CURLM_OK;
}

CURLMcode curl_multi_remove_handle(CURLM *, CURL *)
{
    return CURLM_OK;
}

CURLMcode curl_multi_perform(CURLM *, int *running)
{
    *running = 0;
    return CURLM_OK;
}

// Every transfer added ends at once, as if it had succeeded.
CURLMsg *curl_multi_info_read(CURLM *, int *queued)
{
    *queued = 0;
    if (!added)
        return nullptr;
    message.msg = CURLMSG_DONE;
    message.easy_handle = added;
    message.data.result = CURLE_OK;
    added = nullptr;
    return &message;
}

CURLMcode curl_multi_poll(CURLM *, curl_waitfd[], unsigned, int timeoutMs, int *)
{
    std::unique_lock lock(mutex);
    woken.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return wakeWanted; });
    wakeWanted = false;
    return CURLM_OK;
}

CURLMcode curl_multi_wakeup(CURLM *)
{
    std::lock_guard lock(mutex);
    wakeWanted = true;
    woken.notify_all();
    return CURLM_OK;
}

CURLMcode curl_multi_cleanup(CURLM *)
{
    return CURLM_OK;
}

} // extern "C"

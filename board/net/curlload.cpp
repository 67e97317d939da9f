/*
 * Opens libcurl at run time and fills a table of its functions, each typed from curl's own
 * headers. The outcome travels in `error`: empty means that every pointer is set and the global
 * set-up succeeded; otherwise pointers may be null.
 */
#include "board/net/curlload.h"

#include <dlfcn.h>

#include <type_traits>

namespace qelmorin {

Curl loadCurl(const std::string &library)
{
    Curl curl;
    // RTLD_NOW makes a function the library cannot bind fail here, with a dlerror() text, instead
    // of at its first call.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        curl.error = std::string("cannot load libcurl: ") + dlerror();
        return curl;
    }
    const auto resolve = [&](auto &function, const char *symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
            dlsym(handle, symbol));
        // The first missing symbol is the one reported; later lookups still run.
        if (!function && curl.error.empty())
            curl.error = std::string("cannot load libcurl: no ") + symbol + " in " + library;
    };
    // Called only while `error` is empty, so never when its own lookup gave null.
    decltype(&curl_global_init) globalInit = nullptr;
    resolve(globalInit, "curl_global_init");
    resolve(curl.init, "curl_easy_init");
    resolve(curl.setopt, "curl_easy_setopt");
    resolve(curl.getinfo, "curl_easy_getinfo");
    resolve(curl.header, "curl_easy_header");
    resolve(curl.strerror, "curl_easy_strerror");
    resolve(curl.cleanup, "curl_easy_cleanup");
    resolve(curl.multiInit, "curl_multi_init");
    resolve(curl.add, "curl_multi_add_handle");
    resolve(curl.remove, "curl_multi_remove_handle");
    resolve(curl.perform, "curl_multi_perform");
    resolve(curl.poll, "curl_multi_poll");
    resolve(curl.wakeup, "curl_multi_wakeup");
    resolve(curl.infoRead, "curl_multi_info_read");
    resolve(curl.multiCleanup, "curl_multi_cleanup");
    // Counted by libcurl, and safe on any thread from 7.84 on: every client
    // sets it up, and none cleans it up while another may run.
    if (curl.error.empty() && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        curl.error = "cannot set up libcurl";
    return curl;
}

} // namespace qelmorin

#pragma once
// libcurl, loaded when the first backend client is built instead of at
// start-up: a proxy that reports nowhere never maps libcurl and the TLS,
// LDAP, SSH and Kerberos libraries it brings with it (several MiB resident).
// Only the backend client (http_agent.cpp) calls it.
#include <curl/curl.h>

namespace quib {

// The shared object loaded (Debian's libcurl4).
inline constexpr const char* kLibcurlName = "libcurl.so.4";

// The libcurl functions the backend client uses.
struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* curl);
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    void (*easy_cleanup)(CURL* curl);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
};

// libcurl's functions: loaded, and curl_global_init run, by the first call
// (thread-safe); the library stays loaded for the process. nullptr when it
// cannot be loaded or lacks one of them.
const CurlApi* curl_api();

}  // namespace quib

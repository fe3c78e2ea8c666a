/*
 * Resolves libcurl's functions at run time with dlopen and dlsym into one static CurlApi, then
 * runs curl_global_init. curl_api caches the outcome in a function-local static, so the load is
 * tried once per process.
 */
#include "curl_api.h"

#include <dlfcn.h>

namespace quib {
namespace {

// Stores the symbol's address cast to the pointer type and reports whether it was found.
template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    return fn != nullptr;
}

const CurlApi* load_curl() {
    void* library = ::dlopen(kLibcurlName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Static so the returned pointer stays valid for the whole process; the static in curl_api
    // ensures it is filled only once.
    static CurlApi api;
    bool complete = resolve(library, "curl_global_init", api.global_init) &&
                    resolve(library, "curl_easy_init", api.easy_init) &&
                    resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                    resolve(library, "curl_easy_perform", api.easy_perform) &&
                    resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                    resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                    resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                    resolve(library, "curl_slist_append", api.slist_append) &&
                    resolve(library, "curl_slist_free_all", api.slist_free_all);
    // A missing symbol or a failed global init makes the whole API unavailable rather than partly
    // usable.
    if (!complete) return nullptr;
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &api;
}

}  // namespace

const CurlApi* curl_api() {
    static const CurlApi* api = load_curl();
    return api;
}

}  // namespace quib

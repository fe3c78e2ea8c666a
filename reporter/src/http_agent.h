#pragma once
// The HTTP agent behind the backend client: one libcurl easy handle, so that
// one connection is reused between requests, with the client's time limits
// and one of three TLS set-ups chosen when it is built.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "curl_api.h"
#include "quib/api_client.h"

namespace quib {

struct CurlFree {
    void operator()(CURL* curl) const { curl_api()->easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_api()->slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

// How the agent checks the server's certificate.
enum class TlsMode { BuiltinRoots, BuiltinAndBundle, NoVerification };

struct HttpAgent {
    CurlPtr curl;
    TlsMode tls = TlsMode::BuiltinRoots;
    // PEM roots handed to libcurl (unused without verification); must live
    // as long as the handle.
    std::string roots_pem;
    std::shared_ptr<AbortSignal> abort;
    // Per-request state filled by the callbacks.
    std::string body;
    bool keep_body = true;
    bool body_too_large = false;
    char error[CURL_ERROR_SIZE] = {};
};

struct HttpReply {
    long status = 0;
    std::string body;
};

struct HttpRequest {
    const std::string& url;
    // Complete header lines, "Name: value"; "Name:" removes a libcurl default.
    std::vector<std::string> headers;
    const std::string& body;
    // Whole-request limit, when the call has one.
    std::optional<std::chrono::milliseconds> limit;
    bool keep_body = true;
};

// Builds the agent with its time limits and TLS set-up. A CA bundle that
// cannot be used writes the fallback warning and keeps the built-in roots.
HttpAgentPtr make_http_agent(const Descriptor& descriptor, const ClientTiming& timing,
                             std::shared_ptr<AbortSignal> abort);

// One POST. The reply with any final status, or the transport error text.
Result<HttpReply> http_post(HttpAgent& agent, const HttpRequest& request);

// The PEM text of every certificate in the bundle at `path`, or the error:
// "open CA {}: {}", "add CA {}: {}", "parse CA {}: {}" or
// "no certificates found in CA bundle {}".
Result<std::string> read_ca_bundle(const std::string& path);

}  // namespace quib

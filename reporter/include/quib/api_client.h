#pragma once
// The backend client: the reporter's only way to the backend and to the
// aggregator. One HTTP agent (one reused connection), the credentials, the
// bearer token with its expiry, logins and renewal hidden from the callers,
// retries of transient failures. Every failure becomes a one-line error text
// for the caller to log; no text built here ever holds the secret key, the
// Basic credentials or a bearer token.
//
// Not synchronised: one thread uses a client at a time (the reporter holds
// it under a mutex). Only the abort signal is shared with other threads.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quib/descriptor.h"
#include "quib/result.h"

namespace quib {

using std::chrono::milliseconds;

// Waits and time limits of the client. The defaults are the production
// values; tests shorten them.
struct ClientTiming {
    milliseconds connect_timeout{10'000};
    // A request that moves no byte for this long fails (read and write limit).
    std::chrono::seconds io_timeout{30};
    // Waits after failed login attempts 0..3 (there are 5 attempts).
    std::array<milliseconds, 4> login_waits{milliseconds{200}, milliseconds{400}, milliseconds{800},
                                            milliseconds{1600}};
    // Authenticated calls wait min(retry_base * 2^min(k, 20), retry_cap) after failed attempt k.
    milliseconds retry_base{200};
    milliseconds retry_cap{120'000};
    // Waits are slept in steps of at most this, checking the abort flag.
    milliseconds sleep_step{250};
    // Whole-request limit of the aggregator POST.
    milliseconds aggregator_limit{5'000};
};

inline constexpr int kLoginAttempts = 5;
inline constexpr uint32_t kMaxRetryExponent = 20;
// Tokens with at most this many seconds left are renewed before use.
inline constexpr int64_t kTokenRenewBeforeSec = 43'200;
// Proactive renewal: at least this close to expiry, or this old without one.
inline constexpr int64_t kMinRefreshMarginSec = 300;
inline constexpr int64_t kRefreshUnknownExpiryAfterSec = 900;
// Error texts show at most this many bytes of a response body.
inline constexpr size_t kErrorBodyBytes = 300;
inline constexpr size_t kNotJsonBodyBytes = 200;
// Response bodies are kept up to this size; a longer answer fails the request.
inline constexpr size_t kMaxResponseBody = 8 * 1024 * 1024;
// A CA bundle file larger than this is refused.
inline constexpr size_t kMaxCaBundleBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kDefaultApiVersion = "2.1";

// Shared between the reporter's handle and its client.
struct AbortSignal {
    // Set: waits end within one sleep step, retry loops end after their
    // current attempt. It is the reporter's stop flag.
    std::atomic<bool> abort{false};
    // Monotonic milliseconds (0 = none) at which requests in flight are cut
    // and after which no request starts; bounds the final flush at shutdown.
    std::atomic<uint64_t> deadline_ms{0};
};

struct HttpAgent;
struct HttpAgentFree {
    void operator()(HttpAgent* agent) const;
};
using HttpAgentPtr = std::unique_ptr<HttpAgent, HttpAgentFree>;

struct ApiClient {
    std::string base_url;
    std::string access_key;
    std::string secret_key;
    std::string worker_id;
    std::string api_version{kDefaultApiVersion};
    std::optional<std::string> token;
    HttpAgentPtr agent;
    std::shared_ptr<AbortSignal> abort;
    // Unix seconds; 0 = no known expiry.
    int64_t token_expiry = 0;
    int64_t token_lifetime = 0;
    int64_t token_obtained_at = 0;
    ClientTiming timing;
};

// Builds the client and its agent. Never fails: an unusable CA bundle writes
// "WARNING: QUIB reporter custom TLS config failed (...)" to standard error
// and the built-in roots are used.
ApiClient make_api_client(const Descriptor& descriptor, std::shared_ptr<AbortSignal> abort,
                          ClientTiming timing = {});

// Logs in ("{base}/auth.login"); replaces the token, its expiry and lifetime,
// and the api_version when the new token claims one. On failure the
// previous token state stays.
Status login(ApiClient& client);

// The token to use now, logging in first when none is held or it expires
// within 12 hours.
Result<std::string> current_token(ApiClient& client);

// Renews the token when it is due; a failure is written to standard error as
// "WARNING: QUIB proactive token refresh failed: {}".
void refresh_if_due(ApiClient& client);

// POSTs `body` with the bearer token; retries transport errors and
// 429/431/502/503/504 with growing waits until success, a final status or the
// abort flag; one re-login on 401. The parsed answer (null for an empty body)
// or the error text.
Result<nlohmann::json> post_json(ApiClient& client, const std::string& url, std::string_view content_type,
                                 const std::string& body);

// "{base}/v{api_version}/events.add_batch" with one compact JSON object per
// element, each followed by "\n". An empty list sends nothing and yields null.
Result<nlohmann::json> send_events(ApiClient& client, const std::vector<std::string>& compact_objects);

// "{base}/v{api_version}/routers.report_llm_usage" with {"usage":[records]}.
// An empty list sends nothing and yields null.
Result<nlohmann::json> report_usage(ApiClient& client, const std::vector<std::string>& compact_records);

// One POST of the lines joined by "\n" to `url`, without authorisation or
// retries, limited to 5 seconds; the answer body is not kept.
Status post_aggregator(ApiClient& client, const std::string& url, const std::vector<std::string>& lines);

// Sleeps `duration` in steps of at most `step`, returning early once the
// abort flag is set.
void interruptible_sleep(const AbortSignal& abort, milliseconds duration, milliseconds step);

// The wait after failed attempt `k` of an authenticated call.
milliseconds retry_wait(const ClientTiming& timing, uint32_t k);

// The "exp" claim of a JWT when it is an integer in the signed 64-bit range.
std::optional<int64_t> jwt_expiry(std::string_view token);
// The "api_version" claim of a JWT when it is a string.
std::optional<std::string> jwt_api_version(std::string_view token);

// `body` as text for an error message: invalid UTF-8 replaced, then, when
// longer than `limit` bytes, cut at the last character boundary at or below
// `limit` with "…" appended.
std::string cut_body(std::string_view body, size_t limit);

// "api_server" without its trailing "/" characters.
std::string base_url_of(std::string_view api_server);

// Compact JSON text (json or ordered_json); invalid UTF-8 in strings is
// replaced, never thrown on.
template <typename Json>
std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quib

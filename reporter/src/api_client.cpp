/*
 * Talks to the reporting backend through the HTTP agent. It keeps a bearer token on the ApiClient,
 * obtains or renews it through login, and sends event batches and usage records through post_json.
 * post_json first asks current_token for a token that is not about to expire, then runs
 * attempt_loop, which retries transport failures and retryable statuses with capped exponential
 * waits. A 401 triggers one login and one more loop. Token expiry and API version come from the
 * JWT payload, decoded with simdjson, and replies are copied into nlohmann::json; every wait goes
 * through interruptible_sleep so a raised abort flag cuts it short.
 */
#include "quib/api_client.h"

#include <algorithm>
#include <thread>

#include <simdjson.h>

#include "http_agent.h"
#include "quib/base64.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"
#include "quib/metrics.h"

namespace quib {
namespace {

namespace dom = simdjson::dom;

constexpr std::string_view kAgentHeader = "X-Tovarin-Agent: tovarin-quib";
constexpr std::string_view kDefaultWorker = "tovarin-quib";

// Whole seconds, truncated from now_ms, so they can be compared directly with JWT `exp` claims,
// which count seconds.
int64_t now_sec() { return static_cast<int64_t>(now_ms() / 1000); }

// The statuses treated as transient by attempt_loop and login are 429, 431, 502, 503 and 504. Any
// other status of 400 or above fails at once; in attempt_loop a 401 is handled before this is
// consulted.
bool is_retryable_status(long status) {
    return status == 429 || status == 431 || status == 502 || status == 503 || status == 504;
}

// Turns a parsed simdjson value into an owned JSON value.
nlohmann::json to_owned_json(dom::element value) {
    switch (value.type()) {
        case dom::element_type::ARRAY: {
            nlohmann::json out = nlohmann::json::array();
            for (dom::element item : dom::array(value)) out.push_back(to_owned_json(item));
            return out;
        }
        case dom::element_type::OBJECT: {
            nlohmann::json out = nlohmann::json::object();
            for (dom::key_value_pair field : dom::object(value)) out[std::string(field.key)] = to_owned_json(field.value);
            return out;
        }
        case dom::element_type::INT64: return int64_t(value);
        case dom::element_type::UINT64: return uint64_t(value);
        case dom::element_type::DOUBLE: return double(value);
        case dom::element_type::STRING: return std::string(std::string_view(value));
        case dom::element_type::BOOL: return bool(value);
        case dom::element_type::NULL_VALUE: return nullptr;
    }
    return nullptr;
}

// The decoded JSON payload (second segment) of a JWT, parsed into `parser`.
simdjson::simdjson_result<dom::element> jwt_payload(std::string_view token, dom::parser& parser,
                                                    simdjson::padded_string& storage) {
    // Only the text between the first and second dots is decoded: for "h.p.s" the segment is "p".
    // With no second dot the rest of the token is used, and a token with no dot at all fails.
    size_t first = token.find('.');
    if (first == std::string_view::npos) return simdjson::INCORRECT_TYPE;
    std::string_view rest = token.substr(first + 1);
    std::string_view segment = rest.substr(0, rest.find('.'));
    // Padded segments are rejected, so only the unpadded base64url form is accepted.
    if (segment.find('=') != std::string_view::npos) return simdjson::INCORRECT_TYPE;
    auto decoded = base64url_decode(segment);
    if (!decoded) return simdjson::INCORRECT_TYPE;
    // The decoded bytes are copied into caller-owned padded storage because simdjson needs the
    // padding and the returned element points into it, so storage must outlive any use of the
    // result.
    storage = simdjson::padded_string(*decoded);
    return parser.parse(storage);
}

// For base `B`, version `2` and endpoint `events.add_batch` the result is `B/v2/events.add_batch`.
std::string versioned_url(const ApiClient& client, std::string_view endpoint) {
    return client.base_url + "/v" + client.api_version + "/" + std::string(endpoint);
}

// Unauthorised tells post_json to log in again and repeat; Done means LoopResult::value holds the
// final answer or error.
enum class AttemptOutcome { Done, Unauthorised };

struct LoopResult {
    AttemptOutcome outcome = AttemptOutcome::Done;
    Result<nlohmann::json> value = nullptr;
};

// The UTF-8 check runs first, so an empty body passes it and then reads as JSON null, a success. A
// parse error quotes at most kNotJsonBodyBytes of the body through cut_body.
Result<nlohmann::json> parse_answer(const std::string& body) {
    if (!is_valid_utf8(body)) return fail("response read failed: response body is not valid UTF-8");
    if (body.empty()) return nullptr;
    dom::parser parser;
    dom::element root;
    if (auto error = parser.parse(body).get(root); error != simdjson::SUCCESS) {
        return fail("response not json (" + std::string(simdjson::error_message(error)) +
                    "): " + cut_body(body, kNotJsonBodyBytes));
    }
    return to_owned_json(root);
}

// The attempt loop of an authenticated call with one token.
LoopResult attempt_loop(ApiClient& client, const std::string& url, std::string_view content_type,
                        const std::string& body, const std::string& token) {
    // Built once per loop, so every retry sends the same token and headers. An empty worker_id
    // falls back to the default worker name.
    std::vector<std::string> headers = {
        "Authorization: Bearer " + token,
        "Content-Type: " + std::string(content_type),
        "X-Tovarin-Worker: " + (client.worker_id.empty() ? std::string(kDefaultWorker) : client.worker_id),
        std::string(kAgentHeader),
        "Expect:",
    };
    // There is no attempt cap. The loop ends on a status below 400 (3xx included), on a 401, on a
    // non-retryable status, or on a failed attempt seen after the abort flag is set. Transport
    // errors and retryable statuses wait retry_wait(timing, k) and try again.
    for (uint32_t k = 0;; ++k) {
        auto reply = http_post(*client.agent, HttpRequest{url, headers, body, std::nullopt, true});
        std::string error;
        if (!reply) {
            error = "request to " + url + " failed: " + reply.error().text;
        } else if (reply->status < 400) {
            return {AttemptOutcome::Done, parse_answer(reply->body)};
        } else if (reply->status == 401) {
            return {AttemptOutcome::Unauthorised, nullptr};
        } else {
            error = "HTTP " + std::to_string(reply->status) + " from " + url + ": " +
                    cut_body(reply->body, kErrorBodyBytes);
            if (!is_retryable_status(reply->status)) return {AttemptOutcome::Done, fail(error)};
        }
        // Checked after a failed attempt and before sleeping, so an abort returns the latest error
        // instead of waiting. A sleep cut short by an abort still leads to one more attempt before
        // this check can stop the loop.
        if (client.abort->abort.load()) return {AttemptOutcome::Done, fail(error)};
        interruptible_sleep(*client.abort, retry_wait(client.timing, k), client.timing.sleep_step);
    }
}

// With newline_after_each, {"a","b"} becomes "a\nb\n" (JSON lines with a final newline); without
// it, it becomes "a\nb". An empty list gives an empty string either way.
std::string join_lines(const std::vector<std::string>& items, bool newline_after_each) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && !newline_after_each) out.push_back('\n');
        out.append(items[i]);
        if (newline_after_each) out.push_back('\n');
    }
    return out;
}

}  // namespace

// Strips every trailing slash so callers can append "/..." without doubling it; "x//" becomes "x".
std::string base_url_of(std::string_view api_server) {
    while (!api_server.empty() && api_server.back() == '/') api_server.remove_suffix(1);
    return std::string(api_server);
}

// The agent shares the client's abort signal. Token expiry prefers the supplied token's `exp`
// claim, then descriptor.token_expiry_sec, and otherwise is 0, meaning unknown. token_lifetime is
// the number of seconds remaining at construction, or 0 if the expiry is unknown or already past;
// refresh_if_due halves it to decide when to renew.
ApiClient make_api_client(const Descriptor& descriptor, std::shared_ptr<AbortSignal> abort, ClientTiming timing) {
    ApiClient client;
    client.agent = make_http_agent(descriptor, timing, abort);
    client.base_url = base_url_of(descriptor.api_server);
    client.access_key = descriptor.access_key;
    client.secret_key = descriptor.secret_key;
    client.worker_id = descriptor.worker_id;
    client.token = descriptor.auth_token;
    client.abort = std::move(abort);
    client.timing = timing;
    int64_t now = now_sec();
    std::optional<int64_t> expiry;
    if (descriptor.auth_token) expiry = jwt_expiry(*descriptor.auth_token);
    if (!expiry) expiry = descriptor.token_expiry_sec;
    client.token_expiry = expiry.value_or(0);
    client.token_lifetime = client.token_expiry != 0 && client.token_expiry > now ? client.token_expiry - now : 0;
    client.token_obtained_at = now;
    return client;
}

// Only an integer `exp` within the signed 64-bit range counts. A string, floating-point or missing
// claim, or an undecodable token, gives nullopt.
std::optional<int64_t> jwt_expiry(std::string_view token) {
    dom::parser parser;
    simdjson::padded_string storage;
    dom::element payload;
    if (jwt_payload(token, parser, storage).get(payload) != simdjson::SUCCESS) return std::nullopt;
    dom::element exp;
    if (payload.at_key("exp").get(exp) != simdjson::SUCCESS) return std::nullopt;
    if (exp.type() != dom::element_type::INT64) return std::nullopt;
    return int64_t(exp);
}

// nullopt unless the payload has a string `api_version` claim.
std::optional<std::string> jwt_api_version(std::string_view token) {
    dom::parser parser;
    simdjson::padded_string storage;
    dom::element payload;
    if (jwt_payload(token, parser, storage).get(payload) != simdjson::SUCCESS) return std::nullopt;
    std::string_view version;
    if (payload.at_key("api_version").get_string().get(version) != simdjson::SUCCESS) return std::nullopt;
    return std::string(version);
}

// The body is first made valid UTF-8 by utf8_lossy, then cut to at most limit bytes plus the
// ellipsis. For "abcdéf" with limit 5, byte 5 is the continuation byte of é, so the cut moves back
// to 4 and the result is "abcd…".
std::string cut_body(std::string_view body, size_t limit) {
    std::string text = utf8_lossy(body);
    if (text.size() <= limit) return text;
    size_t cut = limit;
    // Back up over continuation bytes to the start of the character that crosses the cut.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text.append("…");
    return text;
}

// The wait doubles with each attempt starting from retry_base, with the exponent held at
// kMaxRetryExponent to bound the shift, and is then capped at retry_cap. With a 500 ms base, k = 3
// gives 4000 ms unless retry_cap is lower.
milliseconds retry_wait(const ClientTiming& timing, uint32_t k) {
    uint32_t exponent = std::min(k, kMaxRetryExponent);
    int64_t wait = timing.retry_base.count() * (int64_t{1} << exponent);
    return std::min(milliseconds{wait}, timing.retry_cap);
}

// Sleeps in slices of at most step and checks the abort flag between them, so an abort is noticed
// within about one step. It returns at once if the flag is already set.
void interruptible_sleep(const AbortSignal& abort, milliseconds duration, milliseconds step) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (!abort.abort.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
    }
}

// Key-pair credentials take precedence over a stored token. The request goes to the unversioned
// auth.login URL with an empty body, with up to kLoginAttempts tries and login_waits[attempt]
// between them, so login_waits needs at least kLoginAttempts - 1 entries. Client fields change
// only on success, so a failed login leaves the old token in place.
Status login(ApiClient& client) {
    std::string authorization;
    if (!client.access_key.empty() && !client.secret_key.empty()) {
        authorization = "Authorization: Basic " + base64_encode(client.access_key + ":" + client.secret_key);
    } else if (client.token) {
        authorization = "Authorization: Bearer " + *client.token;
    } else {
        return fail("cannot refresh token: no access_key/secret_key and no token");
    }
    const std::string url = client.base_url + "/auth.login";
    const std::string empty;
    // "Content-Type:" and "Expect:" keep libcurl from adding its own.
    std::vector<std::string> headers = {authorization, "Content-Type:", "Expect:"};

    // Seeded with an error so the checks after the loop stay well defined even if the loop body
    // never runs.
    Result<HttpReply> reply = fail("no attempt");
    for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
        reply = http_post(*client.agent, HttpRequest{url, headers, empty, std::nullopt, true});
        if (reply && reply->status < 400) break;
        bool retryable = !reply || is_retryable_status(reply->status);
        // No wait follows the final attempt, a non-retryable status such as 401, or an abort.
        if (!retryable || attempt + 1 == kLoginAttempts || client.abort->abort.load()) break;
        interruptible_sleep(*client.abort, client.timing.login_waits[static_cast<size_t>(attempt)],
                            client.timing.sleep_step);
    }
    if (!reply) return fail("auth.login failed: " + reply.error().text);
    if (reply->status >= 400) {
        return fail("auth.login failed: HTTP " + std::to_string(reply->status) + ": " +
                    cut_body(reply->body, kErrorBodyBytes));
    }
    if (!is_valid_utf8(reply->body)) return fail("auth.login read failed: response body is not valid UTF-8");
    dom::parser parser;
    dom::element root;
    if (auto error = parser.parse(reply->body).get(root); error != simdjson::SUCCESS) {
        return fail("auth.login bad json: " + std::string(simdjson::error_message(error)));
    }
    std::string_view new_token;
    if (root.at_key("data").at_key("token").get_string().get(new_token) != simdjson::SUCCESS) {
        return fail("auth.login: no data.token in response");
    }

    int64_t now = now_sec();
    client.token_expiry = jwt_expiry(new_token).value_or(0);
    client.token_obtained_at = now;
    // The lifetime is measured from the moment of login; an expiry less than one second ahead
    // gives a lifetime of 0.
    client.token_lifetime =
        client.token_expiry != 0 && client.token_expiry - now >= 1 ? client.token_expiry - now : 0;
    // An existing api_version is kept when the new token carries no such claim.
    if (auto version = jwt_api_version(new_token)) client.api_version = std::move(*version);
    client.token = std::string(new_token);
    return {};
}

Result<std::string> current_token(ApiClient& client) {
    // Renews when there is no token or the known expiry is within kTokenRenewBeforeSec. An expiry
    // of 0 (unknown) never triggers renewal here, only in refresh_if_due.
    bool renew = !client.token || (client.token_expiry != 0 && client.token_expiry - now_sec() <= kTokenRenewBeforeSec);
    if (renew) {
        if (auto done = login(client); !done) return fail(done.error());
    }
    return *client.token;
}

// With a known expiry, a refresh is due once the remaining time falls to the larger of half the
// lifetime and kMinRefreshMarginSec; for example, a lifetime of 3600 s with 1800 s left is due.
// With an unknown expiry it is due kRefreshUnknownExpiryAfterSec after the token was obtained. A
// failed refresh only logs a warning.
void refresh_if_due(ApiClient& client) {
    int64_t now = now_sec();
    bool due = false;
    if (!client.token) {
        due = true;
    } else if (client.token_expiry != 0) {
        due = client.token_expiry - now <= std::max<int64_t>(client.token_lifetime / 2, kMinRefreshMarginSec);
    } else {
        due = now - client.token_obtained_at >= kRefreshUnknownExpiryAfterSec;
    }
    if (!due) return;
    if (auto done = login(client); !done) {
        write_stderr_line("WARNING: QUIB proactive token refresh failed: " + done.error().text);
    }
}

// Returns the parsed reply or the error of the final attempt. A 401 in the first loop triggers
// exactly one login and a second loop with the new token; a second 401 becomes an error naming the
// URL.
Result<nlohmann::json> post_json(ApiClient& client, const std::string& url, std::string_view content_type,
                                 const std::string& body) {
    auto token = current_token(client);
    if (!token) return fail(token.error());
    LoopResult first = attempt_loop(client, url, content_type, body, *token);
    if (first.outcome == AttemptOutcome::Done) return std::move(first.value);
    if (auto done = login(client); !done) return fail(done.error());
    // client.token is set here because login has just succeeded.
    LoopResult second = attempt_loop(client, url, content_type, body, *client.token);
    if (second.outcome == AttemptOutcome::Unauthorised) {
        return fail("HTTP 401 from " + url + " even after token refresh");
    }
    return std::move(second.value);
}

// An empty batch returns null with no request and no post counted. Otherwise the body has one
// compact JSON object per line, each ending in a newline.
Result<nlohmann::json> send_events(ApiClient& client, const std::vector<std::string>& compact_objects) {
    if (compact_objects.empty()) return nullptr;
    auto reply = post_json(client, versioned_url(client, "events.add_batch"), "application/json-lines",
                           join_lines(compact_objects, true));
    count_reporter_post(process_metrics(), ReporterEndpoint::Events, reply.has_value());
    return reply;
}

// Records are spliced in verbatim, so each must already be one compact JSON value; records r1 and
// r2 give {"usage":[r1,r2]}.
Result<nlohmann::json> report_usage(ApiClient& client, const std::vector<std::string>& compact_records) {
    if (compact_records.empty()) return nullptr;
    std::string body = "{\"usage\":[";
    for (size_t i = 0; i < compact_records.size(); ++i) {
        if (i > 0) body.push_back(',');
        body.append(compact_records[i]);
    }
    body.append("]}");
    auto reply = post_json(client, versioned_url(client, "routers.report_llm_usage"), "application/json", body);
    count_reporter_post(process_metrics(), ReporterEndpoint::Usage, reply.has_value());
    return reply;
}

// Sends with no Authorization header, no token handling and no retries. keep_body is false, so the
// reply body is discarded, and the time is bounded by aggregator_limit or an earlier abort
// deadline. Lines are joined without a trailing newline.
Status post_aggregator(ApiClient& client, const std::string& url, const std::vector<std::string>& lines) {
    std::string body = join_lines(lines, false);
    std::vector<std::string> headers = {"Content-Type: application/json-lines", "Expect:"};
    auto reply = http_post(*client.agent, HttpRequest{url, headers, body, client.timing.aggregator_limit, false});
    count_reporter_post(process_metrics(), ReporterEndpoint::Aggregator, reply && reply->status < 400);
    if (!reply) return fail("request to " + url + " failed: " + reply.error().text);
    if (reply->status >= 400) return fail("HTTP " + std::to_string(reply->status) + " from " + url);
    return {};
}

}  // namespace quib

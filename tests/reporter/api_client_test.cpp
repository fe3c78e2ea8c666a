/*
 * Drives the reporter's API client against a local fake backend. It covers key or held-token
 * login, bearer-authenticated event and usage posts, and retries with doubling capped waits. It
 * also checks abort handling, error texts, and expiry and version claims read from token payloads.
 * Each fixture client is built from a Descriptor pointing at the backend and shares the fixture's
 * abort signal. backend.plan queues replies for a path, with an optional reply once the list runs
 * out, and requests() keeps every recorded request in arrival order.
 */
#include "quib/api_client.h"

#include <gtest/gtest.h>

#include <future>

#include "quib/base64.h"
#include "quib/clock.h"
#include "support/fake_backend.h"

namespace quib {
namespace {

using test::FakeBackend;
using test::PlannedReply;
using test::RecordedRequest;

// No error text may contain this secret, whichever login path failed.
constexpr std::string_view kSecret = "sk-very-secret";

// Four login waits and 5 ms retry waits capped at 40 ms keep retrying tests fast; tests that
// measure the waits set their own values.
ClientTiming fast_timing() {
    ClientTiming t;
    t.login_waits = {milliseconds{5}, milliseconds{5}, milliseconds{5}, milliseconds{5}};
    t.retry_base = milliseconds{5};
    t.retry_cap = milliseconds{40};
    return t;
}

// Only the middle segment varies; the first and last are fixed strings, since the claim tests care
// only about the base64url payload.
std::string jwt(const nlohmann::json& payload) {
    return "eyJhbGciOiJub25lIn0." + base64url_encode(payload.dump()) + ".c2ln";
}

// Whole seconds since the epoch, matching the unit of exp claims and of the client's expiry
// fields.
int64_t now_seconds() { return static_cast<int64_t>(now_ms() / 1000); }

// Wraps the token in the data.token shape the client reads from a login answer.
std::string login_answer(const std::string& token) {
    return nlohmann::json{{"data", {{"token", token}}}}.dump();
}

class ApiClientTest : public ::testing::Test {
protected:
    // A backend that failed to start fails each test here at once, instead of showing up later as
    // connection errors.
    void SetUp() override { ASSERT_TRUE(backend.ok()) << "fake backend did not start"; }

    // Tests pass "/" and "//" here and still expect paths with a single leading slash, so trailing
    // slashes on api_server must not reach the request path.
    Descriptor descriptor(std::string api_suffix = "") const {
        Descriptor d;
        d.api_server = backend.url() + api_suffix;
        d.task_id = "task-1";
        return d;
    }

    ApiClient client(const Descriptor& d, ClientTiming timing = fast_timing()) {
        return make_api_client(d, abort, timing);
    }

    std::vector<RecordedRequest> paths_of(std::string_view path) const { return backend.requests_to(path); }

    FakeBackend backend;
    std::shared_ptr<AbortSignal> abort = std::make_shared<AbortSignal>();
};

// Keys beat the held token. Login sends Basic with access_key:secret_key and has no body, content
// type or agent header. Both later calls carry tok-1 from that login. Events go as
// newline-terminated JSON lines, while usage is wrapped as {"usage":[...]}; both use the v2.1 path
// prefix.
TEST_F(ApiClientTest, BasicLoginThenBearerCallsOnOneConnection) {
    Descriptor d = descriptor("//");
    d.access_key = "ak";
    d.secret_key = std::string(kSecret);
    d.auth_token = "held-token";  // keys win over a held token
    ApiClient c = client(d);
    ASSERT_TRUE(login(c));

    auto events = send_events(c, {R"({"a":1})", R"({"b":2})"});
    ASSERT_TRUE(events) << events.error();
    auto usage = report_usage(c, {R"({"r":1})", R"({"r":2})"});
    ASSERT_TRUE(usage) << usage.error();

    auto all = backend.requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/auth.login");
    EXPECT_EQ(all[0].headers["authorization"], "Basic " + base64_encode("ak:" + std::string(kSecret)));
    EXPECT_FALSE(all[0].headers.contains("content-type"));
    EXPECT_FALSE(all[0].headers.contains("x-tovarin-agent"));
    EXPECT_EQ(all[0].body, "");

    EXPECT_EQ(all[1].path, "/v2.1/events.add_batch");
    EXPECT_EQ(all[1].body, "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(all[2].path, "/v2.1/routers.report_llm_usage");
    EXPECT_EQ(all[2].body, R"({"usage":[{"r":1},{"r":2}]})");
    for (size_t i : {1, 2}) {
        SCOPED_TRACE(all[i].path);
        EXPECT_EQ(all[i].headers["authorization"], "Bearer tok-1");
        EXPECT_EQ(all[i].headers["x-tovarin-worker"], "tovarin-quib");
        EXPECT_EQ(all[i].headers["x-tovarin-agent"], "tovarin-quib");
        // An equal peer port across all three requests means they all travelled on one TCP
        // connection.
        EXPECT_EQ(all[i].peer_port, all[0].peer_port) << "the connection is reused";
    }
    EXPECT_EQ(all[1].headers["content-type"], "application/json-lines");
    EXPECT_EQ(all[2].headers["content-type"], "application/json");
}

// Only the first send logs in; the second reuses the held token. A set worker_id replaces the
// default worker header value.
TEST_F(ApiClientTest, FirstCallLogsInAndNamedWorkerIsSent) {
    Descriptor d = descriptor("/");
    d.access_key = "ak";
    d.secret_key = "sk";
    d.worker_id = "w-7";
    ApiClient c = client(d);
    ASSERT_TRUE(send_events(c, {"{}"}));
    ASSERT_TRUE(send_events(c, {"{}"}));
    auto all = backend.requests();
    ASSERT_EQ(all.size(), 3u) << "one login, then the held token";
    EXPECT_EQ(all[0].path, "/auth.login");
    EXPECT_EQ(all[2].headers["x-tovarin-worker"], "w-7");
}

// Empty lists short-circuit: nothing reaches the backend and send_events answers JSON null.
TEST_F(ApiClientTest, EmptyListsSendNothing) {
    ApiClient c = client(descriptor());
    auto events = send_events(c, {});
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->is_null());
    EXPECT_TRUE(report_usage(c, {}));
    EXPECT_TRUE(backend.requests().empty());
}

// With neither keys nor token, login fails before any request. A non-JWT held token has no expiry,
// so current_token returns it untouched. Login then authenticates with that token as Bearer and
// replaces it with tok-1.
TEST_F(ApiClientTest, LoginWithoutKeysUsesHeldTokenOrFails) {
    Descriptor d = descriptor();
    ApiClient without = client(d);
    EXPECT_EQ(login(without).error(), "cannot refresh token: no access_key/secret_key and no token");
    EXPECT_TRUE(backend.requests().empty());

    d.auth_token = "opaque";
    ApiClient with = client(d);
    auto token = current_token(with);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "opaque") << "a token that is not a JWT is used as it is";
    EXPECT_TRUE(backend.requests().empty());
    ASSERT_TRUE(login(with));
    auto logins = paths_of("/auth.login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].headers["authorization"], "Bearer opaque");
    EXPECT_EQ(*with.token, "tok-1");
}

// 503 and 429 are retried. 403 is final. Five 502 replies exhaust the attempts, and the error
// shows the last body. A missing token or a non-JSON answer stops at once. Attempts are counted as
// differences because the backend keeps requests across cases.
TEST_F(ApiClientTest, LoginRetriesTransientFailuresOnly) {
    struct Case {
        std::string_view name;
        std::vector<PlannedReply> replies;
        size_t attempts;
        std::string_view error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"two 503 then success", {{503, "busy"}, {429, ""}}, 3, ""},
        {"403 is final", {{403, "no"}}, 1, "auth.login failed: HTTP 403: no"},
        {"five 502", {{502, "a"}, {502, "b"}, {502, "c"}, {502, "d"}, {502, "e"}}, 5, "auth.login failed: HTTP 502: e"},
        {"answer without token", {{200, R"({"data":{}})"}}, 1, "auth.login: no data.token in response"},
        {"answer not json", {{200, "nope"}}, 1, "auth.login bad json: "},
    };
    Descriptor d = descriptor();
    d.access_key = "ak";
    d.secret_key = std::string(kSecret);
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.plan("/auth.login", c.replies);
        ApiClient cl = client(d);
        auto done = login(cl);
        size_t now = paths_of("/auth.login").size();
        EXPECT_EQ(now - before, c.attempts);
        before = now;
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().text.starts_with(c.error)) << done.error();
            EXPECT_EQ(done.error().text.find(kSecret), std::string::npos);
            // The client started with no token, so after a failed login it must still hold none.
            EXPECT_FALSE(cl.token) << "a failed login keeps the previous token state";
        }
    }
}

// The waits must reach at least 20, 40 and 80 ms, then 100 at the cap, measured between successive
// arrivals. The fifth call gets the plan's fallback reply, 200 with [1].
TEST_F(ApiClientTest, TransientFailuresRetryWithGrowingWaits) {
    backend.plan("/v2.1/events.add_batch", {{503, ""}, {503, ""}, {502, ""}, {429, ""}}, PlannedReply{200, "[1]"});
    ClientTiming timing = fast_timing();
    timing.retry_base = milliseconds{20};
    timing.retry_cap = milliseconds{100};
    ApiClient c = client(descriptor(), timing);
    c.token = "t";
    auto answer = send_events(c, {"{}"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json::array({1}));
    auto calls = paths_of("/v2.1/events.add_batch");
    ASSERT_EQ(calls.size(), 5u);
    const double expected_waits[] = {20, 40, 80, 100};
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(calls[k + 1].t_ms - calls[k].t_ms, expected_waits[k]);
    }
}

// Default timing starts at 200 ms and doubles with each attempt: 200·2^9 = 102,400 ms. 2^10 would
// give 204,800, which is held at the 120,000 cap, and an attempt number near four billion must
// also come out at the cap.
TEST(RetryWait, DoublesAndStaysAtTheCap) {
    ClientTiming t;
    EXPECT_EQ(retry_wait(t, 0), milliseconds{200});
    EXPECT_EQ(retry_wait(t, 1), milliseconds{400});
    EXPECT_EQ(retry_wait(t, 9), milliseconds{102'400});
    EXPECT_EQ(retry_wait(t, 10), milliseconds{120'000});
    EXPECT_EQ(retry_wait(t, 4'000'000'000u), milliseconds{120'000});
}

// Every reply is 503, and each wait is 60 seconds. The abort is raised only once the backend has
// recorded the first request, so it can land either during that wait or just before the client
// reads the reply.
TEST_F(ApiClientTest, AbortCutsTheWaitAndTheNextAttemptIsTheLast) {
    backend.plan("/v2.1/events.add_batch", {}, PlannedReply{503, "down"});
    ClientTiming timing = fast_timing();
    timing.retry_base = milliseconds{60'000};
    timing.retry_cap = milliseconds{60'000};
    ApiClient c = client(descriptor(), timing);
    c.token = "t";
    auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return send_events(c, {"{}"}); });
    backend.wait_until([](const auto& r) { return !r.empty(); });
    abort->abort.store(true);
    auto result = call.get();
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HTTP 503 from " + backend.url() + "/v2.1/events.add_batch: down");
    // The abort lands in the wait after the first 503 (one more attempt
    // follows), or, on a slow run, before the client has read that 503 (which
    // is then the last): never a third attempt, never the whole wait.
    size_t attempts = paths_of("/v2.1/events.add_batch").size();
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 2u);
    EXPECT_LT(elapsed, std::chrono::seconds(30)) << "the 60-second wait was cut short";
}

// The first block checks that a 401 triggers exactly one re-login, and a second 401 then fails
// naming the refresh. The second block shows a single 401 is recovered. The third shows a refused
// re-login returns the login error itself.
TEST_F(ApiClientTest, UnauthorisedLogsInOnceMore) {
    Descriptor d = descriptor();
    d.access_key = "ak";
    d.secret_key = std::string(kSecret);
    const std::string url = backend.url() + "/v2.1/events.add_batch";

    backend.plan("/v2.1/events.add_batch", {{401, ""}, {401, ""}});
    ApiClient c = client(d);
    auto twice = send_events(c, {"{}"});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "HTTP 401 from " + url + " even after token refresh");
    auto all = backend.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].path, "/auth.login");
    EXPECT_EQ(all[1].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(all[2].path, "/auth.login");
    EXPECT_EQ(all[3].headers["authorization"], "Bearer tok-2");

    backend.plan("/v2.1/events.add_batch", {{401, ""}});
    auto once = send_events(c, {"{}"});
    EXPECT_TRUE(once) << once.error();

    backend.plan("/v2.1/events.add_batch", {{401, ""}});
    backend.plan("/auth.login", {{403, "denied"}});
    auto refused = send_events(c, {"{}"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "auth.login failed: HTTP 403: denied");
}

// An empty 200 body becomes null, and 201 also counts as success. A 400 is final and fails at
// once. An error body over 300 bytes is cut by cut_body to 300 plus an ellipsis.
TEST_F(ApiClientTest, AnswerBodies) {
    struct Case {
        std::string_view name;
        PlannedReply reply;
        std::optional<nlohmann::json> value;
        std::string error_prefix;
    };
    const std::string url = backend.url() + "/v2.1/events.add_batch";
    const std::vector<Case> cases = {
        {"empty body is null", {200, ""}, nlohmann::json(nullptr), ""},
        {"json object", {201, R"({"data":{"added":2}})"}, nlohmann::json{{"data", {{"added", 2}}}}, ""},
        {"not json", {200, "hello"}, std::nullopt, "response not json ("},
        {"final status", {400, "bad"}, std::nullopt, "HTTP 400 from " + url + ": bad"},
        {"long error body", {500, std::string(301, 'x')}, std::nullopt,
         "HTTP 500 from " + url + ": " + std::string(300, 'x') + "…"},
    };
    ApiClient c = client(descriptor());
    c.token = "t";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        backend.plan("/v2.1/events.add_batch", {k.reply});
        auto answer = send_events(c, {"{}"});
        if (k.value) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, *k.value);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().text.starts_with(k.error_prefix)) << answer.error();
        }
    }
}

// The 300-byte limit is inclusive. A multi-byte character that would straddle the cut is dropped
// whole, never split.
TEST(CutBody, CutsAtCharacterBoundary) {
    EXPECT_EQ(cut_body("short", 300), "short");
    EXPECT_EQ(cut_body(std::string(300, 'a'), 300), std::string(300, 'a'));
    EXPECT_EQ(cut_body(std::string(301, 'a'), 300), std::string(300, 'a') + "…");
    // "é" is two bytes and crosses the cut at 300: it is dropped whole.
    EXPECT_EQ(cut_body(std::string(299, 'a') + "é" + "zz", 300), std::string(299, 'a') + "…");
    EXPECT_EQ(cut_body("\xFF", 300), "\xEF\xBF\xBD") << "invalid UTF-8 is replaced";
}

// exp must be an integer that fits in int64; negatives are kept, while fractions and values past
// the signed range give nothing. api_version counts only as a string. A segment with "=" padding
// or a non-JSON payload yields no claims, and two segments are enough.
TEST(Jwt, ExpiryAndVersionClaims) {
    struct Case {
        std::string_view name;
        std::string token;
        std::optional<int64_t> expiry;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"opaque", "not-a-jwt", std::nullopt, std::nullopt},
        {"exp and version", jwt({{"exp", 1700000000}, {"api_version", "3.1"}}), 1700000000, "3.1"},
        {"negative exp", jwt({{"exp", -5}}), -5, std::nullopt},
        {"fractional exp", jwt({{"exp", 1.5}}), std::nullopt, std::nullopt},
        {"exp above signed range", jwt({{"exp", 18446744073709551615ull}}), std::nullopt, std::nullopt},
        {"version not a string", jwt({{"api_version", 3}}), std::nullopt, std::nullopt},
        {"padded segment", "a." + base64url_encode(R"({"exp":1})") + "==.s", std::nullopt, std::nullopt},
        {"payload not json", "a." + base64url_encode("exp") + ".s", std::nullopt, std::nullopt},
        {"two segments", "a." + base64url_encode(R"({"exp":7})"), 7, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jwt_expiry(c.token), c.expiry);
        EXPECT_EQ(jwt_api_version(c.token), c.version);
    }
}

// The claim moves later calls to /v3 while login keeps its unversioned path. A later token without
// the claim leaves v3 in place. token_lifetime comes from exp minus now, just under a day.
TEST_F(ApiClientTest, TokenClaimMovesTheApiVersion) {
    std::string token = jwt({{"exp", now_seconds() + 86'400}, {"api_version", "3"}});
    backend.plan("/auth.login", {{200, login_answer(token)}});
    Descriptor d = descriptor();
    d.access_key = "ak";
    d.secret_key = "sk";
    ApiClient c = client(d);
    ASSERT_TRUE(login(c));
    EXPECT_GT(c.token_lifetime, 86'000);
    ASSERT_TRUE(send_events(c, {"{}"}));
    ASSERT_TRUE(login(c));  // the built-in answer carries no claim
    ASSERT_TRUE(report_usage(c, {"{}"}));
    auto all = backend.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].path, "/v3/events.add_batch");
    EXPECT_EQ(all[1].headers["authorization"], "Bearer " + token);
    EXPECT_EQ(all[2].path, "/auth.login") << "login keeps its version-free URL";
    EXPECT_EQ(all[3].path, "/v3/routers.report_llm_usage") << "a token without the claim leaves the version";
}

// Renewal happens somewhere between 11 and 13 hours of remaining validity: the 11-hour token is
// swapped after one login, the 13-hour one is returned as held.
TEST_F(ApiClientTest, TokensCloseToExpiryAreRenewedBeforeUse) {
    struct Case {
        std::string_view name;
        int64_t expires_in;
        bool renewed;
    };
    const Case cases[] = {{"11 hours left", 11 * 3600, true}, {"13 hours left", 13 * 3600, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Descriptor d = descriptor();
        d.auth_token = jwt({{"exp", now_seconds() + k.expires_in}});
        ApiClient c = client(d);
        size_t before = paths_of("/auth.login").size();
        auto token = current_token(c);
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(paths_of("/auth.login").size() - before, k.renewed ? 1u : 0u);
        EXPECT_EQ(*token == *d.auth_token, !k.renewed);
    }
}

// With an opaque token, the descriptor's expiry is used and the lifetime is counted from now; 3590
// leaves room for a slow start. A JWT's exp claim overrides the descriptor.
TEST_F(ApiClientTest, ExpiryFallsBackToTheDescriptor) {
    Descriptor d = descriptor();
    d.auth_token = "opaque";
    d.token_expiry_sec = now_seconds() + 3600;
    ApiClient c = client(d);
    EXPECT_EQ(c.token_expiry, *d.token_expiry_sec);
    EXPECT_GE(c.token_lifetime, 3590);

    d.auth_token = jwt({{"exp", 1234}});
    EXPECT_EQ(client(d).token_expiry, 1234) << "the token's own claim wins";
}

// A refresh is due when there is no token at all. Without an expiry, it is due once the token's
// age falls between 10 and 900 seconds. With an expiry, it is due once half the lifetime or less
// is left. Yet 300 of 400 seconds is also due, so a short remaining time triggers it too.
TEST_F(ApiClientTest, ProactiveRefresh) {
    struct Case {
        std::string_view name;
        std::optional<std::string> token;
        int64_t expiry_offset;  // 0: no expiry
        int64_t lifetime;
        int64_t obtained_ago;
        bool due;
    };
    const Case cases[] = {
        {"no token", std::nullopt, 0, 0, 0, true},
        {"no expiry, fresh", "t", 0, 0, 10, false},
        {"no expiry, 15 minutes old", "t", 0, 0, 900, true},
        {"half the lifetime left", "t", 1800, 3600, 0, true},
        {"more than half left", "t", 2000, 3600, 0, false},
        {"short lifetime, 5 minutes left", "t", 300, 400, 0, true},
    };
    Descriptor d = descriptor();
    d.access_key = "ak";
    d.secret_key = "sk";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ApiClient c = client(d);
        int64_t now = now_seconds();
        c.token = k.token;
        // Zero stands for "no expiry", matching the case table's convention.
        c.token_expiry = k.expiry_offset != 0 ? now + k.expiry_offset : 0;
        c.token_lifetime = k.lifetime;
        c.token_obtained_at = now - k.obtained_ago;
        size_t before = paths_of("/auth.login").size();
        refresh_if_due(c);
        EXPECT_EQ(paths_of("/auth.login").size() - before, k.due ? 1u : 0u);
    }
}

// refresh_if_due returns nothing, so a failure is only reported as a warning line on stderr.
TEST_F(ApiClientTest, FailedProactiveRefreshWarns) {
    ApiClient c = client(descriptor());
    test::StderrCapture captured;
    refresh_if_due(c);
    EXPECT_EQ(captured.text(),
              "WARNING: QUIB proactive token refresh failed: cannot refresh token: no access_key/secret_key and no "
              "token\n");
}

// post_aggregator joins lines with no trailing newline, unlike send_events, and sends no
// authorization. A 500 is not retried, and its error omits the body. A connection failure gets its
// own "request to … failed:" prefix.
TEST_F(ApiClientTest, AggregatorPost) {
    ApiClient c = client(descriptor());
    const std::string url = backend.url() + "/agg";
    ASSERT_TRUE(post_aggregator(c, url, {R"({"a":1})", R"({"b":2})"}));
    auto calls = paths_of("/agg");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "{\"a\":1}\n{\"b\":2}");
    EXPECT_EQ(calls[0].headers["content-type"], "application/json-lines");
    EXPECT_FALSE(calls[0].headers.contains("authorization"));

    backend.plan("/agg", {{500, "ignored"}});
    auto refused = post_aggregator(c, url, {"{}"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "HTTP 500 from " + url);
    EXPECT_EQ(paths_of("/agg").size(), 2u) << "no retry";

    // closed_loopback_port gives a local port with no listener, so the connection fails at once.
    const std::string down = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/agg";
    auto unreachable = post_aggregator(c, down, {"{}"});
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().text.starts_with("request to " + down + " failed: ")) << unreachable.error();
}

TEST(InterruptibleSleep, ReturnsAtOnceWhenAborted) {
    AbortSignal signal;
    signal.abort.store(true);
    auto started = std::chrono::steady_clock::now();
    // Already aborted, a one-hour sleep must return well within a minute.
    interruptible_sleep(signal, std::chrono::hours(1), milliseconds{250});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

}  // namespace
}  // namespace quib

/*
 * Exercises descriptor parsing and the credentials variable. parse_descriptor is checked for the
 * defaults of a minimal document, for keeping every value of a full one, and through a table of
 * accepted and rejected documents in which each rejection starts with "invalid descriptor JSON: ".
 * descriptor_from_credentials is checked for how an unset, empty, malformed or whitespace-wrapped
 * base64 value maps to either a descriptor or an error text shaped as a log line.
 */
#include "quib/descriptor.h"

#include <gtest/gtest.h>

#include "quib/base64.h"

namespace quib {
namespace {

// Only api_server and task_id are required; the optional fields come back absent, verification is
// on and the poll interval is 10 seconds.
TEST(Descriptor, MinimalDocumentTakesEveryDefault) {
    auto d = parse_descriptor(R"({"api_server":"https://api.example","task_id":"t1"})");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->api_server, "https://api.example");
    EXPECT_EQ(d->task_id, "t1");
    EXPECT_TRUE(d->verify_certificate);
    EXPECT_FALSE(d->report_usage_events);
    EXPECT_FALSE(d->report_task_metrics);
    EXPECT_FALSE(d->aggregator_url);
    EXPECT_FALSE(d->auth_token);
    EXPECT_FALSE(d->token_expiry_sec);
    EXPECT_EQ(d->poll_interval_sec, 10.0);
    EXPECT_TRUE(d->access_key.empty());
    EXPECT_TRUE(d->task_metrics_fields.empty());
}

TEST(Descriptor, FullDocumentKeepsEveryValue) {
    // Empty strings, a negative expiry and repeated field names are kept as given, and an empty
    // aggregator_url is present rather than absent.
    auto d = parse_descriptor(R"( {
        "api_server": "", "access_key": "ak", "secret_key": "sk", "auth_token": "tok",
        "token_expiry_sec": -1, "verify_certificate": false, "ca_cert_path": "/ca.pem",
        "task_id": "", "worker_id": "w", "user": "u", "project": "p", "poll_interval_sec": 3,
        "report_usage_events": true, "report_task_metrics": true,
        "task_metrics_fields": ["requests", "requests"], "aggregator_url": "", "self_hosts": []
    } )");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->secret_key, "sk");
    EXPECT_EQ(d->auth_token, "tok");
    EXPECT_EQ(d->token_expiry_sec, -1);
    EXPECT_FALSE(d->verify_certificate);
    EXPECT_EQ(d->ca_cert_path, "/ca.pem");
    EXPECT_EQ(d->poll_interval_sec, 3.0);
    EXPECT_EQ(d->task_metrics_fields, (std::vector<std::string>{"requests", "requests"}));
    EXPECT_EQ(d->aggregator_url, "");
}

// One table row: a document and the error text expected from it, if any.
struct Case {
    std::string_view name;
    std::string_view json;
    // Empty: the document parses; otherwise a text the error must contain.
    std::string_view error_part;
};

// Null is accepted for auth_token, ca_cert_path, aggregator_url and token_expiry_sec but rejected
// for worker_id and api_server. The expiry must be an integer literal within the signed 64-bit
// range: 9223372036854775807 (2^63−1) passes, 18446744073709551615 (2^64−1) fails. Unknown keys
// are ignored, nested ones too, and "Task_Id" differs from task_id only in case, so it counts as
// unknown.
constexpr Case kCases[] = {
    {"missing task_id", R"({"api_server":"a"})", "task_id"},
    {"missing api_server", R"({"task_id":"t"})", "api_server"},
    {"duplicate key", R"({"api_server":"a","task_id":"t","api_server":"b"})", "duplicate field `api_server`"},
    {"auth_token null", R"({"api_server":"a","task_id":"t","auth_token":null})", ""},
    {"ca_cert_path and aggregator_url null",
     R"({"api_server":"a","task_id":"t","ca_cert_path":null,"aggregator_url":null,"token_expiry_sec":null})", ""},
    {"worker_id null", R"({"api_server":"a","task_id":"t","worker_id":null})", "worker_id"},
    {"api_server null", R"({"api_server":null,"task_id":"t"})", "api_server"},
    {"expiry fraction", R"({"api_server":"a","task_id":"t","token_expiry_sec":1.5})", "token_expiry_sec"},
    {"expiry exponent", R"({"api_server":"a","task_id":"t","token_expiry_sec":1e3})", "token_expiry_sec"},
    {"expiry above signed range",
     R"({"api_server":"a","task_id":"t","token_expiry_sec":18446744073709551615})", "token_expiry_sec"},
    {"expiry at signed maximum", R"({"api_server":"a","task_id":"t","token_expiry_sec":9223372036854775807})", ""},
    {"poll interval as string", R"({"api_server":"a","task_id":"t","poll_interval_sec":"3"})", "poll_interval_sec"},
    {"self_hosts as string", R"({"api_server":"a","task_id":"t","self_hosts":"x"})", "self_hosts"},
    {"fields with a number", R"({"api_server":"a","task_id":"t","task_metrics_fields":["a",1]})",
     "task_metrics_fields"},
    {"verify as string", R"({"api_server":"a","task_id":"t","verify_certificate":"yes"})", "verify_certificate"},
    {"nested unknown keys", R"({"api_server":"a","x":{"y":[1,{"z":null}]},"task_id":"t","Task_Id":5})", ""},
    {"trailing content", R"({"api_server":"a","task_id":"t"} {})", "invalid descriptor JSON: "},
    {"array document", R"([{"api_server":"a","task_id":"t"}])", "object"},
    {"syntax error", R"({"api_server":"a","task_id":})", "invalid descriptor JSON: "},
    {"empty text", "", "invalid descriptor JSON: "},
};

TEST(Descriptor, ParsingRules) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto d = parse_descriptor(c.json);
        if (c.error_part.empty()) {
            EXPECT_TRUE(d) << d.error();
        } else {
            ASSERT_FALSE(d);
            // Every rejection carries the common prefix, so the case text is searched anywhere
            // after it.
            EXPECT_TRUE(d.error().text.starts_with("invalid descriptor JSON: ")) << d.error();
            EXPECT_NE(d.error().text.find(c.error_part), std::string::npos) << d.error();
        }
    }
}

TEST(Descriptor, CredentialsVariableOutcomes) {
    // The minimal document is 32 bytes, so its base64 form is 44 characters ending in one padding
    // character.
    std::string valid = base64_encode(R"({"api_server":"a","task_id":"t"})");
    // Invalid UTF-8 inside a string value arrives as U+FFFD.
    std::string latin1 = base64_encode("{\"api_server\":\"a\",\"task_id\":\"t\",\"user\":\"caf\xE9\"}");
    struct CredCase {
        std::string_view name;
        std::optional<std::string> value;
        std::string_view log_line_prefix;  // empty: a descriptor results
    };
    // Dropping the last character of the 44-character valid value leaves 43 unpadded characters,
    // which fail base64 decoding. An empty value counts as unset, yet spaces alone are trimmed
    // only after that check, decode to empty text, and then fail as JSON; a value wrapped in
    // whitespace decodes once trimmed.
    const CredCase cases[] = {
        {"unset", std::nullopt, "no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)"},
        {"empty", "", "no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)"},
        {"not base64", "***", "TOVARIN_QUIB_CRED not valid base64: "},
        {"missing padding", valid.substr(0, valid.size() - 1), "TOVARIN_QUIB_CRED not valid base64: "},
        {"spaces only", "   ", "descriptor parse failed: invalid descriptor JSON: "},
        {"surrounded by whitespace", "  " + valid + "\n", ""},
        {"latin-1 byte", latin1, ""},
    };
    for (const CredCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the case's optional string into an optional view of it, keeping unset distinct
        // from empty.
        auto d = descriptor_from_credentials(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
        if (c.log_line_prefix.empty()) {
            EXPECT_TRUE(d) << d.error();
        } else {
            ASSERT_FALSE(d);
            EXPECT_TRUE(d.error().text.starts_with(c.log_line_prefix)) << d.error();
            // Every failure other than the unset/empty one ends by naming log-only mode.
            if (!c.log_line_prefix.starts_with("no ")) {
                EXPECT_TRUE(d.error().text.ends_with(" (log-only mode)")) << d.error();
            }
        }
    }
    auto lossy = descriptor_from_credentials(latin1);
    ASSERT_TRUE(lossy);
    // The lone 0xE9 byte is replaced, and the expected bytes are the three-byte UTF-8 form of
    // U+FFFD.
    EXPECT_EQ(lossy->user, "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quib

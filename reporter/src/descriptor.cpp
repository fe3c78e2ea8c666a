/*
 * Parses the descriptor JSON object into a Descriptor, usually after base64-decoding it from the
 * credentials value. parse_object walks the object's fields, maps each known key name to a Key
 * through kKeyNames, and passes the value to read_field. read_field's typed readers either store
 * into the matching Descriptor member or return an error naming the key and the type found.
 * Unknown keys are skipped, a repeated known key is an error, and api_server and task_id must be
 * present; every other member keeps its default when absent.
 */
#include "quib/descriptor.h"

#include <array>
#include <bitset>

#include <simdjson.h>

#include "quib/base64.h"
#include "quib/env.h"

namespace quib {
namespace {

namespace dom = simdjson::dom;

// The known keys, in the order of kKeyNames.
enum class Key {
    ApiServer,
    AccessKey,
    SecretKey,
    AuthToken,
    TokenExpirySec,
    VerifyCertificate,
    CaCertPath,
    TaskId,
    WorkerId,
    User,
    Project,
    PollIntervalSec,
    ReportUsageEvents,
    ReportTaskMetrics,
    TaskMetricsFields,
    AggregatorUrl,
    SelfHosts,
};

// The array size sets the width of the seen bitset in parse_object, so adding a key means adding
// both an enumerator and a name at the same position.
constexpr std::array<std::string_view, 17> kKeyNames = {
    "api_server",        "access_key",          "secret_key",          "auth_token",     "token_expiry_sec",
    "verify_certificate", "ca_cert_path",       "task_id",             "worker_id",      "user",
    "project",           "poll_interval_sec",   "report_usage_events", "report_task_metrics",
    "task_metrics_fields", "aggregator_url",    "self_hosts",
};

// Linear, exact and case-sensitive match; the index of the matching name is the Key.
std::optional<Key> key_of(std::string_view name) {
    for (size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    }
    return std::nullopt;
}

// Describes a value's type for error messages. UINT64 occurs only for integers too large for
// int64_t.
std::string_view type_name(const dom::element& value) {
    switch (value.type()) {
        case dom::element_type::ARRAY: return "an array";
        case dom::element_type::OBJECT: return "an object";
        case dom::element_type::INT64: return "an integer";
        case dom::element_type::UINT64: return "an integer above the signed 64-bit range";
        case dom::element_type::DOUBLE: return "a floating-point number";
        case dom::element_type::STRING: return "a string";
        case dom::element_type::BOOL: return "a boolean";
        case dom::element_type::NULL_VALUE: return "null";
    }
    return "a value";
}

std::string wrong_type(std::string_view key, std::string_view expected, std::string_view found) {
    return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
           std::string(found);
}

// A failure reads, for example: invalid type for `user`: expected a string, found an integer.
Result<std::string> read_text(std::string_view key, const dom::element& value) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return fail(wrong_type(key, "a string", type_name(value)));
    return std::string(text);
}

// null reads as absent.
Result<std::optional<std::string>> read_optional_text(std::string_view key, const dom::element& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = read_text(key, value);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

// Accepts only JSON true or false; numbers and strings are rejected.
Result<bool> read_bool(std::string_view key, const dom::element& value) {
    bool flag = false;
    if (value.get_bool().get(flag) != simdjson::SUCCESS) return fail(wrong_type(key, "a boolean", type_name(value)));
    return flag;
}

// An integer in the signed 64-bit range; null reads as absent.
Result<std::optional<int64_t>> read_optional_int64(std::string_view key, const dom::element& value) {
    // An integer too large for int64_t, a floating-point value such as 5.0, or a string is
    // rejected.
    if (value.is_null()) return std::optional<int64_t>();
    if (value.type() != dom::element_type::INT64) {
        return fail(wrong_type(key, "a signed 64-bit integer", type_name(value)));
    }
    return std::optional<int64_t>(int64_t(value));
}

// Any JSON number; integers are converted.
Result<double> read_number(std::string_view key, const dom::element& value) {
    // A numeric string such as "5" is rejected.
    double number = 0;
    if (value.get_double().get(number) != simdjson::SUCCESS) return fail(wrong_type(key, "a number", type_name(value)));
    return number;
}

// All or nothing: one non-string element fails the whole list, and the error names that element's
// type. An empty array gives an empty list.
Result<std::vector<std::string>> read_text_list(std::string_view key, const dom::element& value) {
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        return fail(wrong_type(key, "an array of strings", type_name(value)));
    }
    std::vector<std::string> out;
    for (dom::element item : array) {
        std::string_view text;
        if (item.get_string().get(text) != simdjson::SUCCESS) {
            return fail(wrong_type(key, "an array of strings", std::string("an element that is ") +
                                                                    std::string(type_name(item))));
        }
        out.emplace_back(text);
    }
    return out;
}

// Moves a successful reader result into the Descriptor member and leaves the member untouched on
// error.
template <typename T, typename Field>
Status store(Result<T> result, Field& field) {
    if (!result) return fail(std::move(result.error()));
    field = std::move(*result);
    return {};
}

// Stores one known key's value into `d`; the error names the key.
Status read_field(Key key, const dom::element& value, Descriptor& d) {
    // Looks up the name by enumerator, which relies on Key and kKeyNames sharing the same order.
    std::string_view name = kKeyNames[static_cast<size_t>(key)];
    switch (key) {
        case Key::ApiServer: return store(read_text(name, value), d.api_server);
        case Key::AccessKey: return store(read_text(name, value), d.access_key);
        case Key::SecretKey: return store(read_text(name, value), d.secret_key);
        // auth_token, token_expiry_sec, ca_cert_path and aggregator_url accept null as absent; the
        // plain string, boolean, number and list fields reject null.
        case Key::AuthToken: return store(read_optional_text(name, value), d.auth_token);
        case Key::TokenExpirySec: return store(read_optional_int64(name, value), d.token_expiry_sec);
        case Key::VerifyCertificate: return store(read_bool(name, value), d.verify_certificate);
        case Key::CaCertPath: return store(read_optional_text(name, value), d.ca_cert_path);
        case Key::TaskId: return store(read_text(name, value), d.task_id);
        case Key::WorkerId: return store(read_text(name, value), d.worker_id);
        case Key::User: return store(read_text(name, value), d.user);
        case Key::Project: return store(read_text(name, value), d.project);
        case Key::PollIntervalSec: return store(read_number(name, value), d.poll_interval_sec);
        case Key::ReportUsageEvents: return store(read_bool(name, value), d.report_usage_events);
        case Key::ReportTaskMetrics: return store(read_bool(name, value), d.report_task_metrics);
        case Key::TaskMetricsFields: return store(read_text_list(name, value), d.task_metrics_fields);
        case Key::AggregatorUrl: return store(read_optional_text(name, value), d.aggregator_url);
        case Key::SelfHosts: return store(read_text_list(name, value), d.self_hosts);
    }
    return {};
}

// The descriptor, or the bare problem text.
Result<Descriptor> parse_object(std::string_view text) {
    dom::parser parser;
    // Copied into a padded buffer because simdjson's parser requires padding after the text.
    simdjson::padded_string padded(text);
    dom::element root;
    if (auto error = parser.parse(padded).get(root); error != simdjson::SUCCESS) {
        return fail(simdjson::error_message(error));
    }
    dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return fail("invalid type: expected a descriptor object, found " + std::string(type_name(root)));
    }
    Descriptor d;
    // Marks known keys already read: a second `user` field fails as a duplicate, while repeated
    // unknown keys are ignored.
    std::bitset<kKeyNames.size()> seen;
    for (dom::key_value_pair field : object) {
        auto key = key_of(field.key);
        if (!key) continue;
        size_t index = static_cast<size_t>(*key);
        if (seen[index]) return fail("duplicate field `" + std::string(field.key) + "`");
        seen[index] = true;
        // The first bad field ends parsing, and no partly filled descriptor is returned.
        if (auto stored = read_field(*key, field.value, d); !stored) return fail(stored.error());
    }
    // Checked after the loop, so a type error or duplicate in any field is reported before a
    // missing required field.
    for (Key required : {Key::ApiServer, Key::TaskId}) {
        size_t index = static_cast<size_t>(required);
        if (!seen[index]) return fail("missing field `" + std::string(kKeyNames[index]) + "`");
    }
    return d;
}

}  // namespace

// Adds a prefix to the bare message from parse_object so the error names its source.
Result<Descriptor> parse_descriptor(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return fail("invalid descriptor JSON: " + parsed.error().text);
    return parsed;
}

// An absent or empty value, bad base64 (checked after trimming ASCII whitespace) and an invalid
// descriptor each fail with text saying reporting is off. The decoded bytes pass through
// utf8_lossy, so invalid UTF-8 is replaced rather than rejected before parsing.
Result<Descriptor> descriptor_from_credentials(std::optional<std::string_view> value) {
    if (!value || value->empty()) return fail("no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)");
    auto bytes = base64_decode_strict(trim_ascii_whitespace(*value));
    if (!bytes) return fail("TOVARIN_QUIB_CRED not valid base64: " + bytes.error().text + " (log-only mode)");
    auto descriptor = parse_descriptor(utf8_lossy(*bytes));
    if (!descriptor) return fail("descriptor parse failed: " + descriptor.error().text + " (log-only mode)");
    return descriptor;
}

}  // namespace quib

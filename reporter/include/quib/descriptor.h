#pragma once
// The reporter's credentials descriptor: one JSON object naming the backend,
// its credentials, the task and worker, and the report streams to run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/result.h"

namespace quib {

struct Descriptor {
    std::string api_server;
    std::string access_key;
    std::string secret_key;
    std::optional<std::string> auth_token;
    std::optional<int64_t> token_expiry_sec;
    bool verify_certificate = true;
    std::optional<std::string> ca_cert_path;
    std::string task_id;
    std::string worker_id;
    std::string user;
    std::string project;
    double poll_interval_sec = 10.0;
    bool report_usage_events = false;
    bool report_task_metrics = false;
    std::vector<std::string> task_metrics_fields;
    std::optional<std::string> aggregator_url;
    std::vector<std::string> self_hosts;
};

// The descriptor in `text`, or "invalid descriptor JSON: {problem}" naming
// the missing, duplicated or mistyped key, or the JSON syntax problem.
// Unknown keys are skipped whatever their value.
Result<Descriptor> parse_descriptor(std::string_view text);

// The environment variable that carries the base64 descriptor.
inline constexpr const char* kCredentialsVariable = "TOVARIN_QUIB_CRED";

// Decodes the credentials variable's value (nothing when unset): trims it,
// decodes strict base64, replaces invalid UTF-8 and parses the descriptor.
// The error is the whole log-only line start-up writes, e.g.
// "no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)".
Result<Descriptor> descriptor_from_credentials(std::optional<std::string_view> value);

}  // namespace quib

#pragma once
// Settings read once from the environment at start-up, and the paths
// derived from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

inline constexpr uint16_t kDefaultPort = 8888;
inline constexpr std::string_view kDefaultCaPath = "/tmp/quib_proxy_ca.pem";
inline constexpr std::string_view kSpkiFileName = "quib_proxy_ca.spki";
inline constexpr std::string_view kBundleFileName = "quib_proxy_bundle.pem";

// CA path without a trailing ".pem" (when at least 4 bytes long), plus ".key".
std::string derive_key_path(std::string_view ca_path);

// The CA path's directory joined with "quib_proxy_ca.spki"; the bare file
// name when the CA path has no directory part.
std::string derive_spki_path(std::string_view ca_path);

// The CA path's directory joined with "quib_proxy_bundle.pem" (the client
// trust bundle), found the same way as the SPKI file.
std::string derive_bundle_path(std::string_view ca_path);

// TOVARIN_QUIB_TRAFFIC_LOG, else TOVARIN_QUIB_LOG_FILE; empty counts as unset.
std::optional<std::string> traffic_log_path();

// TOVARIN_QUIB_USAGE_LOG; empty counts as unset.
std::optional<std::string> usage_ledger_path();

// TOVARIN_QUIB_METRICS_PORT as a port above 0; unset, 0 or invalid: no metrics listener.
std::optional<uint16_t> metrics_port();

}  // namespace quib

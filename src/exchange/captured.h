#pragma once
// The hand-off at the end of an HTTP/2 stream whose response body was
// captured: it seeds the chat cache from a conversation fetch and writes the
// exchange dump for dump hosts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quib {

// Decoded request bodies written to dumps are cut at this size.
inline constexpr size_t kMaxDumpedRequestBody = 8 * 1024 * 1024;

// Seeds the chat cache when the exchange fetched a whole conversation.
void seed_from_captured(uint64_t conn_id, std::optional<std::string_view> method,
                        std::optional<std::string_view> path, std::string_view captured_response);

// Writes the exchange dump (while dumps are on), the request body decoded
// when it starts with a gzip or zstd magic.
void dump_captured(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                   std::optional<std::string_view> path, std::string_view request_body,
                   std::string_view captured_response);

// Both of the above, the dump only for dump hosts.
// `request_body` as captured (at most 2 MiB, possibly compressed);
// `captured_response` decoded, as the usage reader kept it.
void handle_captured_exchange(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                              std::optional<std::string_view> path, std::string_view request_body,
                              std::string_view captured_response);

}  // namespace quib

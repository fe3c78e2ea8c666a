#pragma once
// The hand-off at the end of an HTTP/2 stream whose response body was
// captured: it seeds the chat cache from a conversation fetch and writes the
// exchange dump for dump hosts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quib {

// Seeds the chat cache when the exchange fetched a whole conversation.
void seed_from_captured(uint64_t conn_id, std::optional<std::string_view> method,
                        std::optional<std::string_view> path, std::string_view captured_response);

// Writes the exchange dump (while dumps are on) with the request body as the
// record holds it (decoded, see decoded_request_body).
void dump_captured(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                   std::optional<std::string_view> path, std::string_view request_body,
                   std::string_view captured_response);

// Both of the above, the dump only for dump hosts.
// `request_body` decoded as the record holds it;
// `captured_response` decoded, as the usage reader kept it.
void handle_captured_exchange(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                              std::optional<std::string_view> path, std::string_view request_body,
                              std::string_view captured_response);

}  // namespace quib

/*
 * Handles an exchange whose response was captured. It first offers the response to the process
 * chat cache, which only takes conversation fetches, and logs the seeded size when that happens.
 * Then it writes the exchange dump when the host is a dump host.
 */
#include "exchange/captured.h"

#include <string>

#include "exchange/chat_cache.h"
#include "exchange/dump.h"
#include "quib/log.h"

namespace quib {

void seed_from_captured(uint64_t conn_id, std::optional<std::string_view> method,
                        std::optional<std::string_view> path, std::string_view captured_response) {
    if (auto chars = seed_from_conversation_fetch(process_chat_cache(), method, path, captured_response)) {
        // The message is passed as a lambda, so the string is built inside debug_log rather than
        // here.
        debug_log([&] {
            return conn_prefix(conn_id) + "conn " + std::to_string(conn_id) + " chat loaded: history seeded with " +
                   std::to_string(*chars) + " bytes";
        });
    }
}

void dump_captured(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                   std::optional<std::string_view> path, std::string_view request_body,
                   std::string_view captured_response) {
    write_exchange_dump(conn_id, host, method, path, request_body, captured_response);
}

void handle_captured_exchange(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                              std::optional<std::string_view> path, std::string_view request_body,
                              std::string_view captured_response) {
    // Seeding runs for every host, while the dump is limited to dump hosts.
    seed_from_captured(conn_id, method, path, captured_response);
    if (is_dump_host(host)) dump_captured(conn_id, host, method, path, request_body, captured_response);
}

}  // namespace quib

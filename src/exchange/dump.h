#pragma once
// Traffic dumps of chosen hosts' HTTP/2 exchanges.
//
// Not built yet: no host is a dump host and nothing is written.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quib {

// Whether exchanges with `host` are dumped.
bool is_dump_host(std::string_view host);

// Writes one exchange: the request body (decoded already when it was
// compressed), the captured response and a one-line description.
void write_exchange_dump(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                         std::optional<std::string_view> path, std::string_view request_body,
                         std::string_view response_body);

}  // namespace quib

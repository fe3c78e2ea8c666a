#pragma once
// Dump files of chosen hosts' HTTP/2 exchanges (see exchange/dump_config.h
// for which hosts). Per exchange three files share the base name
// "{ts}_{seq:04}_c{conn_id}": ".req" (request body), ".resp" (captured
// response) and ".json" (a one-line description), written in that order; the
// first failure stops the rest with one warning. Per event stream of a dump
// host, "stream_{run}_{name}.sse" grows by every decoded byte the stream
// delivers ({run} tells the proxy's runs apart, as connection ids start over).
// Dump files hold whole prompts and answers, so they are created 0600; a
// link, a FIFO or anything else that is not a regular file at a dump's path is
// refused, not written through.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/dump_config.h"
#include "quib/result.h"

namespace quib {

// "{ts}_{seq:04}_c{conn_id}": seq zero-padded to at least four digits.
std::string dump_base_name(uint64_t ts_ms, uint64_t seq, uint64_t conn_id);

// `text` as the inside of a JSON string: backslash and double quote escaped,
// \t \r \n, other control characters as \u00XX, bytes that are not UTF-8
// as U+FFFD (so the line stays valid JSON).
std::string dump_json_escape(std::string_view text);

struct DumpedExchange {
    uint64_t conn_id = 0;
    std::string_view host;
    std::optional<std::string_view> method;  // absent: written as ""
    std::optional<std::string_view> path;
    std::string_view request_body;
    std::string_view response_body;
};

// The ".json" line, "\n" included:
// {"ts":…,"conn":…,"host":"…","method":"…","path":"…","req_bytes":…,"resp_bytes":…}
std::string dump_json_line(const DumpedExchange& exchange, uint64_t ts_ms);

// Writes the three files of one exchange into `config.dir`, numbered from
// `counter`. The error is the warning to log.
Status write_exchange_dump_to(const DumpConfig& config, std::atomic<uint64_t>& counter, const DumpedExchange& exchange,
                              uint64_t ts_ms);

// Appends to "stream_{config.run}_{name}.sse" ("stream_{name}.sse" without a
// run) in `config.dir`. The error is the warning.
Status append_stream_dump_to(const DumpConfig& config, std::string_view name, std::string_view bytes);

// The process-wide forms: nothing while dumps are off; failures are logged.
void write_exchange_dump(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                         std::optional<std::string_view> path, std::string_view request_body,
                         std::string_view response_body);
void append_stream_dump(std::string_view name, std::string_view bytes);

}  // namespace quib

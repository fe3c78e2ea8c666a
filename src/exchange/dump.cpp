/*
 * Writes dump files for chosen hosts. Each exchange gets three files named after a timestamp, a
 * per-process sequence and the connection id. Each event stream gets one append-only ".sse" file.
 * The "_to" functions take the configuration and return failures as errors; the process-wide forms
 * read dump_config(), do nothing while dumps are off, and log failures as warnings.
 */
#include "exchange/dump.h"

#include <fcntl.h>

#include <cstdio>

#include "base/net.h"
#include "exchange/append_file.h"
#include "exchange/log_format.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"

namespace quib {
namespace {

constexpr mode_t kDumpFileMode = 0600;

std::string join(const DumpConfig& config, std::string_view name) {
    std::string path = config.dir;
    // A slash is added only when the dir lacks a trailing one, so "/d" and "/d/" both give
    // "/d/name".
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

// Writes a whole dump file; a link, a FIFO or another non-regular file at
// the path is refused.
Status write_file(const std::string& path, std::string_view bytes) {
    // O_TRUNC means an existing regular file is overwritten from its start.
    auto fd = open_regular_file(path, O_TRUNC, kDumpFileMode);
    if (!fd) return fail(fd.error());
    if (Status written = write_all(fd->get(), bytes); !written) return fail(written.error().text);
    return {};
}

std::string quoted(std::optional<std::string_view> text) {
    std::string out = "\"";
    out += dump_json_escape(text.value_or(""));
    out += '"';
    return out;
}

}  // namespace

std::string dump_base_name(uint64_t ts_ms, uint64_t seq, uint64_t conn_id) {
    char seq_text[24];
    // %04llu pads: seq 7 gives "0007" and 12345 stays "12345"; with ts 1000 and conn 3 the base
    // name is "1000_0007_c3".
    std::snprintf(seq_text, sizeof seq_text, "%04llu", static_cast<unsigned long long>(seq));
    return std::to_string(ts_ms) + "_" + seq_text + "_c" + std::to_string(conn_id);
}

std::string dump_json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Invalid UTF-8 is replaced first; bytes of 0x80 and above then reach the default branch and
    // pass through unchanged.
    for (char c : utf8_lossy(text)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string dump_json_line(const DumpedExchange& exchange, uint64_t ts_ms) {
    // An API key in the query (Gemini clients put one there) is not written.
    std::string path = exchange.path ? redact_path(*exchange.path) : "";
    return "{\"ts\":" + std::to_string(ts_ms) + ",\"conn\":" + std::to_string(exchange.conn_id) +
           ",\"host\":" + quoted(exchange.host) + ",\"method\":" + quoted(exchange.method) + ",\"path\":" +
           quoted(path) + ",\"req_bytes\":" + std::to_string(exchange.request_body.size()) +
           ",\"resp_bytes\":" + std::to_string(exchange.response_body.size()) + "}\n";
}

Status write_exchange_dump_to(const DumpConfig& config, std::atomic<uint64_t>& counter, const DumpedExchange& exchange,
                              uint64_t ts_ms) {
    // fetch_add gives each call its own seq, even concurrently, so two dumps in the same
    // millisecond on one connection get distinct names.
    uint64_t seq = counter.fetch_add(1);
    std::string base = join(config, dump_base_name(ts_ms, seq, exchange.conn_id));
    std::string line = dump_json_line(exchange, ts_ms);
    // The files are written in this order; a failure stops the rest and leaves the files already
    // written in place.
    const std::pair<const char*, std::string_view> files[] = {
        {".req", exchange.request_body},
        {".resp", exchange.response_body},
        {".json", line},
    };
    for (const auto& [extension, bytes] : files) {
        if (Status written = write_file(base + extension, bytes); !written) {
            return fail("dump write failed for " + base + ": " + written.error().text);
        }
    }
    return {};
}

Status append_stream_dump_to(const DumpConfig& config, std::string_view name, std::string_view bytes) {
    // run "r5" with name "s1" gives "stream_r5_s1.sse"; an empty run drops the "r5_" part.
    std::string run = config.run.empty() ? "" : config.run + "_";
    std::string path = join(config, "stream_" + run + std::string(name) + ".sse");
    auto file = AppendFile::open(path, "stream dump", kDumpFileMode);
    if (!file) return fail("dump append failed for " + path + ": " + file.error().text);
    // The stream's bytes go in whole or not at all, like a log line.
    if (Status written = append_whole((*file)->fd(), bytes); !written) {
        return fail("dump append failed for " + path + ": " + written.error().text);
    }
    return {};
}

void write_exchange_dump(uint64_t conn_id, std::string_view host, std::optional<std::string_view> method,
                         std::optional<std::string_view> path, std::string_view request_body,
                         std::string_view response_body) {
    // One counter is shared by every call in the process.
    static std::atomic<uint64_t> counter{0};
    const std::optional<DumpConfig>& config = dump_config();
    if (!config) return;
    DumpedExchange exchange{conn_id, host, method, path, request_body, response_body};
    if (Status written = write_exchange_dump_to(*config, counter, exchange, now_ms()); !written) {
        // A failure is logged as a warning and not passed back to the caller.
        log_line("WARN: " + written.error().text);
    }
}

void append_stream_dump(std::string_view name, std::string_view bytes) {
    const std::optional<DumpConfig>& config = dump_config();
    if (!config) return;
    if (Status written = append_stream_dump_to(*config, name, bytes); !written) log_line("WARN: " + written.error().text);
}

}  // namespace quib

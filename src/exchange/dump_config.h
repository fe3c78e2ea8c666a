#pragma once
// Which hosts' HTTP/2 exchanges are dumped, and where. Configured once at
// start-up, before any connection is accepted, and read-only afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

struct DumpConfig {
    std::string dir;
    // Lower case; a host matches an entry or any subdomain of it.
    std::vector<std::string> hosts;
    // Names this run of the proxy in stream dump names ("r{start ms}"), so a
    // restarted proxy never appends to an earlier run's stream; empty: none.
    std::string run = {};
};

// Dump hosts from TOVARIN_QUIB_DUMP_HOSTS: nothing (unset or empty) gives
// the Claude web-app host; otherwise the value split on ",", each piece
// trimmed and lower-cased, empty pieces dropped (so " , " gives no host).
std::vector<std::string> parse_dump_hosts(std::optional<std::string_view> value);

// Whether `host` (any case) is one of `hosts` or a subdomain of one.
bool matches_dump_host(const std::vector<std::string>& hosts, std::string_view host);

// Reads TOVARIN_QUIB_DUMP_DIR and TOVARIN_QUIB_DUMP_HOSTS, creates the
// directory (missing parts with mode 0700: dumps hold whole prompts and
// answers; an existing directory is left as it is) and logs the outcome.
// Dumps stay off when the directory is not configured or cannot be created.
void load_dump_config();

// The process-wide configuration; nothing while dumps are off.
const std::optional<DumpConfig>& dump_config();

// Whether exchanges with `host` are dumped; false while dumps are off.
bool is_dump_host(std::string_view host);

}  // namespace quib

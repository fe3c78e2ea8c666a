/*
 * Reads the dump settings from the environment once, creates the dump directory, and answers
 * whether a host's exchanges are dumped. Dumps stay off when the directory is unset, empty or
 * cannot be created.
 */
#include "exchange/dump_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/net.h"
#include "exchange/log_format.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"
#include "quib/provider.h"
#include "quib/result.h"

namespace quib {
namespace {

// Written once by load_dump_config before any other thread exists.
std::optional<DumpConfig> g_dump_config;

// mkdir -p with mode 0700 for the parts it creates.
Status create_private_dirs(const std::string& dir) {
    // mkdir is run on each prefix that ends before a "/" and on the whole path: "/a/b" gives "/a"
    // and then "/a/b". Starting at 1 skips the bare root.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(os_error_text(errno));
    }
    // EEXIST is also returned when a non-directory already holds the name, so the final path is
    // checked to be a directory.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

}  // namespace

std::vector<std::string> parse_dump_hosts(std::optional<std::string_view> value) {
    // With no value or an empty value, only kClaudeWebHost is dumped.
    if (!value || value->empty()) return {std::string(kClaudeWebHost)};
    std::vector<std::string> hosts;
    // The "<=" bound lets the piece after the last comma be read; "a, B," gives ["a", "b"] because
    // empty pieces are dropped.
    for (size_t at = 0; at <= value->size();) {
        size_t comma = value->find(',', at);
        if (comma == std::string_view::npos) comma = value->size();
        std::string_view piece = trim_ascii_whitespace(value->substr(at, comma - at));
        if (!piece.empty()) hosts.push_back(ascii_lower(piece));
        at = comma + 1;
    }
    return hosts;
}

bool matches_dump_host(const std::vector<std::string>& hosts, std::string_view host) {
    std::string lower = ascii_lower(host);
    for (const std::string& entry : hosts) {
        if (lower == entry) return true;
        // A suffix match needs a dot boundary: "claude.ai" matches "api.claude.ai" but not
        // "notclaude.ai".
        if (lower.size() > entry.size() && lower.ends_with(entry) && lower[lower.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

void load_dump_config() {
    std::optional<std::string> dir = env_text("TOVARIN_QUIB_DUMP_DIR");
    if (!dir || dir->empty()) return;
    std::optional<std::string> hosts_text = env_text("TOVARIN_QUIB_DUMP_HOSTS");
    // The start time in ms, prefixed with "r", tells one run's stream files apart from another's.
    std::string run_prefix = "r";
    run_prefix += std::to_string(now_ms());
    DumpConfig config{*dir, parse_dump_hosts(hosts_text), std::move(run_prefix)};
    if (Status made = create_private_dirs(config.dir); !made) {
        log_line("WARN: cannot create dump dir " + config.dir + ": " + made.error().text);
        return;
    }
    log_line("exchange dump ENABLED -> " + config.dir + " for hosts " + debug_list(config.hosts));
    g_dump_config = std::move(config);
}

const std::optional<DumpConfig>& dump_config() { return g_dump_config; }

bool is_dump_host(std::string_view host) { return g_dump_config && matches_dump_host(g_dump_config->hosts, host); }

}  // namespace quib

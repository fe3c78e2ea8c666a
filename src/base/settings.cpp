#include "base/settings.h"

#include "quib/env.h"

namespace quib {

std::string derive_key_path(std::string_view ca_path) {
    std::string_view stem = ca_path;
    if (stem.size() >= 4 && stem.ends_with(".pem")) stem.remove_suffix(4);
    return std::string(stem) + ".key";
}

namespace {

// `name` in the CA path's directory. The directory part is everything before
// the last "/", with the trailing slashes of a path like "a//b" collapsed;
// "/x" has the root.
std::string beside_ca(std::string_view ca_path, std::string_view name) {
    size_t slash = ca_path.rfind('/');
    if (slash == std::string_view::npos) return std::string(name);
    std::string_view dir = ca_path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // Built by appending: GCC 12 warns falsely about "literal" + string.
    std::string path = dir.empty() || dir == "/" ? std::string() : utf8_lossy(dir);
    path += '/';
    path += name;
    return path;
}

}  // namespace

std::string derive_spki_path(std::string_view ca_path) { return beside_ca(ca_path, kSpkiFileName); }

std::string derive_bundle_path(std::string_view ca_path) { return beside_ca(ca_path, kBundleFileName); }

std::optional<std::string> traffic_log_path() {
    for (const char* name : {"TOVARIN_QUIB_TRAFFIC_LOG", "TOVARIN_QUIB_LOG_FILE"}) {
        auto value = env_text(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> usage_ledger_path() {
    auto value = env_text("TOVARIN_QUIB_USAGE_LOG");
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<uint16_t> metrics_port() {
    uint16_t port = parse_port(env_text("TOVARIN_QUIB_METRICS_PORT"), 0);
    if (port == 0) return std::nullopt;
    return port;
}

}  // namespace quib

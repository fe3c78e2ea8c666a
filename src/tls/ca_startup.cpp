#include "tls/ca_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quib/env.h"
#include "quib/log.h"
#include "tls/io_error.h"
#include "tls/upstream_tls.h"

namespace quib {
namespace {

constexpr mode_t kPublicFileMode = 0644;

// Creates or truncates `path` and writes `bytes`; the error text on failure.
Status replace_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPublicFileMode);
    if (fd < 0) return fail(os_error_text(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}

void write_stdout(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string default_ca_key_path(std::string_view ca_path) {
    std::string key(ca_path);
    if (key.size() >= 4 && key.ends_with(".pem")) key.resize(key.size() - 4);
    return key + ".key";
}

std::string default_spki_path(std::string_view ca_path) {
    std::string_view path = ca_path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") return std::string(kSpkiFileName);
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) dir = "/";
    std::string joined(dir);
    if (joined.back() != '/') joined.push_back('/');
    return utf8_lossy(joined + std::string(kSpkiFileName));
}

CaPaths ca_paths_from_env() {
    CaPaths paths;
    paths.ca = env_text("TOVARIN_QUIB_PROXY_CA").value_or(std::string(kDefaultCaPath));
    paths.key = env_text("TOVARIN_QUIB_PROXY_CA_KEY").value_or(default_ca_key_path(paths.ca));
    paths.spki = env_text("TOVARIN_QUIB_PROXY_CA_SPKI_FILE").value_or(default_spki_path(paths.ca));
    return paths;
}

Result<std::shared_ptr<CertificateAuthority>> install_ca(const CaPaths& paths) {
    auto ca = load_or_create_ca(paths.ca, paths.key);
    if (!ca) return fail("cannot create CA: " + ca.error());
    if (auto written = replace_file(paths.ca, (*ca)->pem); !written) {
        return fail("cannot write CA to " + paths.ca + ": " + written.error());
    }
    log_line("CA " + std::string((*ca)->generated ? "generated" : "reused") + " at " + paths.ca + " (key " + paths.key +
             ") \u2014 trust it via NODE_EXTRA_CA_CERTS / SSL_CERT_FILE");
    std::string pin = spki_pin(**ca);
    if (auto written = replace_file(paths.spki, pin + "\n"); written) {
        log_line("CA SPKI " + pin + " written to " + paths.spki);
    } else {
        log_line("WARN: cannot write SPKI file " + paths.spki + ": " + written.error());
    }
    write_stdout("SPKI=" + pin + "\n");
    return ca;
}

Result<UpstreamTlsConfigs> build_upstream_tls_configs() {
    auto trust = build_upstream_trust(env_text("TOVARIN_QUIB_PROXY_UPSTREAM_CA"));
    if (!trust) return fail(trust.error());
    for (const std::string& line : trust->log_lines) log_line(line);
    auto h2 = new_upstream_tls_ctx(trust->store.get(), kUpstreamAlpnH2);
    if (!h2) return fail(h2.error());
    auto h1 = new_upstream_tls_ctx(trust->store.get(), kUpstreamAlpnH1);
    if (!h1) return fail(h1.error());
    return UpstreamTlsConfigs{std::move(*h2), std::move(*h1)};
}

}  // namespace quib

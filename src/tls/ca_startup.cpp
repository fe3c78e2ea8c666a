/*
 * Wires up start-up for the CA and upstream TLS. Paths come from the environment, with defaults
 * derived from the CA path. install_ca loads or creates the CA and then writes its certificate and
 * pin. build_upstream_tls_configs builds one trust store that both client contexts share.
 */
#include "tls/ca_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/net.h"
#include "base/settings.h"
#include "quib/env.h"
#include "quib/log.h"
#include "tls/upstream_tls.h"

namespace quib {
namespace {

constexpr mode_t kPublicFileMode = 0644;

// Creates or truncates `path` and writes `bytes`; the error text on failure.
Status replace_file(const std::string& path, std::string_view bytes) {
    // Mode 0644 applies only to a newly created file, less the umask. A failed write still closes
    // the descriptor, and a failed close is reported as an error too.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPublicFileMode);
    if (fd < 0) return fail(os_error_text(errno));
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return fail(written.error().text);
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}

void write_stdout(std::string_view text) { (void)write_all(STDOUT_FILENO, text); }

}  // namespace

CaPaths ca_paths_from_env() {
    CaPaths paths;
    paths.ca = env_text("TOVARIN_QUIB_PROXY_CA").value_or(std::string(kDefaultCaPath));
    // The key and pin defaults derive from the resolved CA path, so setting only the CA variable
    // moves all three files.
    paths.key = env_text("TOVARIN_QUIB_PROXY_CA_KEY").value_or(derive_key_path(paths.ca));
    paths.spki = env_text("TOVARIN_QUIB_PROXY_CA_SPKI_FILE").value_or(derive_spki_path(paths.ca));
    return paths;
}

Result<std::shared_ptr<CertificateAuthority>> install_ca(const CaPaths& paths) {
    auto ca = load_or_create_ca(paths.ca, paths.key);
    if (!ca) return fail("cannot create CA: " + ca.error().text);
    // The CA file is rewritten at every start, with the file's own text when reused. An unwritable
    // CA path is fatal even when the existing files were reused.
    if (auto written = replace_file(paths.ca, (*ca)->pem); !written) {
        return fail("cannot write CA to " + paths.ca + ": " + written.error().text);
    }
    log_line("CA " + std::string((*ca)->generated ? "generated" : "reused") + " at " + paths.ca + " (key " + paths.key +
             ") \u2014 trust it via NODE_EXTRA_CA_CERTS / SSL_CERT_FILE");
    std::string pin = spki_pin(**ca);
    // Only a warning: a pin file that cannot be written does not stop start-up.
    if (auto written = replace_file(paths.spki, pin + "\n"); written) {
        log_line("CA SPKI " + pin + " written to " + paths.spki);
    } else {
        log_line("WARN: cannot write SPKI file " + paths.spki + ": " + written.error().text);
    }
    // The pin line goes to standard output even when the pin file was not written.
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
    return UpstreamTlsConfigs{std::move(*h2), std::move(*h1), std::move(trust->extra_anchor_der)};
}

}  // namespace quib

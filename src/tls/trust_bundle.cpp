/*
 * Builds a client trust bundle as PEM text and writes it to disk so that readers never see a
 * half-written file. `write_trust_bundle` joins the built-in roots, the extra DER anchors and the
 * certificate blocks of the CA text through `trust_bundle_text`, which encodes each one with
 * `certificate_pem_block`. It then hands the text to `replace_file_atomically` and logs the
 * outcome.
 */
#include "tls/trust_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/net.h"
#include "quib/base64.h"
#include "quib/log.h"
#include "quib/trust_roots.h"
#include "tls/pem.h"

namespace quib {
namespace {

constexpr size_t kPemLineWidth = 64;
constexpr mode_t kBundleFileMode = 0644;

}  // namespace

std::string certificate_pem_block(std::string_view der) {
    std::string body = base64_encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // For example, 1000 bytes of DER become 1336 base64 characters: 20 lines of 64 and a last line
    // of 56.
    for (size_t at = 0; at < body.size(); at += kPemLineWidth) {
        out.append(body, at, kPemLineWidth);
        out.push_back('\n');
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

std::string trust_bundle_text(std::string_view roots_pem, std::span<const std::string> extra_anchor_der,
                              std::string_view ca_pem) {
    std::string out(roots_pem);
    // Without this line feed, the first BEGIN line would be glued onto the last roots line.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    for (const std::string& der : extra_anchor_der) out += certificate_pem_block(der);
    for (const PemBlock& block : read_pem_blocks(ca_pem).blocks) {
        if (block.label == kPemCertificateLabel) out += certificate_pem_block(block.der);
    }
    return out;
}

Status replace_file_atomically(const std::string& path, std::string_view bytes) {
    std::string temp = path + ".XXXXXX";
    // mkostemp rewrites the XXXXXX suffix in `temp` in place, so `temp` is the real name for the
    // later rename and unlink.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    UniqueFd owned(fd);
    Status written;
    // Each later step runs only while `written` is still good, so the first error is the one
    // returned.
    if (auto sent = write_all(fd, bytes); !sent) written = fail(sent.error().text);
    if (written && ::fchmod(fd, kBundleFileMode) != 0) written = fail(os_error_text(errno));
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    // The handle is released from `owned` so it is not closed twice, and the close result is
    // checked as one more step that can fail.
    if (written && ::close(owned.release()) != 0) written = fail(os_error_text(errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) ::unlink(temp.c_str());
    return written;
}

void write_trust_bundle(const std::string& path, std::span<const std::string> extra_anchor_der,
                        std::string_view ca_pem) {
    std::string text = trust_bundle_text(builtin_root_pem(), extra_anchor_der, ca_pem);
    if (auto written = replace_file_atomically(path, text); !written) {
        log_line("WARN: cannot write trust bundle " + path + ": " + written.error().text);
        return;
    }
    log_line("trust bundle written to " + path + " (built-in roots, " + std::to_string(extra_anchor_der.size()) +
             " upstream CA cert(s), proxy CA)");
}

}  // namespace quib

#pragma once
// The client trust bundle written beside the CA certificate at every start:
// the built-in public roots, the operator's extra upstream anchors, then the
// proxy CA. A client that replaces its default roots with this one file
// (SSL_CERT_FILE and friends) reaches intercepted hosts through the proxy CA
// and blind-tunnelled hosts through the same roots the proxy itself trusts.
#include <span>
#include <string>
#include <string_view>

#include "quib/result.h"

namespace quib {

// One certificate (DER) as a PEM block with 64-column base64 lines.
std::string certificate_pem_block(std::string_view der);

// The bundle text: `roots_pem` as given (ending in a line feed), each of
// `extra_anchor_der` as a PEM block, then every certificate block of
// `ca_pem` re-encoded (anything else in the CA text, such as a key, is left
// out). Pure: text in, text out.
std::string trust_bundle_text(std::string_view roots_pem, std::span<const std::string> extra_anchor_der,
                              std::string_view ca_pem);

// Replaces `path` with `bytes` so that a reader sees either the old file or
// the whole new one: written to a temporary file in the same directory
// (mode 0644), flushed, then renamed over `path`. The temporary file is
// removed on failure. The error is the operating system's text.
Status replace_file_atomically(const std::string& path, std::string_view bytes);

// Writes the bundle of the built-in roots, the extra anchors and the CA to
// `path`, logging "trust bundle written to {path} ..." or the WARN line on
// failure (start-up goes on either way).
void write_trust_bundle(const std::string& path, std::span<const std::string> extra_anchor_der,
                        std::string_view ca_pem);

}  // namespace quib

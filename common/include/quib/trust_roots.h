#pragma once
// The built-in public web-PKI root certificates, embedded at build time from
// Debian's ca-certificates bundle. Used for upstream TLS and by the reporter.
#include <string>

#include <openssl/x509.h>

namespace quib {

// PEM text of every built-in root certificate, put together on each call
// (from the program's read-only data), so that no copy outlives its use.
std::string builtin_root_pem();

// A new X509_STORE holding the built-in roots (the caller owns it), and the
// number of certificates added through `added` when not null.
X509_STORE* new_builtin_root_store(size_t* added = nullptr);

}  // namespace quib

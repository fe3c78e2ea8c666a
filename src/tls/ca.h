#pragma once
// The proxy's certificate authority: a self-signed P-256 CA created once or
// reused from its files, and per-host leaf certificates minted on demand and
// cached for the life of the process.
//
// Both kinds of certificate use fixed parameters (subject, extensions,
// validity 2020-01-01 to 2035-01-01 UTC), so a CA rebuilt from a stored key
// issues leaves that verify against the CA file of an earlier start.
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quib/result.h"
#include "tls/openssl.h"

namespace quib {

inline constexpr std::string_view kCaCommonName = "QUIB Proxy CA";
// Length of the standard base64 text of a SHA-256 digest.
inline constexpr size_t kSpkiPinLength = 44;

struct CachedLeaf {
    std::string cert_der;
    std::string key_pkcs8_der;
};

// Host text (exact bytes, no case folding) → leaf. Only grows; one mutex
// guards lookups and minting alike.
struct LeafCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedLeaf> leaves;
};

struct CertificateAuthority {
    // The CA certificate rebuilt from the CA parameters and `key`; the issuer of every leaf.
    X509Ptr signing_cert;
    EvpPkeyPtr key;
    // Text stored at the CA path: for a reused CA the file's content as read.
    std::string pem;
    // The CA certificate sent to clients as the second element of each chain.
    std::string ca_der;
    LeafCache leaf_cache;
    // True when the CA was created at this start.
    bool generated = false;
};

// A chain [leaf DER, CA DER] and the leaf's private key (PKCS#8 DER).
struct LeafCredentials {
    std::vector<std::string> chain_der;
    std::string key_pkcs8_der;
};

// Reuses the CA when both files are readable UTF-8 text and the key file
// holds a usable private key; otherwise generates a new P-256 CA and writes
// the certificate (PEM) and key (PKCS#8 PEM, mode 0600) to the two paths,
// ignoring write failures. Fails only when key generation or signing fails.
Result<std::shared_ptr<CertificateAuthority>> load_or_create_ca(const std::string& ca_path,
                                                                const std::string& key_path);

// Standard base64 (with padding) of the SHA-256 of the CA key's DER
// SubjectPublicKeyInfo: always kSpkiPinLength characters.
std::string spki_pin(const CertificateAuthority& ca);

// The cached leaf for `host`, minting and caching one first when absent.
// Fails for a host that is neither an IP address nor ASCII, or when signing
// fails; the cache is then unchanged.
Result<LeafCredentials> mint_leaf(CertificateAuthority& ca, std::string_view host);

// Whether `host` parses as an IPv4 or IPv6 address literal.
bool is_ip_address(std::string_view host);

}  // namespace quib

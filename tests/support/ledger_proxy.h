#pragma once
// A proxy that keeps a usage ledger and serves metrics, in front of a
// loopback TLS upstream (127.0.0.1, made an Anthropic host by a whitelist
// rule) that answers every completion with the usage its path asks for.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {

struct Completion {
    std::string model;
    uint64_t input = 0;       // fresh input tokens
    uint64_t cache_read = 0;
    uint64_t output = 0;
};

class LedgerProxy {
public:
    // The ledger starts with `seed` (its lines, line feeds included).
    explicit LedgerProxy(const std::string& seed = "");
    LedgerProxy(const LedgerProxy&) = delete;
    LedgerProxy& operator=(const LedgerProxy&) = delete;

    // Sends the completions over one tunnel and waits until the ledger holds
    // a line for each.
    void complete(const std::vector<Completion>& completions);

    const std::string& ledger_path() const { return ledger_; }
    uint16_t metrics_port() const { return metrics_port_; }
    std::string metrics_url(std::string_view path) const;
    ProxyProcess& proxy() { return *proxy_; }

private:
    TempDir files_;
    TestCa upstream_ca_;
    TestLeaf leaf_;
    TlsServer upstream_;
    std::string ledger_;
    uint16_t metrics_port_;
    size_t ledger_lines_ = 0;
    std::unique_ptr<ProxyProcess> proxy_;
};

}  // namespace quib::test

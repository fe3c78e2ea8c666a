/*
 * Sets up a proxy process between a test client and an HTTP/1.1 TLS upstream, which answers each
 * request with usage figures copied from the request's own JSON body. The constructor creates the
 * upstream CA and leaf, starts the upstream, seeds the ledger file and launches the proxy with its
 * environment. complete then sends requests through one tunnel and waits for the ledger to grow.
 */
#include "support/ledger_proxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quib/base64.h"
#include "support/net.h"

namespace quib::test {
namespace {

const std::string kWhitelist = R"({"version":1,"rules":[{"host":"127.0.0.1","provider":"anthropic"}]})";

// POST /complete with a JSON body naming the usage to answer with.
void serve_completions(TlsPeer& peer) {
    // Serves requests on one connection until read_request finds none. Each reply's model and
    // token counts are copied from the request body; missing keys give 0 or an empty model.
    while (auto request = read_request(peer)) {
        auto asked = nlohmann::json::parse(request->body, nullptr, false);
        nlohmann::json usage{{"input_tokens", asked.value("input", 0)},
                             {"cache_read_input_tokens", asked.value("cache_read", 0)},
                             {"output_tokens", asked.value("output", 0)}};
        std::string body = nlohmann::json{{"model", asked.value("model", "")}, {"usage", usage}}.dump();
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

}  // namespace

// Members are built in declaration order, so files_ exists before ledger_ takes a path from it.
LedgerProxy::LedgerProxy(const std::string& seed)
    : upstream_ca_(make_test_ca("Ledger Upstream CA")),
      leaf_(issue_test_leaf(upstream_ca_, {"127.0.0.1"})),
      upstream_(leaf_, serve_completions),
      ledger_(files_.file("usage.jsonl")),
      metrics_port_(free_port()) {
    write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
    write_file(ledger_, seed);
    // Counts the seed's lines, so complete knows how many lines to wait for.
    ledger_lines_ = lines_of(seed).size();
    proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
        {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
        {"TOVARIN_QUIB_WHITELIST", base64_encode(kWhitelist)},
        {"TOVARIN_QUIB_USAGE_LOG", ledger_},
        {"TOVARIN_QUIB_METRICS_PORT", std::to_string(metrics_port_)},
    });
}

void LedgerProxy::complete(const std::vector<Completion>& completions) {
    {
        // The inner scope closes the tunnel before the wait below.
        TlsPeer peer = tls_through_proxy(proxy_->port(), "127.0.0.1", upstream_.port(), proxy_->ca_path());
        for (const Completion& c : completions) {
            std::string body = nlohmann::json{{"model", c.model},
                                              {"input", c.input},
                                              {"cache_read", c.cache_read},
                                              {"output", c.output},
                                              {"messages", nlohmann::json::array()}}
                                   .dump();
            ASSERT_TRUE(peer.write("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
            // Each response is read before the next request is sent, so requests never overlap on
            // the tunnel.
            ASSERT_TRUE(read_response(peer, "POST").has_value());
        }
    }
    ledger_lines_ += completions.size();
    // The ledger line may be written after the response reaches the client, so the file is polled
    // until it holds at least the expected count. On timeout, the proxy's stderr is printed.
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(ledger_)).size() >= ledger_lines_; }))
        << proxy_->stderr_text();
}

std::string LedgerProxy::metrics_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(metrics_port_) + std::string(path);
}

}  // namespace quib::test

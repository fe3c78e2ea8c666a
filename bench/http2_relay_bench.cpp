// One HTTP/2 connection through the built quib-proxy next to the same client
// talking to the same loopback h2 server directly, in the same run:
// multiplexed small requests per second, and bulk download bytes per second.
// The proxy runs with decrypt-all (relay only) and, for "metered", with a
// whitelist rule that makes the host an Anthropic host (relay and metering).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "quib/base64.h"
#include "support/h2_client.h"
#include "support/h2_server.h"
#include "support/net.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"

namespace quib::test {
namespace {

constexpr int kStreamsPerRound = 100;
constexpr size_t kSmallBody = 100;
constexpr size_t kBulkBody = 64 * 1024 * 1024;

enum class Path { Direct, Proxy, Metered };

H2Reply route(const H2Request& r) {
    static const std::string bulk(kBulkBody, 'b');
    static const std::string small(kSmallBody, 's');
    H2Reply reply;
    reply.headers = {{"content-type", "application/octet-stream"}};
    reply.body = r.path == "/bulk" ? bulk : small;
    return reply;
}

// Upstream, proxies and CA files shared by every benchmark of the run.
struct Setup {
    Setup()
        : ca(make_test_ca("Bench Upstream CA")), leaf(issue_test_leaf(ca, {"localhost"})), server(leaf, route) {
        write_file(files.file("upstream-ca.pem"), ca.cert_pem);
        std::string upstream_ca = files.file("upstream-ca.pem");
        proxy = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", upstream_ca},
            {"TOVARIN_QUIB_PROXY_DECRYPT_ALL", std::string("1")},
        });
        metering_proxy = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", upstream_ca},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
        });
    }

    std::unique_ptr<H2Client> connect(Path path) {
        switch (path) {
            case Path::Direct:
                return std::make_unique<H2Client>(connect_loopback(server.port()), "localhost",
                                                  files.file("upstream-ca.pem"));
            case Path::Proxy:
                return std::make_unique<H2Client>(proxy->port(), "localhost", server.port(), proxy->ca_path());
            case Path::Metered:
                return std::make_unique<H2Client>(metering_proxy->port(), "localhost", server.port(),
                                                  metering_proxy->ca_path());
        }
        return nullptr;
    }

    TempDir files;
    TestCa ca;
    TestLeaf leaf;
    H2Server server;
    std::unique_ptr<ProxyProcess> proxy;
    std::unique_ptr<ProxyProcess> metering_proxy;
};

Setup& setup() {
    static Setup s;
    return s;
}

// Runs `paths` requests at once on `client` and waits for all of them.
bool round_trip(H2Client& client, const std::string& path, int streams) {
    std::vector<int32_t> ids;
    for (int i = 0; i < streams; ++i) ids.push_back(client.submit("GET", path));
    bool ok = client.run_until([&] {
        for (int32_t id : ids) {
            if (!client.response(id).closed) return false;
        }
        return true;
    });
    for (int32_t id : ids) client.forget(id);
    return ok;
}

void BM_MultiplexedRequests(benchmark::State& state) {
    auto client = setup().connect(static_cast<Path>(state.range(0)));
    round_trip(*client, "/small", kStreamsPerRound);  // warm up the connection
    for (auto _ : state) {
        if (!round_trip(*client, "/small", kStreamsPerRound)) state.SkipWithError("connection ended");
    }
    state.SetItemsProcessed(state.iterations() * kStreamsPerRound);
}

void BM_Bulk(benchmark::State& state) {
    auto client = setup().connect(static_cast<Path>(state.range(0)));
    client->keep_bodies(false);
    for (auto _ : state) {
        if (!round_trip(*client, "/bulk", 1)) state.SkipWithError("connection ended");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulkBody));
}

void paths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"path"});
    for (Path p : {Path::Direct, Path::Proxy, Path::Metered}) b->Arg(static_cast<int>(p));
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MultiplexedRequests)->Apply(paths);
BENCHMARK(BM_Bulk)->Apply(paths);

}  // namespace
}  // namespace quib::test

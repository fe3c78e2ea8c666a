// The one-line client set-up: `eval "$(quib-proxy env)"`, then real clients
// (curl, Python requests and httpx, Node's https) reach an intercepted host
// and a blind-tunnelled host through the running proxy with no further flag,
// trusting both through the bundle the proxy writes beside its CA.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quib/base64.h"
#include "quib/trust_roots.h"
#include "support/h2_server.h"
#include "support/net.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Loopback addresses other than 127.0.0.1, so that the NO_PROXY of
// `quib-proxy env` (localhost, 127.0.0.1, ::1) does not send the clients
// around the proxy.
constexpr const char* kInterceptedHost = "127.0.0.2";
// No whitelist rule names this host, so the proxy is expected to blind-tunnel it.
constexpr const char* kBlindHost = "127.0.0.3";

// Debian's interpreter, which has python3-requests and python3-httpx (a
// python3 first in PATH may be another one without them).
constexpr const char* kPython = "/usr/bin/python3";

// Builds the CONNECT tunnel to HTTPS_PROXY by hand and runs TLS over the returned socket. The
// target URL is the script's first argument. The script prints the body and exits 0 only on status
// 200, and any error exits 1.
constexpr const char* kNodeGet = R"JS(
const http = require('http'), https = require('https'), tls = require('tls');
const target = new URL(process.argv[1]);
const proxy = new URL(process.env.HTTPS_PROXY);
const fail = (e) => { console.error(String(e)); process.exit(1); };
const connect = http.request({host: proxy.hostname, port: proxy.port, method: 'CONNECT',
                              path: target.hostname + ':' + target.port});
connect.on('connect', (res, socket) => {
  if (res.statusCode !== 200) fail('CONNECT answered ' + res.statusCode);
  https.get({host: target.hostname, port: target.port, path: target.pathname, agent: false,
             createConnection: () => tls.connect({socket, host: target.hostname})}, (r) => {
    let body = '';
    r.setEncoding('utf8');
    r.on('data', (d) => { body += d; });
    r.on('end', () => { process.stdout.write(body); process.exit(r.statusCode === 200 ? 0 : 1); });
  }).on('error', fail);
});
connect.on('error', fail);
connect.end();
)JS";

// The body is captured by copy. Each request on a kept-alive connection gets the same reply with a
// Content-Length, until read_request reports no more requests.
TlsServer::Handler answer_with(std::string body) {
    return [body](TlsPeer& peer) {
        while (read_request(peer)) {
            peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
        }
    };
}

// The path is always "/", so a target differs only by host and port.
std::string url(const char* host, uint16_t port) { return "https://" + std::string(host) + ":" + std::to_string(port) + "/"; }

// Starts three upstream servers whose leaf certificates are issued by a test CA. Writes that CA to
// a file and only then starts the proxy with it as an extra upstream CA. The whitelist names only
// the intercepted host, and the debug log records each decrypt or blind decision on stderr.
class ClientSetup : public testing::Test {
protected:
    ClientSetup()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          intercepted_(issue_test_leaf(upstream_ca_, {kInterceptedHost}), answer_with("intercepted ok"), kInterceptedHost),
          intercepted_h2_(issue_test_leaf(upstream_ca_, {kInterceptedHost}),
                          [](const H2Request&) {
                              H2Reply reply;
                              reply.body = "intercepted ok";
                              return reply;
                          },
                          H2Server::Options{.address = kInterceptedHost}),
          blind_(issue_test_leaf(upstream_ca_, {kBlindHost}), answer_with("blind ok"), kBlindHost) {
        // Has to run before the proxy starts, which is why proxy_ is created in the body rather
        // than in the initializer list.
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":")" + std::string(kInterceptedHost) +
                           R"(","provider":"anthropic"}]})")},
        });
    }

    // Runs `argv` in a shell that first evaluates `quib-proxy env` for this
    // proxy; the caller's proxy and trust variables are cleared first.
    CommandResult run_with_client_env(const std::vector<std::string>& argv) {
        // "sh" becomes $0, so the appended argv lands in "$@". The exec replaces the shell with
        // the client, so the exit code and output are the client's own.
        std::vector<std::string> full = {"/bin/sh", "-c", "eval \"$(\"$QUIB_BINARY\" env)\" && exec \"$@\"", "sh"};
        full.insert(full.end(), argv.begin(), argv.end());
        EnvOverrides env = clean_proxy_env();
        env["QUIB_BINARY"] = QUIB_PROXY_BINARY;
        env["TOVARIN_QUIB_PROXY_PORT"] = std::to_string(proxy_->port());
        env["TOVARIN_QUIB_PROXY_CA"] = proxy_->ca_path();
        // Clears these so that only what `quib-proxy env` exports steers the clients.
        for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "SSL_CERT_DIR", "NODE_OPTIONS"}) {
            env[name] = std::nullopt;
        }
        return run_command(full, 60s, env);
    }

    TempDir files_;
    TestCa upstream_ca_;
    // The provider host twice: HTTP/1.1 only, and HTTP/2 for clients that
    // negotiate it (the proxy then needs h2 upstream too).
    TlsServer intercepted_;
    H2Server intercepted_h2_;
    TlsServer blind_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ClientSetup, EveryClientReachesAnInterceptedAndABlindHostWithNoFurtherFlag) {
    ASSERT_TRUE(proxy_->wait_for_stderr("added 1 upstream CA cert(s)"));
    struct Client {
        const char* name;
        std::vector<std::string> argv;  // the URL is appended
        bool negotiates_h2;
    };
    // Only curl is pointed at the HTTP/2 server for the intercepted host. The other clients use
    // the HTTP/1.1 one.
    const Client clients[] = {
        {"curl", {"curl", "--silent", "--show-error", "--fail", "--max-time", "30"}, true},
        {"python requests",
         {kPython, "-c",
          "import sys, requests\nr = requests.get(sys.argv[1], timeout=30)\nr.raise_for_status()\n"
          "sys.stdout.write(r.text)"},
         false},
        {"python httpx",
         {kPython, "-c",
          "import sys, httpx\nr = httpx.get(sys.argv[1], timeout=30)\nr.raise_for_status()\n"
          "sys.stdout.write(r.text)"},
         false},
        {"node https", {"node", "-e", kNodeGet}, false},
    };
    for (const Client& client : clients) {
        struct Target {
            const char* host;
            uint16_t port;
            const char* body;
        };
        // Each client fetches from both hosts, and each body tells which server answered.
        const Target targets[] = {
            {kInterceptedHost, client.negotiates_h2 ? intercepted_h2_.port() : intercepted_.port(), "intercepted ok"},
            {kBlindHost, blind_.port(), "blind ok"},
        };
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(client.name) + " to " + target.host);
            std::vector<std::string> argv = client.argv;
            argv.push_back(url(target.host, target.port));
            CommandResult result = run_with_client_env(argv);
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(result.out, target.body);
        }
    }
    // Each client went through the proxy, intercepted where the rule says and blind elsewhere.
    std::string err = proxy_->stderr_text();
    // Each client makes one request to each host, so every decision line must appear exactly once
    // per client.
    size_t n = std::size(clients);
    EXPECT_EQ(count_of(err, "decrypt " + std::string(kInterceptedHost) + ":"), n) << err;
    EXPECT_EQ(count_of(err, " (provider Some(Anthropic))"), n) << err;
    EXPECT_EQ(count_of(err, "blind-tunnel " + std::string(kBlindHost) + ":" + std::to_string(blind_.port()) +
                                " (provider None)"),
              n)
        << err;
}

TEST_F(ClientSetup, LoopbackStaysDirect) {
    TlsServer local(issue_test_leaf(upstream_ca_, {"127.0.0.1"}), answer_with("direct ok"));
    CommandResult result =
        run_with_client_env({"curl", "--silent", "--show-error", "--fail", "--max-time", "30", url("127.0.0.1", local.port())});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "direct ok");
    EXPECT_EQ(proxy_->stderr_text().find(":" + std::to_string(local.port()) + " (provider"), std::string::npos);
}

// The exports follow TOVARIN_QUIB_PROXY_PORT, and the bundle path is the CA's directory plus a
// fixed file name. An unknown shell, a --shell with no value, or an unknown flag must each exit 2,
// with usage on stderr and nothing on stdout.
TEST(EnvCommand, FollowsTheProxySettingsAndRefusesUnknownShells) {
    EnvOverrides env = clean_proxy_env();
    env["TOVARIN_QUIB_PROXY_PORT"] = "9123";
    env["TOVARIN_QUIB_PROXY_CA"] = "/srv/quib/ca.pem";
    CommandResult sh = run_command({QUIB_PROXY_BINARY, "env"}, 20s, env);
    EXPECT_EQ(sh.exit_code, 0);
    EXPECT_NE(sh.out.find("export HTTPS_PROXY='http://127.0.0.1:9123'\n"), std::string::npos) << sh.out;
    EXPECT_NE(sh.out.find("export SSL_CERT_FILE='/srv/quib/quib_proxy_bundle.pem'\n"), std::string::npos) << sh.out;
    EXPECT_EQ(sh.err, "");

    CommandResult fish = run_command({QUIB_PROXY_BINARY, "env", "--shell", "fish"}, 20s, env);
    EXPECT_EQ(fish.exit_code, 0);
    EXPECT_TRUE(fish.out.starts_with("set -gx HTTPS_PROXY 'http://127.0.0.1:9123'\n")) << fish.out;

    for (std::vector<std::string> args : {std::vector<std::string>{"--shell", "bash"}, {"--shell"}, {"--bogus"}}) {
        // Puts the binary and the "env" subcommand in front of each bad argument list.
        args.insert(args.begin(), {QUIB_PROXY_BINARY, "env"});
        SCOPED_TRACE(args.back());
        CommandResult bad = run_command(args, 20s, env);
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err, "usage: quib-proxy env [--shell sh|fish]\n");
    }
}

// Two starts with the same CA path. Each start must log one "bundle written" line and write the
// built-in roots followed by the proxy's CA.
TEST(TrustBundleFile, WrittenAtEveryStartWithTheRootsThenTheCaAndReplacedWhole) {
    TempDir dir;
    const std::string ca_path = dir.file("ca.pem");
    const std::string bundle_path = dir.file("quib_proxy_bundle.pem");
    ino_t inodes[2] = {};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ProxyProcess proxy(EnvOverrides{{"TOVARIN_QUIB_PROXY_CA", ca_path}});
        std::string err = proxy.stderr_text();
        EXPECT_EQ(count_of(err, "[quib-proxy] trust bundle written to " + bundle_path + " "), 1u) << err;
        std::string bundle = read_file(bundle_path);
        EXPECT_TRUE(bundle.starts_with(builtin_root_pem()));
        EXPECT_TRUE(bundle.ends_with(read_file(ca_path)));
        struct stat st {};
        ASSERT_EQ(::stat(bundle_path.c_str(), &st), 0);
        inodes[start] = st.st_ino;
    }
    // A rewrite in place keeps the inode. A new file renamed over the old one gets a different
    // inode.
    EXPECT_NE(inodes[0], inodes[1]) << "the bundle was rewritten in place instead of renamed over";
}

}  // namespace
}  // namespace quib::test

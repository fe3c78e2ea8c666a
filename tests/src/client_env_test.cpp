// `quib-proxy env`: the lines it prints for each shell, and quoting that
// keeps any CA path literal when the shell evaluates them.
#include <gtest/gtest.h>

#include "app/client_env.h"
#include "support/process.h"

namespace quib {
namespace {

// Every CA variable gets the bundle path (the third field), never the CA path (the second). The
// proxy variables and NO_PROXY appear in both upper and lower case, and NO_PROXY lists the
// loopback names.
TEST(ClientEnv, ShLinesPointEveryClientAtTheProxyAndTheBundle) {
    ClientEnv env{8888, "/var/lib/quib-proxy/ca.pem", "/var/lib/quib-proxy/quib_proxy_bundle.pem"};
    EXPECT_EQ(client_env_text(env, ClientShell::Sh),
              "export HTTPS_PROXY='http://127.0.0.1:8888'\n"
              "export https_proxy='http://127.0.0.1:8888'\n"
              "export NO_PROXY='localhost,127.0.0.1,::1'\n"
              "export no_proxy='localhost,127.0.0.1,::1'\n"
              "export NODE_EXTRA_CA_CERTS='/var/lib/quib-proxy/quib_proxy_bundle.pem'\n"
              "export SSL_CERT_FILE='/var/lib/quib-proxy/quib_proxy_bundle.pem'\n"
              "export REQUESTS_CA_BUNDLE='/var/lib/quib-proxy/quib_proxy_bundle.pem'\n"
              "export CURL_CA_BUNDLE='/var/lib/quib-proxy/quib_proxy_bundle.pem'\n"
              "export GIT_SSL_CAINFO='/var/lib/quib-proxy/quib_proxy_bundle.pem'\n"
              "export PIP_CERT='/var/lib/quib-proxy/quib_proxy_bundle.pem'\n");
}

// Inside fish single quotes, a quote becomes \' and a backslash becomes \\. The raw string in the
// expected line keeps those backslashes literal.
TEST(ClientEnv, FishLinesEscapeQuotesAndBackslashes) {
    ClientEnv env{9000, "ca.pem", R"(/tmp/it's\here.pem)"};
    std::string text = client_env_text(env, ClientShell::Fish);
    EXPECT_TRUE(text.starts_with("set -gx HTTPS_PROXY 'http://127.0.0.1:9000'\n")) << text;
    EXPECT_NE(text.find(R"(set -gx SSL_CERT_FILE '/tmp/it\'s\\here.pem')" "\n"), std::string::npos) << text;
}

TEST(ClientEnv, ShEvaluatesAnyPathLiterally) {
    const char* const kPaths[] = {
        "/tmp/plain.pem", "/tmp/with space.pem", "/tmp/it's.pem", "/tmp/$(touch /tmp/quib-pwned).pem",
        "/tmp/back\\slash \"dq\" `tick` *.pem",
    };
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        // The CA path is left empty, so only the bundle path can reach SSL_CERT_FILE.
        std::string text = client_env_text(ClientEnv{8888, "", path}, ClientShell::Sh);
        // The lines reach the shell through QUIB_LINES rather than being pasted into the -c
        // script, so the eval under test is the only evaluation. printf %s adds no newline, so the
        // output must equal the path byte for byte. If quoting failed, the $(...) path would run
        // touch and print a different value.
        auto result = test::run_command({"/bin/sh", "-c", "eval \"$QUIB_LINES\" && printf %s \"$SSL_CERT_FILE\""},
                                        std::chrono::seconds(20), {{"QUIB_LINES", text}});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, path);
    }
}

TEST(ClientEnv, OnlyShAndFishAreShells) {
    EXPECT_EQ(client_shell_named("sh"), ClientShell::Sh);
    EXPECT_EQ(client_shell_named("fish"), ClientShell::Fish);
    // Names must match exactly: other shells, other letter case and trailing whitespace all give
    // no shell.
    for (std::string_view name : {"", "bash", "FISH", "sh "}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(client_shell_named(name).has_value());
    }
}

}  // namespace
}  // namespace quib

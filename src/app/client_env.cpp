#include "app/client_env.h"

#include <unistd.h>

#include "base/net.h"
#include "base/settings.h"
#include "quib/env.h"

namespace quib {
namespace {

// Loopback stays direct: the proxy speaks only CONNECT, so local services
// reached through it would fail.
constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";

// Variables that name a file of trust anchors replacing (or, for Node,
// extending) the client's default roots. All of them get the bundle, so
// every client trusts the proxy CA and what the proxy trusts upstream.
constexpr std::string_view kBundleVariables[] = {
    "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "GIT_SSL_CAINFO", "PIP_CERT",
};

constexpr std::string_view kUsage = "usage: quib-proxy env [--shell sh|fish]\n";

// Single quotes: sh knows no escapes inside them, so a quote is closed,
// written escaped and reopened; fish knows \' and \\ inside them.
std::string quoted(std::string_view value, ClientShell shell) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += shell == ClientShell::Sh ? "'\\''" : "\\'";
        } else if (c == '\\' && shell == ClientShell::Fish) {
            out += "\\\\";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string assignment(std::string_view name, std::string_view value, ClientShell shell) {
    switch (shell) {
        case ClientShell::Sh:
            return "export " + std::string(name) + "=" + quoted(value, shell) + "\n";
        case ClientShell::Fish:
            return "set -gx " + std::string(name) + " " + quoted(value, shell) + "\n";
    }
    return {};
}

}  // namespace

ClientEnv client_env_from_environment() {
    ClientEnv env;
    env.port = parse_port(env_text("TOVARIN_QUIB_PROXY_PORT"), kDefaultPort);
    env.ca_path = env_text("TOVARIN_QUIB_PROXY_CA").value_or(std::string(kDefaultCaPath));
    env.bundle_path = derive_bundle_path(env.ca_path);
    return env;
}

std::optional<ClientShell> client_shell_named(std::string_view name) {
    if (name == "sh") return ClientShell::Sh;
    if (name == "fish") return ClientShell::Fish;
    return std::nullopt;
}

std::string client_env_text(const ClientEnv& env, ClientShell shell) {
    std::string proxy = "http://127.0.0.1:" + std::to_string(env.port);
    std::string out;
    out += assignment("HTTPS_PROXY", proxy, shell);
    out += assignment("https_proxy", proxy, shell);
    out += assignment("NO_PROXY", kNoProxy, shell);
    out += assignment("no_proxy", kNoProxy, shell);
    for (std::string_view name : kBundleVariables) out += assignment(name, env.bundle_path, shell);
    return out;
}

int run_env_command(std::span<const std::string_view> args) {
    ClientShell shell = ClientShell::Sh;
    for (size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string_view> name;
        if (args[i] == "--shell" && i + 1 < args.size()) {
            name = args[++i];
        } else if (args[i].starts_with("--shell=")) {
            name = args[i].substr(8);
        }
        std::optional<ClientShell> named = name ? client_shell_named(*name) : std::nullopt;
        if (!named) {
            (void)write_all(STDERR_FILENO, kUsage);
            return 2;
        }
        shell = *named;
    }
    return write_all(STDOUT_FILENO, client_env_text(client_env_from_environment(), shell)) ? 0 : 1;
}

}  // namespace quib

#pragma once
// `quib-proxy env [--shell sh|fish]`: the environment a sandbox needs to go
// through this proxy, printed as shell lines so that
// `eval "$(quib-proxy env)"` is the whole client set-up. The values come from
// the same variables the proxy reads at start-up (port and CA path).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quib {

enum class ClientShell { Sh, Fish };

struct ClientEnv {
    uint16_t port = 0;
    std::string ca_path;
    std::string bundle_path;
};

// From TOVARIN_QUIB_PROXY_PORT and TOVARIN_QUIB_PROXY_CA, as start-up reads them.
ClientEnv client_env_from_environment();

// "sh" or "fish"; nothing for any other name.
std::optional<ClientShell> client_shell_named(std::string_view name);

// The lines setting HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy (loopback),
// NODE_EXTRA_CA_CERTS and the bundle variables of the common TLS clients,
// every value quoted for `shell` so that any path is taken literally.
std::string client_env_text(const ClientEnv& env, ClientShell shell);

// Runs the command with the arguments after "env"; the process exit status
// (2 with a usage line on standard error for bad arguments).
int run_env_command(std::span<const std::string_view> args);

}  // namespace quib

/*
 * Starts the proxy binary for one test in a fresh directory, with every inherited TOVARIN_QUIB_
 * variable unset and a free port chosen. It retries when another process takes that port first.
 */
#include "support/proxy_process.h"

#include <signal.h>

#include <cstring>
#include <stdexcept>

#include "support/net.h"

extern char** environ;

namespace quib::test {

EnvOverrides clean_proxy_env() {
    EnvOverrides env;
    for (char** e = environ; *e != nullptr; ++e) {
        // 13 is the length of the TOVARIN_QUIB_ prefix.
        if (std::strncmp(*e, "TOVARIN_QUIB_", 13) == 0) {
            std::string entry(*e);
            env[entry.substr(0, entry.find('='))] = std::nullopt;
        }
    }
    return env;
}

ProxyProcess::ProxyProcess(EnvOverrides env, std::vector<std::string> launcher) {
    // The binary goes last, so any launcher arguments come before it.
    launcher.emplace_back(std::string_view(QUIB_PROXY_BINARY));
    EnvOverrides full = clean_proxy_env();
    // Set before the caller's env is merged, so callers can override the CA path.
    full["TOVARIN_QUIB_PROXY_CA"] = dir_.file("ca.pem");
    for (auto& [name, value] : env) full[name] = value;
    bool fixed_port = env.contains("TOVARIN_QUIB_PROXY_PORT");
    // A port picked as free can be taken by someone else before the proxy
    // binds it; try again with another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!fixed_port) {
            port_ = free_port();
            full["TOVARIN_QUIB_PROXY_PORT"] = std::to_string(port_);
        }
        // Replacing child_ destroys the previous attempt, whose destructor kills it if it still
        // runs.
        child_ = std::make_unique<ChildProcess>(launcher, full, dir_.path());
        // With a caller-chosen port nothing is awaited or retried.
        if (fixed_port) return;
        if (child_->wait_for_stderr("listening on 127.0.0.1:")) return;
        if (child_->stderr_text().find("FATAL: cannot bind") == std::string::npos) {
            throw std::runtime_error("proxy did not start: " + child_->stderr_text());
        }
    }
    throw std::runtime_error("proxy could not bind a port");
}

ProxyProcess::~ProxyProcess() {
    if (child_) {
        child_->signal(SIGKILL);
        child_->wait_exit(5s);
    }
}

std::string ProxyProcess::proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quib::test

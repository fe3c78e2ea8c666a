#pragma once
// The built quib-proxy binary, started for one test with its own CA files
// and a free port, and stopped at the end.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace quib::test {

class ProxyProcess {
public:
    // Starts the proxy with `env` on top of a clean test environment (every
    // TOVARIN_QUIB_ variable of the caller removed, CA files in a temporary
    // directory, a free port) and waits for its "listening on" line. A
    // `launcher` (e.g. {"prlimit", "--nofile=128"}) runs the binary: it must
    // exec it, so the child's pid stays the proxy's.
    explicit ProxyProcess(EnvOverrides env = {}, std::vector<std::string> launcher = {});
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }
    std::string ca_path() const { return dir_.file("ca.pem"); }
    std::string stderr_text() const { return child_->stderr_text(); }
    std::string stdout_text() const { return child_->stdout_text(); }
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit = 20s) const {
        return child_->wait_for_stderr(needle, limit);
    }
    bool wait_for_stderr_count(const std::string& needle, size_t count, std::chrono::milliseconds limit = 20s) const {
        return child_->wait_for_stderr_count(needle, count, limit);
    }
    ChildProcess& child() { return *child_; }
    // "http://127.0.0.1:{port}" for curl's --proxy.
    std::string proxy_url() const;

private:
    TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

// The variables a proxy test starts from: all TOVARIN_QUIB_ ones unset.
EnvOverrides clean_proxy_env();

}  // namespace quib::test

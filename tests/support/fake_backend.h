#pragma once
// A loopback stand-in for the reporter's backend: tests/support/fake_backend.py
// run as a child process. It records every request and answers from a plan
// the test sets; tests wait for requests by polling with a time limit.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib::test {

struct RecordedRequest {
    double t_ms = 0;  // the server's monotonic clock at arrival
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    int peer_port = 0;
};

struct PlannedReply {
    int status = 200;
    std::string body;
};

class FakeBackend {
public:
    struct Tls {
        std::string cert_path;
        std::string key_path;
    };

    // Starts the server; check ok() before use.
    explicit FakeBackend(std::optional<Tls> tls = std::nullopt);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" (or https).
    std::string url() const;

    // Answers for `path`: `replies` in order, then `fallback` for ever (or
    // the built-in answer when absent).
    void plan(std::string_view path, const std::vector<PlannedReply>& replies,
              std::optional<PlannedReply> fallback = std::nullopt);

    std::vector<RecordedRequest> requests() const;
    // Requests whose path (without query) is `path`.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;

    // Polls until `done` holds for the recorded requests or `limit` passes;
    // returns the last requests seen.
    std::vector<RecordedRequest> wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    std::string control(std::string_view method, std::string_view path, const std::string& body) const;

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    uint16_t port_ = 0;
    bool tls_ = false;
};

// A loopback port with nothing listening (connections are refused).
uint16_t closed_loopback_port();

// Captures what the process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything written so far.
    std::string text() const;

private:
    int saved_fd_ = -1;
    std::string path_;
};

}  // namespace quib::test

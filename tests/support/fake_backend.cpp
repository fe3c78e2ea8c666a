/*
 * Runs the Python fake server as a child process, with its stdin and stdout on pipes, and learns
 * its port from the first line it prints. All later talk goes through HTTP or HTTPS control paths
 * on that port with libcurl: plan posts a JSON plan, and requests fetches the recorded requests as
 * JSON and decodes them. requests_to and wait_until filter or poll that list. Closing the stdin
 * pipe in the destructor asks the server to end, and SIGTERM with waitpid follows.
 * closed_loopback_port and StderrCapture are separate helpers that share no state with the server.
 */
#include "support/fake_backend.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quib::test {
namespace {

constexpr std::chrono::seconds kStartLimit{20};

// libcurl write callback. Returning the full byte count keeps the transfer going; a smaller count
// would make curl abort it.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Reads "PORT <n>\n" from the child's standard output.
uint16_t read_port(int fd) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + kStartLimit;
    // Stops at the first newline or at the deadline. The 200 ms poll timeout lets the deadline be
    // checked even while the child prints nothing, and a read of 0 or less (the child closed
    // stdout) ends the wait early.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    unsigned port = 0;
    // For example "PORT 40123\n" gives 40123. A missing or malformed line, or a number above
    // 65535, gives 0, which ok() reads as failure.
    if (std::sscanf(text.c_str(), "PORT %u", &port) != 1 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

}  // namespace

FakeBackend::FakeBackend(std::optional<Tls> tls) : tls_(tls.has_value()) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps these ends out of other spawned processes. The dup2 actions give the child
    // copies on 0 and 1 without that flag. An early return leaves port_ at 0, so ok() is false.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return;
    }
    std::string script = std::string(QUIB_TEST_SOURCE_DIR) + "/support/fake_backend.py";
    std::vector<std::string> args = {"python3", script};
    if (tls) {
        args.insert(args.end(), {"--tls", tls->cert_path, tls->key_path});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    // Looks python3 up on PATH and passes on this process's environment.
    int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The write end is kept even when the spawn fails; the destructor closes it.
    stdin_fd_ = in_pipe[1];
    if (spawned != 0) {
        pid_ = -1;
        ::close(out_pipe[0]);
        return;
    }
    // Blocks for up to kStartLimit while the server starts.
    port_ = read_port(out_pipe[0]);
    ::close(out_pipe[0]);
}

FakeBackend::~FakeBackend() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server exits at end of input
    // pid_ stays -1 when the spawn failed, so no signal is sent.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string FakeBackend::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeBackend::control(std::string_view method, std::string_view path, const std::string& body) const {
    std::string answer;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return answer;
    std::string target = url() + std::string(path);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // An empty proxy keeps curl off any proxy named in the environment. Certificate checks are off
    // because the server uses a test certificate. The result of curl_easy_perform is not checked,
    // so the caller gets whatever body arrived.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // Any other method leaves curl's default GET.
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return answer;
}

void FakeBackend::plan(std::string_view path, const std::vector<PlannedReply>& replies,
                       std::optional<PlannedReply> fallback) {
    // For example
    // {"path":"/x","responses":[{"status":503,"body":""}],"default":{"status":200,"body":"ok"}}.
    nlohmann::json plan = {{"path", path}, {"responses", nlohmann::json::array()}};
    for (const auto& r : replies) plan["responses"].push_back({{"status", r.status}, {"body", r.body}});
    if (fallback) plan["default"] = {{"status", fallback->status}, {"body", fallback->body}};
    control("POST", "/__control/plan", plan.dump());
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::vector<RecordedRequest> out;
    // Parsing with exceptions off turns bad text into a non-array value, so an unreachable server
    // gives an empty list.
    auto parsed = nlohmann::json::parse(control("GET", "/__control/requests", ""), nullptr, false);
    if (!parsed.is_array()) return out;
    for (const auto& r : parsed) {
        RecordedRequest request;
        request.t_ms = r.value("t_ms", 0.0);
        request.method = r.value("method", "");
        request.path = r.value("path", "");
        request.body = r.value("body", "");
        request.peer_port = r.value("peer_port", 0);
        for (const auto& [name, value] : r["headers"].items()) request.headers[name] = value.get<std::string>();
        out.push_back(std::move(request));
    }
    return out;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        // Compares only the part before '?'. "/v1/report?id=7" matches "/v1/report"; with no '?',
        // find gives npos and substr keeps the whole path.
        if (std::string_view(r.path).substr(0, r.path.find('?')) == path) out.push_back(std::move(r));
    }
    return out;
}

std::vector<RecordedRequest> FakeBackend::wait_until(
    const std::function<bool(const std::vector<RecordedRequest>&)>& done, std::chrono::seconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto seen = requests();
        // done is tested before the deadline, so the last fetch is returned even after time runs
        // out.
        if (done(seen) || std::chrono::steady_clock::now() >= end) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Binding to port 0 lets the kernel pick a free port. The socket is closed without listen, so
// connections to that port are refused. Gives 0 when bind or getsockname fails.
uint16_t closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

StderrCapture::StderrCapture() {
    // mkstemp fills in the X's and creates the file.
    char name[] = "/tmp/quib-stderr-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    // Flushes before the swap so output buffered earlier still goes to the real stderr.
    std::fflush(stderr);
    saved_fd_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    if (saved_fd_ >= 0) {
        // Flushes again so captured output lands in the file before fd 2 is restored.
        std::fflush(stderr);
        ::dup2(saved_fd_, STDERR_FILENO);
        ::close(saved_fd_);
    }
    // text() reads the whole file from the start on each call; after destruction the file is gone.
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace quib::test

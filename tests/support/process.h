#pragma once
// Child processes for end-to-end tests: the built proxy, curl, openssl.
// Output goes to files in a temporary directory so tests can wait for lines.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quib::test {

using namespace std::chrono_literals;

// A fresh directory removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
size_t count_of(const std::string& text, const std::string& needle);
// The complete lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// Polls until `done` holds; false after a 30-second safety limit. The proxy
// writes its lines after relaying, so tests wait for them instead of sleeping.
bool wait_until(const std::function<bool()>& done);

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
uint64_t resident_kib(pid_t pid);
// Threads of a process, 0 when unknown.
size_t thread_count(pid_t pid);
// Descriptors a process holds open, 0 when unknown.
size_t open_descriptors(pid_t pid);

// Whether this build runs under a sanitizer whose allocator keeps freed
// memory (resident size then says nothing about leaks).
constexpr bool kSanitizedAllocator =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
void write_file(const std::string& path, const std::string& bytes);

// Environment changes for a child: a value sets, nullopt unsets.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
public:
    // Starts argv[0] (searched in PATH) with the current environment plus
    // `env`; stdout and stderr go to files under `dir`. The child runs in
    // `cwd` when given.
    ChildProcess(std::vector<std::string> argv, const EnvOverrides& env, const std::string& dir,
                 const std::string& cwd = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string stdout_text() const { return read_file(stdout_path_); }
    std::string stderr_text() const { return read_file(stderr_path_); }

    // Waits until stderr contains `needle`; false on timeout or exit first.
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit = 20s) const;
    // Waits until stderr contains `needle` at least `count` times.
    bool wait_for_stderr_count(const std::string& needle, size_t count, std::chrono::milliseconds limit = 20s) const;
    // Waits for the process to end; its exit status (128+signal when killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
    bool running();
    void signal(int sig);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string stdout_path_, stderr_path_;
};

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a command to completion (killed after `limit`).
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s,
                          const EnvOverrides& env = {});

}  // namespace quib::test

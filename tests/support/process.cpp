/*
 * Runs and watches child processes for tests. ChildProcess forks and execs a command with stdin
 * from /dev/null and stdout and stderr sent to files, named with a per-process counter. It polls
 * waitpid without blocking and caches the decoded status in status_ once the child is reaped, so
 * later calls never wait on the pid again. The waiting helpers poll every 5 ms and reread the
 * output files each round, so tests see output as soon as it is written. Other helpers read /proc
 * to sample another process's memory, threads and descriptors.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quib::test {

// mkdtemp replaces the trailing XXXXXX in place and creates the directory, so tmpl afterwards
// holds the final path.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quib-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload swallows failures, so the destructor never throws even when the
    // files are already gone.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    // Text after the last line feed is dropped: "a\nb" yields only "a", and "a\n\n" yields "a" and
    // "".
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    return out;
}

bool wait_until(const std::function<bool()>& done) {
    // 6000 rounds of 5 ms give about 30 seconds, plus the time done itself takes.
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

namespace {

// Starts from this process's environ, keyed by name so an override replaces an entry rather than
// duplicating it. Entries without '=' are skipped, and the map sorts the result by name.
std::vector<std::string> build_env(const EnvOverrides& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvOverrides& env, const std::string& out_path,
            const std::string& err_path, const std::string& cwd) {
    // Every argument and environment pointer is built before fork, so between fork and exec the
    // child only makes system calls. c_argv and c_env point into argv and env_strings, which stay
    // alive past the fork.
    std::vector<std::string> env_strings = build_env(env);
    std::vector<char*> c_argv, c_env;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    for (const auto& e : env_strings) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard input comes from /dev/null, so a child that reads input sees end of file
        // instead of blocking.
        int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Exit code 126 marks a failed chdir and 127 below marks a failed exec. _exit skips exit
        // handlers and the stdio buffers copied from the parent.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    return pid;
}

// Killed children map the way a shell does: SIGKILL (9) gives 137. A stopped or continued status
// gives nullopt.
std::optional<int> decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

// Atomic, so ChildProcesses created on different threads still get distinct file names in a shared
// directory.
std::atomic<unsigned> g_counter{0};

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const EnvOverrides& env, const std::string& dir,
                           const std::string& cwd) {
    std::string tag = std::to_string(g_counter++);
    stdout_path_ = dir + "/child" + tag + ".out";
    stderr_path_ = dir + "/child" + tag + ".err";
    pid_ = spawn(argv, env, stdout_path_, stderr_path_, cwd);
}

ChildProcess::~ChildProcess() {
    // SIGKILL and then a bounded wait reap the child, so no zombie stays behind.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
    }
}

// Returns false once a status is cached, or after reaping the child and caching its status now.
// Returns true only while waitpid reports the child still alive. A waitpid error also reads as not
// running and leaves status_ empty.
bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return r == 0;
}

void ChildProcess::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

bool ChildProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stderr_text().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // running() updates status_, so this const method casts const away. After the exit, one
        // final read catches lines written just before the process ended.
        if (const_cast<ChildProcess*>(this)->status_.has_value() || !const_cast<ChildProcess*>(this)->running()) {
            return stderr_text().find(needle) != std::string::npos;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A line such as "VmRSS:    2048 kB" yields 2048, because stoull skips the leading spaces and
// stops at the space before kB. A missing file or line gives 0.
uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

size_t thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    return 0;
}

// Counts the entries of /proc/<pid>/fd. A process that is gone or unreadable gives 0.
size_t open_descriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return 0;
    size_t count = 0;
    for (const auto& entry : entries) {
        (void)entry;
        ++count;
    }
    return count;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Matches may overlap because the search resumes one byte after each hit: "aaa" holds "aa"
    // twice.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

bool ChildProcess::wait_for_stderr_count(const std::string& needle, size_t count,
                                         std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Unlike wait_for_stderr, this keeps polling after the child exits, until the count is
        // reached or the deadline passes.
        if (count_of(stderr_text(), needle) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Returns nullopt on timeout. It can also return an empty status_ when running() stopped on a
// waitpid error.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const EnvOverrides& env) {
    // dir is declared before child, so the child is killed and reaped before the directory and its
    // output files are removed. The texts are read while both still exist.
    TempDir dir;
    ChildProcess child(argv, env, dir.path());
    CommandResult result;
    auto status = child.wait_exit(limit);
    if (!status) {
        child.signal(SIGKILL);
        status = child.wait_exit(5s);
    }
    // -1 stands for no status, even after the kill.
    result.exit_code = status.value_or(-1);
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
}

}  // namespace quib::test

#pragma once
// Append-only output files: the traffic log, the usage ledger and the stream
// dumps. Each is a regular file the proxy opens without following a link and
// without waiting on a FIFO; anything else is refused with the reason. A
// line (or chunk) lands whole or not at all: after a short write the file is
// cut back to where the line began, so a full disk never leaves half a line
// for the next one to be glued to. A long-lived file follows logrotate: it is
// opened again after SIGHUP (`request_append_file_reopen`) and when its path
// names another file or none (checked at most once per
// `kAppendFileCheckInterval`).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net.h"
#include "quib/result.h"

namespace quib {

// How often an appender checks that its path still names its open file.
inline constexpr uint64_t kAppendFileCheckInterval = 1000;  // ms

// Opens `path` for writing with `flags` added (O_APPEND or O_TRUNC), creating
// it with `mode`. Refuses a symbolic link, a FIFO, a device, a directory or
// anything else that is not a regular file; the descriptor it returns blocks
// as usual. The error is the reason, without the path.
Result<UniqueFd> open_regular_file(const std::string& path, int flags, mode_t mode);

// Writes `bytes` at the end of `fd` whole, or cuts the file back to its size
// before the write and returns the reason.
Status append_whole(int fd, std::string_view bytes);

class AppendFile {
public:
    // Opens `path` for appending; the error is the reason (the caller logs
    // it and leaves that output off).
    static Result<std::unique_ptr<AppendFile>> open(std::string path, std::string what, mode_t mode);

    // Appends one whole line (or nothing). Failures log one warning per run
    // of failures, naming `what` and the path; a success ends the run.
    // Safe from any thread.
    void append(std::string_view line);

    const std::string& path() const { return path_; }
    // The open descriptor, for a caller that writes once and closes (the
    // stream dumps); long-lived outputs use append().
    int fd() const { return fd_.get(); }

private:
    AppendFile(std::string path, std::string what, mode_t mode, UniqueFd fd);
    void reopen_if_moved();

    std::mutex mutex_;
    const std::string path_;
    const std::string what_;
    const mode_t mode_;
    UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t checked_ms_ = 0;
    uint64_t generation_ = 0;
    bool warned_ = false;
};

// Asks every AppendFile to open its path again before its next line (SIGHUP).
void request_append_file_reopen();

}  // namespace quib

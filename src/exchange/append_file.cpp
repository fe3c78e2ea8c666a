/*
 * Opens output files that must be regular files and appends to them so that each chunk lands whole
 * or is cut back out. An AppendFile holds the path, the open descriptor and that file's device and
 * inode. Each append takes the mutex and first calls reopen_if_moved. That call reopens the path
 * when the process-wide generation counter has moved, which request_append_file_reopen does. It
 * also reopens, checked at most once per interval, when the path no longer names the same inode.
 * warned_ is shared by reopening and writing, so a run of failures of either kind logs one
 * warning.
 */
#include "exchange/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quib/clock.h"
#include "quib/log.h"

namespace quib {
namespace {

// Each AppendFile remembers the value it last saw, so one increment makes every instance reopen
// once on its next append.
std::atomic<uint64_t> g_reopen_generation{0};

// Only reached after fstat has shown a non-regular file, so the last case covers whatever kinds
// remain.
std::string file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::string& path, int flags, mode_t mode) {
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of
    // waiting for one; O_NOFOLLOW: a planted link is refused, not followed.
    int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, mode);
    // ELOOP comes from O_NOFOLLOW when the last path component is a link, and ENXIO from a
    // non-blocking write-open of a FIFO that no process reads.
    if (opened < 0) {
        int err = errno;
        if (err == ELOOP) return fail("it is a symbolic link");
        if (err == ENXIO) return fail("it is a FIFO without a reader");
        return fail(os_error_text(err));
    }
    UniqueFd fd(opened);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    // The check runs on the descriptor, not the path, so what is refused is exactly what was
    // opened; on refusal the UniqueFd closes it.
    if (!S_ISREG(st.st_mode)) return fail("it is " + file_kind(st.st_mode));
    int status = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was only needed for the open, and later writes must block like any file write.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
    return fd;
}

Status append_whole(int fd, std::string_view bytes) {
    // The end offset is taken before writing so that a partial write can be undone; if lseek
    // fails, nothing is truncated later.
    off_t before = ::lseek(fd, 0, SEEK_END);
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 is reported as ENOSPC so the reason is never empty.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == bytes.size()) return {};
    // Example: a 100-byte line of which 60 bytes land before ENOSPC; the file is cut back to
    // `before`, dropping the 60 bytes. The truncate result is ignored because the write error is
    // what gets reported.
    if (done > 0 && before >= 0) (void)::ftruncate(fd, before);
    return fail(os_error_text(err));
}

// The inode identity is captured here for reopen_if_moved to compare against. generation_ starts
// at the current value, so a reopen request made before this file opened does not trigger a
// reopen.
AppendFile::AppendFile(std::string path, std::string what, mode_t mode, UniqueFd fd)
    : path_(std::move(path)), what_(std::move(what)), mode_(mode), fd_(std::move(fd)) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    checked_ms_ = monotonic_ms();
    generation_ = g_reopen_generation.load();
}

// The constructor is private, so this is the only way to get an AppendFile, and every instance
// starts on a checked regular file.
Result<std::unique_ptr<AppendFile>> AppendFile::open(std::string path, std::string what, mode_t mode) {
    auto fd = open_regular_file(path, O_APPEND, mode);
    if (!fd) return fail(fd.error());
    return std::unique_ptr<AppendFile>(new AppendFile(std::move(path), std::move(what), mode, std::move(*fd)));
}

// Called with mutex_ held. Example: logrotate renames the file; appends within the next 1000 ms
// still go to the renamed file, and the first later append finds a different or missing inode and
// opens the path afresh.
void AppendFile::reopen_if_moved() {
    uint64_t generation = g_reopen_generation.load();
    uint64_t now = monotonic_ms();
    bool asked = generation != generation_;
    // Monotonic milliseconds, so the unsigned difference does not go negative when the wall clock
    // is changed.
    if (!asked && now - checked_ms_ < kAppendFileCheckInterval) return;
    checked_ms_ = now;
    generation_ = generation;
    struct stat st{};
    // If stat fails, for instance because the path was removed, control falls through to the
    // reopen, which creates the file again.
    if (!asked && fd_.valid() && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return;
    auto fd = open_regular_file(path_, O_APPEND, mode_);
    if (!fd) {
        // The old descriptor (if any) goes on: nothing is lost while the
        // path cannot be opened, and the next check tries again.
        if (!warned_) log_line("WARN: cannot reopen " + what_ + " " + path_ + ": " + fd.error().text);
        warned_ = true;
        return;
    }
    // Assigning closes the old descriptor, so lines from here on go only to the newly opened file.
    fd_ = std::move(*fd);
    if (::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

void AppendFile::append(std::string_view line) {
    // The lock keeps lines from different threads from interleaving and keeps the reopen state
    // consistent.
    std::lock_guard lock(mutex_);
    reopen_if_moved();
    Status written = append_whole(fd_.get(), line);
    if (written) {
        // Clearing the flag ends the current run of failures, so the next failure logs again.
        warned_ = false;
        return;
    }
    if (warned_) return;
    warned_ = true;
    log_line("WARN: cannot append to " + what_ + " " + path_ + ": " + written.error().text);
}

// This only increments the counter; each file reopens inside its own next append.
void request_append_file_reopen() { g_reopen_generation.fetch_add(1); }

}  // namespace quib

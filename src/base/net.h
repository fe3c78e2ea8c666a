#pragma once
// Socket plumbing shared by the listener, the CONNECT handler and the relays:
// an owning descriptor and whole writes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quib/result.h"

namespace quib {


// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Reads up to `size` bytes; 0 means end of stream. Retries EINTR.
Result<size_t> read_some(int fd, char* data, size_t size);
// Like read_some, but leaves the bytes in the socket (MSG_PEEK).
Result<size_t> peek_some(int fd, char* data, size_t size);
// Takes exactly `size` bytes, which an earlier peek_some has seen.
Status read_exact_into(int fd, char* data, size_t size);
// Writes every byte, continuing after partial writes and EINTR. Never raises SIGPIPE.
Status write_all(int fd, std::string_view bytes);
// Waits until `fd` has something to read (data, its end or an error), for
// at most `timeout_ms` (-1: no limit); false when that ran out. Retries EINTR.
bool readable_within(int fd, int timeout_ms);
// Sets TCP_NODELAY; failures are ignored.
void set_nodelay(int fd);
// Resolves host:port and connects to the addresses in the order returned,
// stopping at the first that accepts; otherwise the last error.
Result<UniqueFd> connect_tcp(const std::string& host, uint16_t port);
// A listening socket on 127.0.0.1:port.
Result<UniqueFd> bind_listener(uint16_t port);

}  // namespace quib

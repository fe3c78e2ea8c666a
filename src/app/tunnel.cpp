#include "app/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "quib/metrics.h"

namespace quib {
namespace {

// Waits until `fd` has something to read (data, its end or an error).
void wait_readable(int fd) {
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
}

// How one step of a direction went.
enum class Step {
    // More may be waiting right away: the step filled all it had room for.
    Full,
    // The source is drained for now.
    Drained,
    // The source ended, or reading or writing failed: the direction is over.
    Ended,
    // Splicing cannot be had (no pipe, or the first splice failed); nothing
    // was read.
    Unsupported,
};

// Bytes waiting in the source's receive queue; 0 when unknown.
size_t queued_bytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

// One read of at most kTunnelBufferSize into `buffer` (allocated on first
// use) and one whole write of it.
Step copy_step(int src, int dst, std::unique_ptr<char[]>& buffer, uint64_t& moved) {
    if (!buffer) buffer.reset(new char[kTunnelBufferSize]);
    auto n = read_some(src, buffer.get(), kTunnelBufferSize);
    if (!n || *n == 0 || !write_all(dst, std::string_view(buffer.get(), *n))) return Step::Ended;
    moved += *n;
    return *n < kTunnelBufferSize ? Step::Drained : Step::Full;
}

// Moves `size` bytes from the pipe's read end to `dst`; false when writing failed.
bool drain_pipe(int pipe_out, int dst, size_t size) {
    while (size > 0) {
        ssize_t n = ::splice(pipe_out, nullptr, dst, nullptr, size, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Moves what the source has, socket to socket through a pipe the kernel
// fills and empties, never through this process's memory, until the source
// is drained for now or the direction ends. The pipe is held for this burst
// only.
Step splice_burst(int src, int dst, uint64_t& moved) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Step::Unsupported;
    UniqueFd pipe_out(ends[0]), pipe_in(ends[1]);
    // A larger pipe moves more per call; where it is refused (the per-user
    // pipe allowance is spent), the default size serves.
    int capacity = ::fcntl(pipe_in.get(), F_SETPIPE_SZ, static_cast<int>(kTunnelPipeSize));
    if (capacity <= 0) capacity = ::fcntl(pipe_in.get(), F_GETPIPE_SZ);
    size_t chunk = capacity > 0 ? static_cast<size_t>(capacity) : kTunnelBufferSize;
    for (bool first = true;; first = false) {
        ssize_t n = ::splice(src, nullptr, pipe_in.get(), nullptr, chunk, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // Nothing was read yet: the copy step reads again and meets a real
        // error of the source itself.
        if (n < 0 && first) return Step::Unsupported;
        if (n <= 0 || !drain_pipe(pipe_out.get(), dst, static_cast<size_t>(n))) return Step::Ended;
        moved += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < chunk) return Step::Drained;
    }
}

// Copies src to dst until src ends or a write fails, then half-closes dst
// and returns the bytes moved. Errors are dropped: the other direction goes
// on by itself. Both descriptors stay owned by the caller. Small bursts go
// through a buffer; once a whole kTunnelBufferSize waits, the burst is
// spliced instead, which saves two copies of every byte but costs a pipe.
uint64_t pump(int src, int dst) {
    uint64_t moved = 0;
    std::unique_ptr<char[]> buffer;
    for (Step last = Step::Drained; last != Step::Ended;) {
        if (last == Step::Drained) {
            // The buffer goes back before the wait.
            buffer.reset();
            wait_readable(src);
        }
        if (last == Step::Full && queued_bytes(src) >= kTunnelBufferSize) {
            buffer.reset();
            last = splice_burst(src, dst, moved);
        } else {
            last = Step::Unsupported;
        }
        if (last == Step::Unsupported) last = copy_step(src, dst, buffer, moved);
    }
    ::shutdown(dst, SHUT_WR);
    return moved;
}

}  // namespace

Status blind_tunnel(UniqueFd client, const std::string& host, uint16_t port) {
    auto upstream = connect_tcp(host, port);
    if (!upstream) {
        count_upstream_failure(process_metrics(), UpstreamFailure::Connect);
        return std::unexpected(upstream.error());
    }
    set_nodelay(upstream->get());

    // Both pumps use the same two sockets, which this thread owns until both
    // pumps are done with them.
    int client_fd = client.get(), upstream_fd = upstream->get();
    uint64_t to_upstream_bytes = 0;
    std::thread to_upstream;
    try {
        to_upstream = std::thread([&to_upstream_bytes, client_fd, upstream_fd] {
            to_upstream_bytes = pump(client_fd, upstream_fd);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error(std::string("cannot start tunnel thread: ") + e.what()));
    }
    // The second pump runs on this thread: the client thread would only wait
    // for it anyway.
    uint64_t to_client_bytes = pump(upstream_fd, client_fd);
    to_upstream.join();
    count_bytes_relayed(process_metrics(), to_upstream_bytes, to_client_bytes);
    return {};
}

}  // namespace quib

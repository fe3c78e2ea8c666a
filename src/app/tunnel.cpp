#include "app/tunnel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "quib/metrics.h"

namespace quib {
namespace {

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

struct SplicePipe {
    UniqueFd out;
    UniqueFd in;
    size_t chunk = 0;  // what the pipe holds
};

// A pipe for splicing, or nothing when none can be had.
std::optional<SplicePipe> open_splice_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    SplicePipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    // A larger pipe moves more per call; where it is refused (the per-user
    // pipe allowance is spent), the default size serves.
    int capacity = ::fcntl(pipe.in.get(), F_SETPIPE_SZ, static_cast<int>(kTunnelPipeSize));
    if (capacity <= 0) capacity = ::fcntl(pipe.in.get(), F_GETPIPE_SZ);
    pipe.chunk = capacity > 0 ? static_cast<size_t>(capacity) : kTunnelBufferSize;
    return pipe;
}

// Moves what the source has, socket to socket through a pipe the kernel
// fills and empties, never through this process's memory, until the source
// is drained for now or the direction ends. The pipe is empty again when
// this returns.
Step splice_burst(int src, int dst, const SplicePipe& pipe, uint64_t& moved) {
    for (bool first = true;; first = false) {
        ssize_t n = ::splice(src, nullptr, pipe.in.get(), nullptr, pipe.chunk, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // Nothing was read yet: the copy step reads again and meets a real
        // error of the source itself.
        if (n < 0 && first) return Step::Unsupported;
        if (n <= 0 || !drain_pipe(pipe.out.get(), dst, static_cast<size_t>(n))) return Step::Ended;
        moved += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < pipe.chunk) return Step::Drained;
    }
}

// Copies src to dst until src ends or a write fails, then half-closes dst
// and returns the bytes moved. Errors are dropped: the other direction goes
// on by itself. Both descriptors stay owned by the caller. Small bursts go
// through a buffer; once a whole kTunnelBufferSize waits after a full read,
// the direction is spliced instead, which saves two copies of every byte but
// costs a pipe, and stays spliced until its source keeps quiet for
// kTunnelQuietRelease.
uint64_t pump(int src, int dst) {
    uint64_t moved = 0;
    std::unique_ptr<char[]> buffer;
    std::optional<SplicePipe> pipe;
    for (Step last = Step::Drained; last != Step::Ended;) {
        if (last == Step::Drained && !readable_within(src, static_cast<int>(kTunnelQuietRelease.count()))) {
            buffer.reset();
            pipe.reset();
            readable_within(src, -1);
        }
        if (!pipe && last == Step::Full && queued_bytes(src) >= kTunnelBufferSize) pipe = open_splice_pipe();
        if (pipe) {
            buffer.reset();
            last = splice_burst(src, dst, *pipe, moved);
            if (last == Step::Unsupported) pipe.reset();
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

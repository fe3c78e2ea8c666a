#include "app/tunnel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/parking.h"
#include "base/worker_pool.h"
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

// Both sockets of a tunnel and what its directions moved. The last
// direction to end lets go of it: the sockets close, the bytes are counted
// and the end is reported (EndReport, declared first, goes last).
struct Tunnel {
    explicit Tunnel(RelayEnd on_end, UniqueFd client_in, UniqueFd upstream_in)
        : end(std::move(on_end)), client(std::move(client_in)), upstream(std::move(upstream_in)) {}
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;
    ~Tunnel() { count_bytes_relayed(process_metrics(), to_upstream.load(), to_client.load()); }

    EndReport end;
    UniqueFd client;
    UniqueFd upstream;
    std::atomic<uint64_t> to_upstream{0};
    std::atomic<uint64_t> to_client{0};
};

// One direction of a tunnel, src to dst, with what it holds while data flows.
struct TunnelDirection {
    std::shared_ptr<Tunnel> tunnel;
    int src = -1;
    int dst = -1;
    std::atomic<uint64_t>* moved_total = nullptr;
    uint64_t moved = 0;
    std::unique_ptr<char[]> buffer;
    std::optional<SplicePipe> pipe;
};

// Copies src to dst until src ends or a write fails, then half-closes dst.
// Errors are dropped: the other direction goes on by itself. Small bursts go
// through a buffer; once a whole kTunnelBufferSize waits after a full read,
// the direction is spliced instead, which saves two copies of every byte but
// costs a pipe, and stays spliced until its source keeps quiet for
// kTunnelQuietRelease. A source quiet for kParkAfter parks the direction
// (base/parking.h): an idle tunnel holds no thread, and the direction runs
// again on a connection worker when its source turns readable.
void run_direction(std::unique_ptr<TunnelDirection> d) {
    for (Step last = Step::Drained; last != Step::Ended;) {
        if (last == Step::Drained && !readable_within(d->src, static_cast<int>(kTunnelQuietRelease.count()))) {
            d->buffer.reset();
            d->pipe.reset();
            if (!readable_within(d->src, static_cast<int>((kParkAfter - kTunnelQuietRelease).count()))) {
                // Parked, the direction belongs to its resume task.
                int src = d->src;
                TunnelDirection* held = d.release();
                if (park({src}, [held] { run_direction(std::unique_ptr<TunnelDirection>(held)); })) return;
                d.reset(held);
                readable_within(d->src, -1);
            }
        }
        if (!d->pipe && last == Step::Full && queued_bytes(d->src) >= kTunnelBufferSize) d->pipe = open_splice_pipe();
        if (d->pipe) {
            d->buffer.reset();
            last = splice_burst(d->src, d->dst, *d->pipe, d->moved);
            if (last == Step::Unsupported) d->pipe.reset();
        } else {
            last = Step::Unsupported;
        }
        if (last == Step::Unsupported) last = copy_step(d->src, d->dst, d->buffer, d->moved);
    }
    ::shutdown(d->dst, SHUT_WR);
    d->moved_total->fetch_add(d->moved);
}

}  // namespace

Status blind_tunnel(UniqueFd client, const std::string& host, uint16_t port, RelayEnd& on_end) {
    auto upstream = connect_tcp(host, port);
    if (!upstream) {
        count_upstream_failure(process_metrics(), UpstreamFailure::Connect);
        return std::unexpected(upstream.error());
    }
    set_nodelay(upstream->get());

    auto tunnel = std::make_shared<Tunnel>(std::exchange(on_end, nullptr), std::move(client), std::move(*upstream));
    auto direction = [&tunnel](bool to_upstream) {
        auto d = std::make_unique<TunnelDirection>();
        d->tunnel = tunnel;
        d->src = to_upstream ? tunnel->client.get() : tunnel->upstream.get();
        d->dst = to_upstream ? tunnel->upstream.get() : tunnel->client.get();
        d->moved_total = to_upstream ? &tunnel->to_upstream : &tunnel->to_client;
        return d;
    };
    if (!connection_workers().run([d = direction(true)]() mutable { run_direction(std::move(d)); })) {
        on_end = std::exchange(tunnel->end.on_end, nullptr);
        return std::unexpected(Error("cannot start tunnel thread: no thread"));
    }
    // The second direction runs on this thread until it ends or parks.
    run_direction(direction(false));
    return {};
}

}  // namespace quib

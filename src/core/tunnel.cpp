#include "core/tunnel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "quib/metrics.h"

namespace quib {
namespace {

// Moves bytes src → dst through a kernel pipe (no copy into user space).
// Returns false when splicing is not possible at all for these descriptors
// (nothing moved yet), so the caller falls back to read and write.
bool splice_pump(int src, int dst, uint64_t& moved) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd pipe_out(fds[0]), pipe_in(fds[1]);
    (void)::fcntl(pipe_in.get(), F_SETPIPE_SZ, static_cast<int>(kTunnelBufferSize));
    bool moved_any = false;
    for (;;) {
        ssize_t in = ::splice(src, nullptr, pipe_in.get(), nullptr, kTunnelBufferSize, SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR) continue;
        if (in < 0 && !moved_any && (errno == EINVAL || errno == ENOSYS)) return false;
        if (in <= 0) return true;
        moved_any = true;
        // Every byte taken from the source goes to the destination before the
        // next read, continuing after partial writes.
        while (in > 0) {
            ssize_t out = ::splice(pipe_out.get(), nullptr, dst, nullptr, static_cast<size_t>(in), SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR) continue;
            if (out <= 0) return true;
            in -= out;
            moved += static_cast<uint64_t>(out);
        }
    }
}

// Copies src to dst until src ends or a write fails, then half-closes dst
// and returns the bytes moved. Errors are dropped: the other direction goes
// on by itself.
uint64_t pump(UniqueFd src, UniqueFd dst) {
    uint64_t moved = 0;
    if (!splice_pump(src.get(), dst.get(), moved)) {
        std::unique_ptr<char[]> buffer(new char[kTunnelBufferSize]);
        for (;;) {
            auto n = read_some(src.get(), buffer.get(), kTunnelBufferSize);
            if (!n || *n == 0) break;
            if (!write_all(dst.get(), std::string_view(buffer.get(), *n))) break;
            moved += *n;
        }
    }
    ::shutdown(dst.get(), SHUT_WR);
    return moved;
}

}  // namespace

ConnStatus blind_tunnel(UniqueFd client, const std::string& host, uint16_t port) {
    auto upstream = connect_tcp(host, port);
    if (!upstream) {
        count_upstream_failure(process_metrics(), UpstreamFailure::Connect);
        return std::unexpected(upstream.error());
    }
    set_nodelay(upstream->get());

    // Each pump reads through a duplicate and writes through the original,
    // so each socket is released only when both pumps are done with it.
    UniqueFd client_dup(::dup(client.get()));
    if (!client_dup.valid()) return std::unexpected(os_error(errno));
    UniqueFd upstream_dup(::dup(upstream->get()));
    if (!upstream_dup.valid()) return std::unexpected(os_error(errno));

    uint64_t to_upstream_bytes = 0;
    std::thread to_upstream;
    try {
        to_upstream = std::thread([&to_upstream_bytes](UniqueFd src, UniqueFd dst) {
            to_upstream_bytes = pump(std::move(src), std::move(dst));
        }, std::move(client_dup), std::move(*upstream));
    } catch (const std::system_error& e) {
        return std::unexpected(conn_error(std::string("cannot start tunnel thread: ") + e.what()));
    }
    // The second pump runs on this thread: the client thread would only wait
    // for it anyway.
    uint64_t to_client_bytes = pump(std::move(upstream_dup), std::move(client));
    to_upstream.join();
    count_bytes_relayed(process_metrics(), to_upstream_bytes, to_client_bytes);
    return {};
}

}  // namespace quib

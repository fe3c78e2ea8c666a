#include "app/tunnel.h"

#include <poll.h>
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

// Copies src to dst until src ends or a write fails, then half-closes dst
// and returns the bytes moved. Errors are dropped: the other direction goes
// on by itself. Both descriptors stay owned by the caller.
uint64_t pump(int src, int dst) {
    uint64_t moved = 0;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (!buffer) {
            wait_readable(src);
            buffer.reset(new char[kTunnelBufferSize]);
        }
        auto n = read_some(src, buffer.get(), kTunnelBufferSize);
        if (!n || *n == 0) break;
        if (!write_all(dst, std::string_view(buffer.get(), *n))) break;
        moved += *n;
        // A short read: the source is drained for now, so the buffer goes
        // back before the next wait.
        if (*n < kTunnelBufferSize) buffer.reset();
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

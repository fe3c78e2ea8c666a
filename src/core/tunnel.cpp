#include "core/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace quib {
namespace {

// Copies src to dst until src ends or a write fails, then half-closes dst.
// Errors are dropped: the other direction goes on by itself.
void pump(UniqueFd src, UniqueFd dst) {
    std::unique_ptr<char[]> buffer(new char[kTunnelBufferSize]);
    for (;;) {
        auto n = read_some(src.get(), buffer.get(), kTunnelBufferSize);
        if (!n || *n == 0) break;
        if (!write_all(dst.get(), std::string_view(buffer.get(), *n))) break;
    }
    ::shutdown(dst.get(), SHUT_WR);
}

}  // namespace

void splice_both_ways(UniqueFd a, UniqueFd b) {
    // Each pump reads through a duplicate and writes through the original,
    // so each socket is released only when both pumps are done with it.
    UniqueFd a_dup(::dup(a.get()));
    UniqueFd b_dup(::dup(b.get()));
    if (!a_dup.valid() || !b_dup.valid()) return;
    std::thread forward;
    try {
        forward = std::thread(pump, std::move(a_dup), std::move(b));
    } catch (const std::system_error&) {
        // No thread for the second direction: every handle closes on
        // return, so the tunnel ends and both peers see it.
        return;
    }
    pump(std::move(b_dup), std::move(a));
    forward.join();
}

ConnStatus blind_tunnel(UniqueFd client, const std::string& host, uint16_t port) {
    auto upstream = connect_tcp(host, port);
    if (!upstream) return std::unexpected(upstream.error());
    set_nodelay(upstream->get());

    UniqueFd client_dup(::dup(client.get()));
    if (!client_dup.valid()) return std::unexpected(os_error(errno));
    UniqueFd upstream_dup(::dup(upstream->get()));
    if (!upstream_dup.valid()) return std::unexpected(os_error(errno));

    std::thread to_upstream, to_client;
    try {
        to_upstream = std::thread(pump, std::move(client_dup), std::move(*upstream));
    } catch (const std::system_error& e) {
        return std::unexpected(conn_error(std::string("cannot start tunnel thread: ") + e.what()));
    }
    // The second pump runs on this thread: the client thread would only wait
    // for it anyway.
    pump(std::move(upstream_dup), std::move(client));
    to_upstream.join();
    return {};
}

}  // namespace quib

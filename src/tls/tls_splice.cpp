#include "tls/tls_splice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <openssl/err.h>

namespace quib {
namespace {

// How one direction moves: pending bytes are written before the next read.
struct Direction {
    TlsConn* src;
    TlsConn* dst;
    std::string pending;
    size_t written = 0;     // of `pending`
    bool src_ended = false;
    bool finished = false;  // destination half-closed, nothing more to do
    uint64_t total = 0;
};

struct Wants {
    short a = 0;
    short b = 0;
};

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

short events_for(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
    if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
}

void half_close(Direction& d) {
    if (!d.src->unclean_end && !d.dst->unclean_end) {
        (void)SSL_shutdown(d.dst->ssl.get());
    }
    ERR_clear_error();
    (void)::shutdown(d.dst->fd.get(), SHUT_WR);
    d.finished = true;
}

// One step of a direction without waiting; returns whether it made
// progress. When it cannot, `wants` receives the events that would let it.
bool step(Direction& d, char* buf, TlsConn& a, Wants& wants) {
    if (d.finished) return false;
    auto want_on = [&](TlsConn* conn, short events) {
        (conn == &a ? wants.a : wants.b) |= events;
    };
    if (d.written < d.pending.size()) {
        ERR_clear_error();
        int ret = SSL_write(d.dst->ssl.get(), d.pending.data() + d.written, static_cast<int>(d.pending.size() - d.written));
        if (ret > 0) {
            d.written += static_cast<size_t>(ret);
            d.total += static_cast<uint64_t>(ret);
            if (d.written == d.pending.size()) {
                d.pending.clear();
                d.written = 0;
            }
            return true;
        }
        int error = SSL_get_error(d.dst->ssl.get(), ret);
        if (short events = events_for(error)) {
            want_on(d.dst, events);
            return false;
        }
        // The destination failed: this direction is over.
        ERR_clear_error();
        d.dst->unclean_end = true;
        d.pending.clear();
        d.written = 0;
        d.src_ended = true;
        half_close(d);
        return true;
    }
    if (!d.src_ended) {
        ERR_clear_error();
        int ret = SSL_read(d.src->ssl.get(), buf, static_cast<int>(kSpliceBufferSize));
        if (ret > 0) {
            d.pending.assign(buf, static_cast<size_t>(ret));
            return true;
        }
        int error = SSL_get_error(d.src->ssl.get(), ret);
        if (short events = events_for(error)) {
            want_on(d.src, events);
            return false;
        }
        if (error != SSL_ERROR_ZERO_RETURN) d.src->unclean_end = true;
        ERR_clear_error();
        d.src_ended = true;
    }
    half_close(d);
    return true;
}

}  // namespace

SpliceTotals splice_tls_both_ways(TlsConn& a, TlsConn& b, std::string a_to_b, std::string b_to_a) {
    for (TlsConn* conn : {&a, &b}) {
        set_nonblocking(conn->fd.get());
        SSL_set_mode(conn->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    Direction forward{&a, &b, std::move(a_to_b)};
    Direction backward{&b, &a, std::move(b_to_a)};
    std::string buf(kSpliceBufferSize, '\0');
    while (!forward.finished || !backward.finished) {
        Wants wants;
        bool progress = step(forward, buf.data(), a, wants);
        progress = step(backward, buf.data(), a, wants) || progress;
        if (progress) continue;
        if (wants.a == 0 && wants.b == 0) break;
        // A descriptor nobody waits on stays out of the set, so that its
        // hang-up cannot wake the loop again and again.
        pollfd fds[2] = {{wants.a != 0 ? a.fd.get() : -1, wants.a, 0}, {wants.b != 0 ? b.fd.get() : -1, wants.b, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) break;
    }
    return SpliceTotals{forward.total, backward.total};
}

}  // namespace quib

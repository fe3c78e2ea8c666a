#include "relay/pump.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/memory.h"
#include "quib/metrics.h"

namespace quib {
namespace {

enum class Wait { Upstream, Woken, Silent, Idle };

void count_read(Direction direction, size_t ciphertext) {
    switch (direction) {
        case Direction::ToUpstream: count_bytes_relayed(process_metrics(), ciphertext, 0); break;
        case Direction::ToClient: count_bytes_relayed(process_metrics(), 0, ciphertext); break;
    }
}

// The size of a pump's next read: kMaxReadSlice after a read that filled
// what it asked for (more is waiting), else `slice`.
size_t next_slice(size_t slice, size_t asked, size_t got) { return got >= asked ? std::max(slice, kMaxReadSlice) : slice; }

constexpr int kShedBuffersAfterMs = static_cast<int>(kShedBuffersAfter.count());

// Waits up to `timeout_ms` (-1: no limit) for upstream bytes or a wake-up;
// Idle when the time ran out. Poll errors count as readable: the read that
// follows reports them.
Wait poll_input(int upstream_fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{upstream_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Wait::Idle;
        if (ready > 0 && fds[1].revents != 0) return Wait::Woken;
        return Wait::Upstream;
    }
}

// Waits for upstream bytes or a wake-up; Silent once the client has gone and
// the upstream stayed quiet for the limit; Idle after kParkAfter when
// `may_park` (and the client is still there).
Wait wait_for_input(int upstream_fd, int wake_fd, const std::atomic<bool>& client_gone, bool may_park) {
    release_idle_stack();
    bool gone = client_gone;
    int timeout = gone ? static_cast<int>(kUpstreamReadLimitAfterClient.count())
                       : may_park ? static_cast<int>(kParkAfter.count()) : -1;
    Wait waited = poll_input(upstream_fd, wake_fd, timeout);
    return waited == Wait::Idle && gone ? Wait::Silent : waited;
}

// Waits until `fd` is readable: at most kParkAfter when `may_park` (false
// when that ran out), else without limit.
bool wait_readable(int fd, bool may_park) { return readable_within(fd, may_park ? static_cast<int>(kParkAfter.count()) : -1); }

// Whether the client's socket can take more now (an error or hang-up counts:
// the send that follows reports it).
bool client_has_room(int client_fd) {
    pollfd fd{client_fd, POLLOUT, 0};
    return ::poll(&fd, 1, 0) != 0;
}

// Waits up to `timeout_ms` (-1: no limit) for room in the client's socket
// or a wake-up; Silent when the time ran out.
Wait wait_for_client_room(int client_fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{client_fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Wait::Silent;
        if (ready > 0 && fds[1].revents != 0) return Wait::Woken;
        return Wait::Upstream;
    }
}

}  // namespace

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

Result<RelayLegs> adopt_relay_legs(TlsConn client, TlsConn upstream) {
    RelayLegs legs;
    legs.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!legs.wake.valid()) return std::unexpected(os_error(errno));
    legs.client_socket = client.fd.get();
    legs.upstream_socket = upstream.fd.get();
    auto client_duplex = TlsDuplex::adopt(std::move(client.ssl), client.fd.release());
    if (!client_duplex) return fail(std::move(client_duplex.error()));
    auto upstream_duplex = TlsDuplex::adopt(std::move(upstream.ssl), upstream.fd.release());
    if (!upstream_duplex) return fail(std::move(upstream_duplex.error()));
    legs.client = std::move(*client_duplex);
    legs.upstream = std::move(*upstream_duplex);
    return legs;
}

bool park_pump(const RelayLegs& legs, Direction direction, std::move_only_function<void()> resume) {
    switch (direction) {
        case Direction::ToUpstream: return park({legs.client_socket}, std::move(resume));
        case Direction::ToClient: return park({legs.upstream_socket, legs.wake.get()}, std::move(resume));
    }
    return false;
}

void wake_response_pump(const RelayLegs& legs) {
    uint64_t one = 1;
    (void)::write(legs.wake.get(), &one, sizeof one);
}

Result<size_t> read_plaintext(TlsDuplex& duplex, int fd, size_t slice, PumpBuffers& buffers) {
    buffers.take(slice);
    ssize_t n = 0;
    for (;;) {
        n = ::recv(fd, buffers.ciphertext.data(), slice, 0);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
    buffers.plaintext.clear();
    if (n == 0) return 0;
    auto fed = duplex.ingest(std::string_view(buffers.ciphertext.data(), static_cast<size_t>(n)), buffers.plaintext);
    if (!fed) return fail(std::move(fed.error()));
    return static_cast<size_t>(n);
}

void shed_idle_buffers(PumpBuffers& buffers, TlsDuplex& a, TlsDuplex& b) {
    buffers.release();
    a.shed_idle_buffers();
    b.shed_idle_buffers();
}

Result<Pumped> pump_plaintext(TlsDuplex& duplex, int read_fd, size_t slice, Direction direction,
                              const std::function<bool(const std::string&)>& on_plaintext,
                              const std::function<void()>& on_idle, const std::function<bool()>& park) {
    PumpBuffers buffers;
    if (auto first = duplex.ingest({}, buffers.plaintext); !first) return fail(std::move(first.error()));
    if (!buffers.plaintext.empty() && !on_plaintext(buffers.plaintext)) return Pumped::Ended;
    if (duplex.peer_closed_cleanly()) return Pumped::Ended;
    size_t asked = slice;  // by the last read
    size_t got = 0;
    for (;;) {
        // A read that filled its slice leaves more behind: read on, in
        // bigger steps. Otherwise the pump waits for its peer, and gives the
        // buffers back once the peer has kept quiet for kShedBuffersAfter.
        if (got < asked && !readable_within(read_fd, kShedBuffersAfterMs)) {
            buffers.release();
            if (on_idle) on_idle();
            release_idle_stack();
            if (!wait_readable(read_fd, static_cast<bool>(park))) {
                if (park()) return Pumped::Parked;
                wait_readable(read_fd, false);
            }
        }
        asked = next_slice(slice, asked, got);
        auto read = read_plaintext(duplex, read_fd, asked, buffers);
        if (!read) return fail(std::move(read.error()));
        if (*read == 0) return Pumped::Ended;
        got = *read;
        count_read(direction, got);
        if (!buffers.plaintext.empty() && !on_plaintext(buffers.plaintext)) return Pumped::Ended;
        // The peer sends nothing more after its close_notify: its end is
        // passed on now, not when it gets round to its TCP close.
        if (duplex.peer_closed_cleanly()) return Pumped::Ended;
    }
}

PumpExit pump_responses(RelayLegs& legs, const std::atomic<bool>& client_gone, const ResponsePumpHooks& hooks) {
    TlsDuplex& upstream = *legs.upstream;
    auto deliver = [&](const std::string& plaintext) { return plaintext.empty() || hooks.on_plaintext(plaintext); };
    PumpBuffers buffers;
    if (auto first = upstream.ingest({}, buffers.plaintext); !first) return {PumpEnd::TlsError, first.error()};
    if (!deliver(buffers.plaintext)) return {PumpEnd::Stopped, {}};
    // The upstream will send nothing more after its close_notify: the client
    // is told at once, not when the upstream gets round to its TCP close.
    if (upstream.peer_closed_cleanly()) return {PumpEnd::UpstreamCloseNotify, {}};
    int wake_fd = legs.wake.get();
    size_t asked = kReadSlice;  // by the last read
    ssize_t got = 0;
    // Since its last read the pump holds buffers; they go back once the
    // upstream has kept quiet for kShedBuffersAfter.
    bool holding = false;
    for (;;) {
        if (client_gone && hooks.released && hooks.released()) return {PumpEnd::ClientClosed, {}};
        Wait waited = Wait::Idle;
        if (holding) waited = poll_input(legs.upstream_socket, wake_fd, kShedBuffersAfterMs);
        if (waited == Wait::Idle) {
            if (holding) shed_idle_buffers(buffers, *legs.client, upstream);
            holding = false;
            waited = wait_for_input(legs.upstream_socket, wake_fd, client_gone, static_cast<bool>(hooks.park));
        }
        if (waited == Wait::Idle) {
            if (hooks.park()) return {PumpEnd::Parked, {}};
            waited = wait_for_input(legs.upstream_socket, wake_fd, client_gone, false);
        }
        if (waited == Wait::Silent) return {PumpEnd::Silent, {}};
        if (waited == Wait::Woken) {
            if (!hooks.on_woken()) wake_fd = -1;
            continue;
        }
        // While the upstream streams (the last read filled the slice), a
        // client slower than it is waited for before the pump reads more,
        // rather than blocking in a send with a slice in hand; once the wait
        // outlasts kClientRoomGrace the pump holds no buffers meanwhile.
        if (static_cast<size_t>(got) >= asked && !client_has_room(legs.client_socket)) {
            Wait room = wait_for_client_room(legs.client_socket, wake_fd, static_cast<int>(kClientRoomGrace.count()));
            if (room == Wait::Silent) {
                shed_idle_buffers(buffers, *legs.client, upstream);
                owe_memory_trim();
                release_idle_stack();
                room = wait_for_client_room(legs.client_socket, wake_fd, -1);
            }
            if (room == Wait::Woken) {
                if (!hooks.on_woken()) wake_fd = -1;
                continue;
            }
        }
        asked = next_slice(kReadSlice, asked, static_cast<size_t>(got));
        buffers.take(asked);
        for (;;) {
            got = ::recv(legs.upstream_socket, buffers.ciphertext.data(), asked, 0);
            if (got >= 0 || errno != EINTR) break;
        }
        if (got < 0) return {PumpEnd::ReadError, os_error(errno)};
        if (got == 0) return {PumpEnd::UpstreamEof, {}};
        count_read(Direction::ToClient, static_cast<size_t>(got));
        buffers.plaintext.clear();
        auto fed = upstream.ingest(std::string_view(buffers.ciphertext.data(), static_cast<size_t>(got)),
                                   buffers.plaintext);
        if (!fed) return {PumpEnd::TlsError, fed.error()};
        if (!deliver(buffers.plaintext)) return {PumpEnd::Stopped, {}};
        if (upstream.peer_closed_cleanly()) return {PumpEnd::UpstreamCloseNotify, {}};
        holding = true;
    }
}

Status relay_outcome(const Status& requests, const PumpExit& responses) {
    switch (responses.end) {
        case PumpEnd::ReadError:
        case PumpEnd::TlsError: return fail(responses.error);
        case PumpEnd::UpstreamEof:
        case PumpEnd::UpstreamCloseNotify:
        case PumpEnd::Silent:
        case PumpEnd::ClientClosed:
        case PumpEnd::Stopped:
        case PumpEnd::Parked: break;
    }
    return requests;
}

}  // namespace quib

/*
 * Implements the socket helpers: an owning descriptor's reset, reads and peeks that retry
 * interrupted calls, whole writes, a readiness wait, outgoing TCP connects tried over every
 * resolved address, and a loopback listener. Reads and writes fall back to plain read/write when
 * the descriptor is not a socket, so pipes and files work too. Failures come back as Result values
 * built from errno.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quib {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<size_t> read_some(int fd, char* data, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        // recv on a pipe or file fails with ENOTSOCK, so the same buffer is read with read();
        // after an interrupted read the loop starts over at recv, fails the same way and lands
        // here again.
        if (errno == ENOTSOCK) {
            n = ::read(fd, data, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
        }
        // Any other errno, EAGAIN on a non-blocking descriptor among them, is handed back as an
        // error.
        return std::unexpected(os_error(errno));
    }
}

Result<size_t> peek_some(int fd, char* data, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size, MSG_PEEK);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
}

Status read_exact_into(int fd, char* data, size_t size) {
    while (size > 0) {
        auto n = read_some(fd, data, size);
        if (!n) return std::unexpected(n.error());
        // A peer that closes early ends the loop: asking for 10 bytes and getting 4 and then 0
        // gives UnexpectedEof.
        if (*n == 0) return std::unexpected(Error("early end of stream", ErrorKind::UnexpectedEof));
        data += *n;
        size -= *n;
    }
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the failure comes back
        // as EPIPE instead.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        // A partial send only shortens the view: of 10 bytes, a send that takes 6 leaves 4 for the
        // next turn.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

bool readable_within(int fd, int timeout_ms) {
    pollfd readable{fd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&readable, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        // Any result but a timeout counts as readable, a poll failure other than EINTR included.
        return ready != 0;
    }
}

void set_nodelay(int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<UniqueFd> connect_tcp(const std::string& host, uint16_t port) {
    // A control character names no host; a NUL would otherwise cut the name
    // short at the resolver and reach another host.
    if (std::ranges::any_of(host, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return std::unexpected(Error("failed to lookup address information: " + std::string(gai_strerror(EAI_NONAME))));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it asks the kernel for every interface address on
    // each lookup. An address of a family this machine has no route for
    // fails its connect at once, and the next one is tried.
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // errno is taken at once, before building the message can change it.
        int err = errno;
        std::string text = rc == EAI_SYSTEM ? os_error_text(err) : std::string(gai_strerror(rc));
        // Running out of descriptors gets its own kind, so callers can tell it from a bad host.
        bool out_of_descriptors = rc == EAI_SYSTEM && (err == EMFILE || err == ENFILE);
        return std::unexpected(Error("failed to lookup address information: " + text,
                                     out_of_descriptors ? ErrorKind::OutOfDescriptors : ErrorKind::Other));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    // Each failed address overwrites this; the resolve message stands only if the list is empty.
    Error last("could not resolve to any addresses");
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid()) {
            last = os_error(errno);
            continue;
        }
        int r;
        do {
            r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        // The socket of a failed address is closed by its UniqueFd before the next address is
        // tried.
        if (r == 0) return fd;
        last = os_error(errno);
    }
    return std::unexpected(last);
}

Result<UniqueFd> bind_listener(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    // Lets a restart bind the port while old connections linger in TIME_WAIT; a failure here is
    // ignored.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(os_error(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(os_error(errno));
    return fd;
}

}  // namespace quib

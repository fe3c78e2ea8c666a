/*
 * Blocking loopback socket helpers for tests: port discovery, connect and listen, whole-buffer
 * reads and writes, a CONNECT tunnel opener, a thread-per-connection TCP server and small byte
 * utilities. Reads stop quietly at end of stream or on error, while bind, connect, listen and send
 * failures throw std::runtime_error.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <stdexcept>

namespace quib::test {

// Binds port 0 so the system picks a port, reads it back, and closes the socket on return. Another
// socket may take the port before the caller uses it.
uint16_t free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

UniqueFd connect_loopback(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    return fd;
}

UniqueFd listen_loopback(uint16_t& port, const char* address) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only IPv4 text parses; anything else throws before binding. The port field stays 0, so the
    // system picks the port.
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("bad listen address");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    if (!write_all(fd, bytes)) throw std::runtime_error("send failed");
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = read_some(fd, buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

std::string read_exact(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        auto got = read_some(fd, buf, std::min(sizeof buf, n - out.size()));
        if (!got || *got == 0) break;
        out.append(buf, *got);
    }
    return out;
}

// Reads one byte at a time so nothing past the delimiter is consumed. The bytes that follow stay
// in the socket for the next reader, such as tunnel data after a CONNECT answer.
std::string read_until(int fd, const std::string& delimiter) {
    std::string out;
    char c;
    while (out.find(delimiter) == std::string::npos) {
        auto n = read_some(fd, &c, 1);
        if (!n || *n == 0) break;
        out.push_back(c);
    }
    return out;
}

// The proxy's answer is not checked here. Whatever status it sent is left for the caller to
// inspect through `answer`.
UniqueFd open_tunnel(uint16_t proxy_port, const std::string& target, std::string* answer) {
    UniqueFd fd = connect_loopback(proxy_port);
    send_all(fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head = read_until(fd.get(), "\r\n\r\n");
    if (answer) *answer = head;
    return fd;
}

void echo_until_end(UniqueFd fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. A short send ends the
        // echo.
        if (::send(fd.get(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = ::accept(listener_.get(), nullptr, nullptr);
            if (fd < 0) return;
            // Only the acceptor thread touches workers_ until it is joined, so no lock is held.
            workers_.emplace_back(handler_, UniqueFd(fd));
        }
    });
}

// Accepted sockets are not shut down here, so each handler must return on its own for the joins to
// finish.
LoopbackServer::~LoopbackServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase hex digits, high nibble first, giving 64 characters.
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// A xorshift generator started from `seed`. The same n and seed always give the same bytes, and a
// shorter output is a prefix of a longer one with the same seed.
std::string pattern_bytes(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

}  // namespace quib::test

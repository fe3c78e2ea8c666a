#pragma once
// Loopback sockets for tests: free ports, plain TCP servers, and clients
// that open a tunnel through the proxy.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"

namespace quib::test {

// A port that was free a moment ago on 127.0.0.1.
uint16_t free_port();

UniqueFd connect_loopback(uint16_t port);
// A listening socket on `address` (an IPv4 loopback address, 127.0.0.1
// unless given) at a port the system picks, stored in `port`.
UniqueFd listen_loopback(uint16_t& port, const char* address = "127.0.0.1");
void send_all(int fd, const std::string& bytes);
// Reads until end of stream (or error).
std::string read_to_end(int fd);
// Reads exactly n bytes unless the stream ends first.
std::string read_exact(int fd, size_t n);
// Reads until `delimiter` has arrived (included) or the stream ends.
std::string read_until(int fd, const std::string& delimiter);

// Sends "CONNECT host:port HTTP/1.1" through the proxy and reads its answer
// head; the socket is the tunnel when `answer` starts with the 200 line.
UniqueFd open_tunnel(uint16_t proxy_port, const std::string& target, std::string* answer = nullptr);

// A LoopbackServer handler: echoes every byte back until the peer ends its side.
void echo_until_end(UniqueFd fd);

// A plain TCP server on 127.0.0.1 that runs `handler` on its own thread for
// each accepted connection. Stops and joins on destruction.
class LoopbackServer {
public:
    using Handler = std::function<void(UniqueFd)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    uint16_t port() const { return port_; }

private:
    UniqueFd listener_;
    uint16_t port_ = 0;
    Handler handler_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

std::string sha256_hex(const std::string& bytes);
// Deterministic bytes of any length.
std::string pattern_bytes(size_t n, uint32_t seed = 1);

}  // namespace quib::test

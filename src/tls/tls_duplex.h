#pragma once
// One TLS connection shared by the two pump threads of a relay: one
// thread feeds it ciphertext read from the socket and takes plaintext out,
// the other hands it plaintext and writes the resulting records.
//
// How it works: the SSL object reads from a source that serves the
// caller's ciphertext in place while one `ingest` runs (and keeps a copy only
// of a record cut off at its end), and writes to a sink that appends to a
// string, so OpenSSL never touches the socket. Two locks guard it:
//   - the state lock guards the SSL object and its BIOs, and is held only
//     while OpenSSL runs, never during a socket write;
//   - the writer lock guards writing this connection's ciphertext to the
//     socket, so records of one send are never interleaved with others.
// Whoever needs both takes the writer lock first. `ingest` runs under the
// state lock alone; when reading queued TLS output of its own (alerts, key
// update replies) it flushes that output only if the writer lock is free at
// once; otherwise the writer flushes it before it lets go.
//
// Contract for the code that hands a connection over (the interception):
//   - The handshake is complete (SSL_is_init_finished).
//   - Either the SSL already sits on two memory BIOs (unread ciphertext in the
//     read BIO is processed by the first `ingest`, unsent records in the write
//     BIO go out with the next flush), or it did its handshake on the socket
//     through a plain socket BIO (SSL_set_fd, blocking SSL_accept or
//     SSL_connect; read-ahead on or off). In the second case `adopt` puts
//     memory BIOs in place; bytes OpenSSL already read past the handshake stay
//     inside the SSL object and come out of the first `ingest`. The socket BIO
//     must not sit under a buffering filter (refused when it holds bytes), and
//     the socket itself is never closed by the swap.
//   - `adopt` switches TLS 1.2 renegotiation off (HTTP/2 forbids it).
//   - After `adopt` nothing else touches the SSL object; the caller reads the
//     socket (through its own handle) and feeds every byte it reads to
//     `ingest`, starting with one `ingest` of no bytes.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net.h"
#include "quib/result.h"
#include "tls/openssl.h"
#include "tls/tls_conn.h"

namespace quib {

// Plaintext is taken out of the TLS state in steps of this size (one full
// TLS record).
inline constexpr size_t kTlsPlaintextStep = 16 * 1024;
// An empty read BIO or output sink that grew past this gives its memory back
// when the pumps idle.
inline constexpr size_t kTlsIdleBioKeep = 4 * 1024;
// Plaintext handed to the TLS state per state-lock hold in `send` (as much
// as a pump reads at most, so that what it read goes out in one write).
inline constexpr size_t kTlsSendChunk = 256 * 1024;
// What a record adds to the plaintext it carries (header, content type,
// tag), rounded up.
inline constexpr size_t kTlsRecordRoom = 64;

enum class SocketHalves {
    Write,  // the peer sees end of stream; reading goes on
    Both,
};

class TlsDuplex {
public:
    // Takes ownership of `ssl` (handshake complete, see the contract above)
    // and of `socket_fd`, the handle the ciphertext is written to; it is
    // closed when the duplex is destroyed, or at once when adopting fails.
    static Result<std::unique_ptr<TlsDuplex>> adopt(SslPtr ssl, int socket_fd);

    ~TlsDuplex();
    TlsDuplex(const TlsDuplex&) = delete;
    TlsDuplex& operator=(const TlsDuplex&) = delete;

    // Feeds `ciphertext` (may be empty) into the TLS state and returns all
    // plaintext it yields now, possibly none. After the peer's close_notify
    // it yields nothing more. Error: a TLS protocol error, now or earlier.
    // Failing to flush TLS output of our own is not an error here; the next
    // `send` reports the broken socket.
    Result<std::string> ingest(std::string_view ciphertext);
    // The same, appending the plaintext to `plaintext` (whose capacity a
    // pump keeps while data flows).
    Status ingest(std::string_view ciphertext, std::string& plaintext);

    // Encrypts all of `plaintext` and writes the records to the socket before
    // returning. Error: a socket write error, a TLS error, or a duplex closed
    // with `close`.
    Status send(std::string_view plaintext);

    // Sends close_notify (unless `notify` is false, so that an unclean end is
    // passed on as one) and shuts the socket down for `halves`; errors are
    // ignored. Reading with `ingest` still works after SocketHalves::Write.
    void close(SocketHalves halves, bool notify = true);

    // Gives back TLS buffers that grew while data flowed and are empty now.
    void shed_idle_buffers();

    // The peer has sent close_notify.
    bool peer_closed_cleanly();

private:
    TlsDuplex(SslPtr ssl, int socket_fd);

    // Takes all queued TLS output out of the write BIO. Needs the state lock.
    std::string drain_output_locked();
    // Flushes queued output while the writer lock can be had without waiting.
    void flush_pending_if_writer_free();
    // Writes all of `bytes` to the socket. Needs the writer lock.
    Status write_socket(std::string_view bytes);

    std::mutex writer_mutex_;
    std::mutex state_mutex_;
    SslPtr ssl_;       // state lock
    BIO* rbio_;        // owned by ssl_; state lock
    BIO* wbio_;        // owned by ssl_; state lock
    bool failed_ = false;  // state lock: a TLS error happened
    bool closed_ = false;  // state lock: close_notify queued
    // TLS output waits in the write BIO for someone holding the writer lock.
    std::atomic<bool> output_pending_{false};
    int fd_;
};

}  // namespace quib

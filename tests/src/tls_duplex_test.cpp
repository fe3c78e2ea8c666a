#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_duplex.h"
#include "support/tls_socket_pair.h"

namespace quib {
namespace {

using test::make_tls_socket_pair;
using test::TlsPairOptions;
using test::TlsSocketPair;

constexpr size_t kReadSlice = 64 * 1024;

// One side of a pair driven through a TlsDuplex: `fd` is read by the test
// (as a relay pump would), the duplex writes through its own duplicate.
struct DuplexEnd {
    std::unique_ptr<TlsDuplex> duplex;
    int fd = -1;
};

enum class Role { Server, Client };

DuplexEnd adopt_end(TlsSocketPair& pair, Role role) {
    SslPtr& ssl = role == Role::Server ? pair.server : pair.client;
    int fd = role == Role::Server ? pair.server_fd : pair.client_fd;
    auto duplex = TlsDuplex::adopt(std::move(ssl), ::dup(fd));
    EXPECT_TRUE(duplex.has_value()) << (duplex ? "" : duplex.error());
    return DuplexEnd{duplex ? std::move(*duplex) : nullptr, fd};
}

// Reads the socket and ingests until at least `want` plaintext bytes came out
// (after one ingest of no bytes), or the socket ends or fails.
std::string ingest_until(DuplexEnd& end, size_t want) {
    auto first = end.duplex->ingest({});
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error());
    std::string plaintext = first.value_or("");
    std::string slice(kReadSlice, '\0');
    while (plaintext.size() < want) {
        ssize_t n = ::recv(end.fd, slice.data(), slice.size(), 0);
        if (n <= 0) break;
        auto out = end.duplex->ingest(std::string_view(slice.data(), static_cast<size_t>(n)));
        if (!out) {
            ADD_FAILURE() << out.error();
            break;
        }
        plaintext += *out;
    }
    return plaintext;
}

// Blocking SSL_read on the plain peer until `want` bytes arrived or it ends.
std::string peer_read(SSL* peer, size_t want) {
    std::string got;
    std::string buf(kReadSlice, '\0');
    while (got.size() < want) {
        size_t n = 0;
        if (SSL_read_ex(peer, buf.data(), buf.size(), &n) != 1) break;
        got.append(buf.data(), n);
    }
    return got;
}

void peer_write(SSL* peer, std::string_view bytes) {
    size_t written = 0;
    ASSERT_EQ(SSL_write_ex(peer, bytes.data(), bytes.size(), &written), 1);
    ASSERT_EQ(written, bytes.size());
}

TEST(TlsDuplex, AdoptsHandshakenConnectionWithoutLosingBytes) {
    // The peer's first application bytes are written right after its
    // handshake, so they may be read ahead together with handshake records.
    struct Case {
        const char* name;
        Role role;
        int max_version;
        bool read_ahead;
    };
    const Case cases[] = {
        {"server tls1.3", Role::Server, TLS1_3_VERSION, false},
        {"server tls1.3 read-ahead", Role::Server, TLS1_3_VERSION, true},
        {"server tls1.2", Role::Server, TLS1_2_VERSION, false},
        {"server tls1.2 read-ahead", Role::Server, TLS1_2_VERSION, true},
        {"client tls1.3", Role::Client, TLS1_3_VERSION, false},
        {"client tls1.3 read-ahead", Role::Client, TLS1_3_VERSION, true},
        {"client tls1.2", Role::Client, TLS1_2_VERSION, false},
        {"client tls1.2 read-ahead", Role::Client, TLS1_2_VERSION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPairOptions options;
        options.max_version = c.max_version;
        const std::string greeting = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        if (c.role == Role::Server) {
            options.server_read_ahead = c.read_ahead;
            options.client_greeting = greeting;
        } else {
            options.client_read_ahead = c.read_ahead;
            options.server_greeting = greeting;
        }
        auto pair = make_tls_socket_pair(options);
        ASSERT_TRUE(pair.has_value()) << pair.error();
        SSL* peer = c.role == Role::Server ? (*pair)->client.get() : (*pair)->server.get();
        DuplexEnd end = adopt_end(**pair, c.role);
        ASSERT_TRUE(end.duplex);

        EXPECT_EQ(ingest_until(end, greeting.size()), greeting);
        ASSERT_TRUE(end.duplex->send("reply"));
        EXPECT_EQ(peer_read(peer, 5), "reply");
    }
}

TEST(TlsDuplex, PlaintextAlreadyInsideTheTlsStateComesOutOfTheFirstIngest) {
    TlsPairOptions options;
    options.server_read_ahead = true;
    auto pair = make_tls_socket_pair(options);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    peer_write((*pair)->client.get(), "one");
    peer_write((*pair)->client.get(), "two");
    // Reading ahead on the socket BIO pulls both records into the SSL object.
    char byte;
    size_t n = 0;
    ASSERT_EQ(SSL_peek_ex((*pair)->server.get(), &byte, 1, &n), 1);
    ASSERT_EQ(SSL_has_pending((*pair)->server.get()), 1);

    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);
    auto first = end.duplex->ingest({});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "onetwo");
}

TEST(TlsDuplex, KeepsWorkingAfterGivingBackGrownBuffers) {
    // A transfer larger than any buffer grows the memory BIOs both ways;
    // shedding them must lose no state: the next bytes still pass both ways.
    auto pair = make_tls_socket_pair({});
    ASSERT_TRUE(pair.has_value()) << pair.error();
    SSL* peer = (*pair)->client.get();
    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);

    const std::string big(256 * 1024, 'x');
    std::thread writer([&] { peer_write(peer, big); });
    EXPECT_EQ(ingest_until(end, big.size()), big);
    writer.join();
    std::string echoed;
    std::thread reader([&] { echoed = peer_read(peer, big.size()); });
    EXPECT_TRUE(end.duplex->send(big));
    reader.join();
    EXPECT_EQ(echoed, big);

    end.duplex->shed_idle_buffers();
    peer_write(peer, "after");
    EXPECT_EQ(ingest_until(end, 5), "after");
    ASSERT_TRUE(end.duplex->send("reply"));
    EXPECT_EQ(peer_read(peer, 5), "reply");
}

// Reads the raw ciphertext the peer sent until `want` bytes arrived.
std::string recv_ciphertext(int fd, size_t want) {
    std::string raw;
    std::string buf(kReadSlice, '\0');
    while (raw.size() < want) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        raw.append(buf.data(), static_cast<size_t>(n));
    }
    return raw;
}

TEST(TlsDuplex, RecordsCutAnywhereBetweenIngestsComeOutWhole) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{1000}, size_t{16 * 1024 + 3}}) {
        SCOPED_TRACE(step);
        auto pair = make_tls_socket_pair({});
        ASSERT_TRUE(pair.has_value()) << pair.error();
        SSL* peer = (*pair)->client.get();
        DuplexEnd end = adopt_end(**pair, Role::Server);
        ASSERT_TRUE(end.duplex);
        ASSERT_TRUE(end.duplex->ingest({}).has_value());

        // Three records of different sizes, then close_notify, all read off
        // the socket first and fed in steps of `step` bytes.
        std::string sent = std::string(100, 'a') + std::string(20000, 'b') + "end";
        peer_write(peer, sent.substr(0, 100));
        peer_write(peer, sent.substr(100, 20000));
        peer_write(peer, sent.substr(20100));
        ASSERT_EQ(SSL_shutdown(peer), 0);
        ::shutdown((*pair)->client_fd, SHUT_WR);
        std::string raw = recv_ciphertext(end.fd, SIZE_MAX);

        std::string got;
        for (size_t at = 0; at < raw.size(); at += step) {
            auto out = end.duplex->ingest(std::string_view(raw).substr(at, step));
            ASSERT_TRUE(out.has_value()) << out.error();
            got += *out;
        }
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(end.duplex->peer_closed_cleanly());
    }
}

TEST(TlsDuplex, SheddingWhileARecordIsHalfReceivedLosesNothing) {
    // The TLS state may hold the start of a record when the pumps idle: its
    // buffers stay, and the rest of the record completes it.
    auto pair = make_tls_socket_pair({});
    ASSERT_TRUE(pair.has_value()) << pair.error();
    SSL* peer = (*pair)->client.get();
    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);
    ASSERT_TRUE(end.duplex->ingest({}).has_value());

    const std::string message(3000, 'm');
    peer_write(peer, message);
    std::string ciphertext;
    std::string slice(kReadSlice, '\0');
    while (ciphertext.size() < message.size()) {
        ssize_t n = ::recv(end.fd, slice.data(), slice.size(), 0);
        ASSERT_GT(n, 0);
        ciphertext.append(slice.data(), static_cast<size_t>(n));
    }
    for (size_t split : {size_t{3}, ciphertext.size() / 2, ciphertext.size() - 1}) {
        SCOPED_TRACE(split);
        auto head = end.duplex->ingest(std::string_view(ciphertext).substr(0, split));
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(*head, "");
        end.duplex->shed_idle_buffers();
        auto rest = end.duplex->ingest(std::string_view(ciphertext).substr(split));
        ASSERT_TRUE(rest.has_value()) << rest.error();
        EXPECT_EQ(*rest, message);
        if (split + 1 < ciphertext.size()) {
            // The same record once more, for the next split point.
            peer_write(peer, message);
            ciphertext.clear();
            while (ciphertext.size() < message.size()) {
                ssize_t n = ::recv(end.fd, slice.data(), slice.size(), 0);
                ASSERT_GT(n, 0);
                ciphertext.append(slice.data(), static_cast<size_t>(n));
            }
        }
    }
}

TEST(TlsDuplex, RefusesUnfinishedHandshakeAndMissingConnection) {
    auto ctx = test::make_self_signed_server_ctx();
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_FALSE(TlsDuplex::adopt(SslPtr(SSL_new(ctx->get())), fds[0]).has_value());
    EXPECT_FALSE(TlsDuplex::adopt(nullptr, fds[1]).has_value());
    // Both handles were taken over and closed.
    EXPECT_EQ(::close(fds[0]), -1);
    EXPECT_EQ(::close(fds[1]), -1);
}

TEST(TlsDuplex, ConcurrentSendsStayWholeWhileIngestRuns) {
    auto pair = make_tls_socket_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    SSL* peer = (*pair)->client.get();
    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);

    // Waiting for the duplex before any sender starts: a key update request
    // (its reply changes keys in the middle of the sends) and some bytes.
    ASSERT_EQ(SSL_key_update(peer, SSL_KEY_UPDATE_REQUESTED), 1);
    const std::string upload(32 * 1024, 'u');
    peer_write(peer, upload);

    constexpr int kSenders = 2;
    constexpr int kMessagesPerSender = 300;
    auto message = [](int sender, int seq) {
        size_t body = 1 + static_cast<size_t>((seq * 7919) % 20000);
        std::string m = std::to_string(sender) + ":" + std::to_string(seq) + ":" + std::to_string(body) + "\n";
        m.append(body, static_cast<char>('a' + sender));
        return m;
    };
    size_t total = 0;
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kMessagesPerSender; ++i) total += message(s, i).size();
    }

    std::string ingested;
    std::thread reader([&] { ingested = ingest_until(end, upload.size()); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kMessagesPerSender; ++i) {
                if (!end.duplex->send(message(s, i))) {
                    ADD_FAILURE() << "send failed";
                    ::shutdown(end.fd, SHUT_RDWR);  // ends the peer's read instead of hanging
                    return;
                }
            }
        });
    }
    std::string received = peer_read(peer, total);
    ::shutdown((*pair)->client_fd, SHUT_RDWR);  // a short read must not leave senders blocked
    for (auto& t : senders) t.join();
    reader.join();
    EXPECT_EQ(ingested, upload);
    ASSERT_EQ(received.size(), total);

    // Every send arrives whole, and each sender's messages in order.
    std::map<int, int> next_seq;
    std::string_view rest(received);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        ASSERT_NE(nl, std::string_view::npos);
        std::string head(rest.substr(0, nl));
        int sender = 0, seq = 0;
        size_t body = 0;
        ASSERT_EQ(std::sscanf(head.c_str(), "%d:%d:%zu", &sender, &seq, &body), 3) << head;
        ASSERT_EQ(seq, next_seq[sender]++);
        ASSERT_GE(rest.size(), nl + 1 + body);
        EXPECT_EQ(rest.substr(nl + 1, body), std::string(body, static_cast<char>('a' + sender)));
        rest.remove_prefix(nl + 1 + body);
    }
    EXPECT_EQ(next_seq[0], kMessagesPerSender);
    EXPECT_EQ(next_seq[1], kMessagesPerSender);
}

TEST(TlsDuplex, IngestWritesItsOwnAlertWhenWriterIsFree) {
    auto pair = make_tls_socket_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    SSL* peer = (*pair)->client.get();
    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);

    peer_write(peer, "tampered");
    std::string record(256, '\0');
    ssize_t n = ::recv(end.fd, record.data(), record.size(), 0);
    ASSERT_GT(n, 0);
    record.resize(static_cast<size_t>(n));
    record.back() ^= 0x01;  // breaks the record's authentication tag

    int unread_before = 0;  // session tickets the peer has not read yet
    ASSERT_EQ(::ioctl((*pair)->client_fd, FIONREAD, &unread_before), 0);
    auto out = end.duplex->ingest(record);
    ASSERT_FALSE(out.has_value());
    EXPECT_FALSE(out.error().text.empty());

    // The alert went out before ingest returned, with no send of ours.
    int unread_after = 0;
    ASSERT_EQ(::ioctl((*pair)->client_fd, FIONREAD, &unread_after), 0);
    ASSERT_GT(unread_after, unread_before);  // else the read below would wait forever
    char byte;
    size_t got = 0;
    EXPECT_EQ(SSL_read_ex(peer, &byte, 1, &got), 0);
    EXPECT_EQ(SSL_get_error(peer, 0), SSL_ERROR_SSL);

    // A failed connection stays failed.
    EXPECT_FALSE(end.duplex->ingest({}).has_value());
    EXPECT_FALSE(end.duplex->send("anything").has_value());
    end.duplex->close(SocketHalves::Both);
}

TEST(TlsDuplex, CloseWriteSendsCloseNotifyAndKeepsReading) {
    auto pair = make_tls_socket_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    SSL* peer = (*pair)->client.get();
    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);

    ASSERT_TRUE(end.duplex->send("last words"));
    end.duplex->close(SocketHalves::Write);
    EXPECT_EQ(peer_read(peer, 10), "last words");
    char byte;
    size_t n = 0;
    EXPECT_EQ(SSL_read_ex(peer, &byte, 1, &n), 0);
    EXPECT_EQ(SSL_get_error(peer, 0), SSL_ERROR_ZERO_RETURN);

    // The other direction is still open.
    peer_write(peer, "late answer");
    EXPECT_EQ(ingest_until(end, 11), "late answer");
    EXPECT_FALSE(end.duplex->send("too late").has_value());

    // The peer's close_notify ends the plaintext.
    ASSERT_GE(SSL_shutdown(peer), 0);
    ::shutdown((*pair)->client_fd, SHUT_WR);
    EXPECT_EQ(ingest_until(end, 1), "");
}

TEST(TlsDuplex, WriteToVanishedPeerIsAnErrorNotASignal) {
    auto pair = make_tls_socket_pair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    DuplexEnd end = adopt_end(**pair, Role::Server);
    ASSERT_TRUE(end.duplex);
    ::close((*pair)->client_fd);
    (*pair)->client_fd = -1;

    auto sent = end.duplex->send(std::string(1024, 'z'));
    ASSERT_FALSE(sent.has_value());
    EXPECT_FALSE(sent.error().text.empty());
    end.duplex->close(SocketHalves::Both);  // errors ignored
}

}  // namespace
}  // namespace quib

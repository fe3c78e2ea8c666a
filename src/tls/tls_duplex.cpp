#include "tls/tls_duplex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net.h"

namespace quib {

namespace {

// OpenSSL's error text for a failed call that SSL_get_error classed as `code`.
std::string tls_error_text(const char* call, int code) {
    std::string text = openssl_error_text();
    if (!text.empty()) return text;
    if (code == SSL_ERROR_SYSCALL) return std::string(call) + ": unexpected end of TLS stream";
    return std::string(call) + " failed (ssl error " + std::to_string(code) + ")";
}

// Stops the BIO chain from closing the socket when it is freed.
void keep_socket_open(BIO* bio) {
    for (BIO* b = bio; b != nullptr; b = BIO_next(b)) BIO_set_close(b, BIO_NOCLOSE);
}

// The write BIO: TLS output is appended to a string, so that nothing is
// zero-filled and the records are taken out by moving the string.
std::string& sink_bytes(BIO* bio) { return *static_cast<std::string*>(BIO_get_data(bio)); }

const BIO_METHOD* sink_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quib tls output");
        if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
        // A failed append (out of memory) is a failed BIO write: OpenSSL
        // reports it as an error of the call that produced the records.
        BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, size_t size, size_t* written) noexcept {
            try {
                sink_bytes(bio).append(data, size);
            } catch (...) {
                *written = 0;
                return 0;
            }
            *written = size;
            return 1;
        });
        BIO_meth_set_ctrl(m, [](BIO* bio, int cmd, long, void*) noexcept -> long {
            switch (cmd) {
                case BIO_CTRL_FLUSH: return 1;
                case BIO_CTRL_PENDING:
                case BIO_CTRL_WPENDING: return static_cast<long>(sink_bytes(bio).size());
                default: return 0;
            }
        });
        BIO_meth_set_create(m, [](BIO* bio) noexcept {
            BIO_set_data(bio, new (std::nothrow) std::string);
            BIO_set_init(bio, BIO_get_data(bio) != nullptr ? 1 : 0);
            return BIO_get_data(bio) != nullptr ? 1 : 0;
        });
        BIO_meth_set_destroy(m, [](BIO* bio) noexcept {
            delete static_cast<std::string*>(BIO_get_data(bio));
            BIO_set_data(bio, nullptr);
            return 1;
        });
        return m;
    }();
    return method;
}

// The read BIO: the TLS state reads the ciphertext of the current `ingest`
// in place (`fresh`), after what an earlier one left unread (`kept`, a copy
// made only of a record cut off at the end of a read). Empty, it asks for
// more ("retry"), never signals end of stream.
struct SourceBytes {
    std::string kept;
    size_t kept_from = 0;  // of `kept`, already read
    std::string_view fresh;

    size_t pending() const { return kept.size() - kept_from + fresh.size(); }
    // Drops everything not read yet.
    void drop() {
        std::string().swap(kept);
        kept_from = 0;
        fresh = {};
    }
    // Keeps what the TLS state left of `fresh`.
    void keep_rest() {
        if (fresh.empty()) return;
        if (kept_from == kept.size()) {
            kept.clear();
            kept_from = 0;
        }
        kept.append(fresh);
        fresh = {};
    }
};

SourceBytes& source_bytes(BIO* bio) { return *static_cast<SourceBytes*>(BIO_get_data(bio)); }

const BIO_METHOD* source_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quib tls input");
        if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
        BIO_meth_set_read_ex(m, [](BIO* bio, char* out, size_t size, size_t* got) noexcept {
            BIO_clear_retry_flags(bio);
            SourceBytes& in = source_bytes(bio);
            size_t n = 0;
            if (in.kept_from < in.kept.size()) {
                n = std::min(size, in.kept.size() - in.kept_from);
                std::memcpy(out, in.kept.data() + in.kept_from, n);
                in.kept_from += n;
            } else if (!in.fresh.empty()) {
                n = std::min(size, in.fresh.size());
                std::memcpy(out, in.fresh.data(), n);
                in.fresh.remove_prefix(n);
            }
            *got = n;
            if (n == 0 && size > 0) {
                BIO_set_retry_read(bio);
                return 0;
            }
            return 1;
        });
        BIO_meth_set_ctrl(m, [](BIO* bio, int cmd, long, void*) noexcept -> long {
            switch (cmd) {
                case BIO_CTRL_FLUSH: return 1;
                case BIO_CTRL_PENDING: return static_cast<long>(source_bytes(bio).pending());
                case BIO_CTRL_WPENDING: return 0;
                default: return 0;
            }
        });
        BIO_meth_set_create(m, [](BIO* bio) noexcept {
            BIO_set_data(bio, new (std::nothrow) SourceBytes);
            BIO_set_init(bio, BIO_get_data(bio) != nullptr ? 1 : 0);
            return BIO_get_data(bio) != nullptr ? 1 : 0;
        });
        BIO_meth_set_destroy(m, [](BIO* bio) noexcept {
            delete static_cast<SourceBytes*>(BIO_get_data(bio));
            BIO_set_data(bio, nullptr);
            return 1;
        });
        return m;
    }();
    return method;
}

}  // namespace

Result<std::unique_ptr<TlsDuplex>> TlsDuplex::adopt(SslPtr ssl, int socket_fd) {
    auto refuse = [&](std::string text) {
        if (socket_fd >= 0) ::close(socket_fd);
        return fail("tls duplex: " + std::move(text));
    };
    if (!ssl) return refuse("no TLS connection");
    if (!SSL_is_init_finished(ssl.get())) return refuse("handshake not complete");

    BIO* rbio = SSL_get_rbio(ssl.get());
    BIO* wbio = SSL_get_wbio(ssl.get());
    bool on_memory = rbio != nullptr && wbio != nullptr && rbio != wbio && BIO_method_type(rbio) == BIO_TYPE_MEM &&
                     BIO_method_type(wbio) == BIO_TYPE_MEM;
    if (!on_memory) {
        if (rbio != nullptr && BIO_ctrl_pending(rbio) > 0) return refuse("ciphertext buffered outside the TLS state");
        if (wbio != nullptr && BIO_ctrl_wpending(wbio) > 0) return refuse("handshake output not flushed");
        BioPtr new_rbio(BIO_new(BIO_s_mem()));
        BioPtr new_wbio(BIO_new(BIO_s_mem()));
        if (!new_rbio || !new_wbio) return refuse("cannot allocate memory BIOs");
        if (rbio != nullptr) keep_socket_open(rbio);
        if (wbio != nullptr) keep_socket_open(wbio);
        SSL_set_bio(ssl.get(), new_rbio.release(), new_wbio.release());
    }
    // Records not sent yet move to the output sink.
    BioPtr sink(sink_method() != nullptr ? BIO_new(sink_method()) : nullptr);
    if (!sink) return refuse("cannot allocate the output sink");
    char* unsent = nullptr;
    long unsent_size = BIO_get_mem_data(SSL_get_wbio(ssl.get()), &unsent);
    if (unsent_size > 0) sink_bytes(sink.get()).append(unsent, static_cast<size_t>(unsent_size));
    SSL_set0_wbio(ssl.get(), sink.release());
    // Ciphertext not read yet moves to the input source.
    BioPtr source(source_method() != nullptr ? BIO_new(source_method()) : nullptr);
    if (!source) return refuse("cannot allocate the input source");
    char* unread = nullptr;
    long unread_size = BIO_get_mem_data(SSL_get_rbio(ssl.get()), &unread);
    if (unread_size > 0) source_bytes(source.get()).kept.assign(unread, static_cast<size_t>(unread_size));
    SSL_set0_rbio(ssl.get(), source.release());
    // HTTP/2 forbids TLS 1.2 renegotiation, and a handshake restarted under
    // the relay would stall its sends; a request for one is refused instead.
    SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);

    auto duplex = std::unique_ptr<TlsDuplex>(new TlsDuplex(std::move(ssl), socket_fd));
    duplex->output_pending_ = BIO_ctrl_pending(duplex->wbio_) > 0;
    return duplex;
}

TlsDuplex::TlsDuplex(SslPtr ssl, int socket_fd)
    : ssl_(std::move(ssl)), rbio_(SSL_get_rbio(ssl_.get())), wbio_(SSL_get_wbio(ssl_.get())), fd_(socket_fd) {}

TlsDuplex::~TlsDuplex() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TlsDuplex::drain_output_locked() {
    std::string records = std::move(sink_bytes(wbio_));
    sink_bytes(wbio_).clear();
    output_pending_ = false;
    return records;
}

Status TlsDuplex::write_socket(std::string_view bytes) {
    if (auto written = write_all(fd_, bytes); !written) return fail(written.error().text);
    return {};
}

void TlsDuplex::flush_pending_if_writer_free() {
    while (output_pending_.load()) {
        std::unique_lock writer(writer_mutex_, std::try_to_lock);
        if (!writer.owns_lock()) return;  // the holder flushes before it lets go
        std::string records;
        {
            std::lock_guard state(state_mutex_);
            records = drain_output_locked();
        }
        if (!write_socket(records)) return;  // the next send reports the socket
    }
}

Result<std::string> TlsDuplex::ingest(std::string_view ciphertext) {
    std::string plaintext;
    if (auto fed = ingest(ciphertext, plaintext); !fed) return fail(std::move(fed.error()));
    return plaintext;
}

Status TlsDuplex::ingest(std::string_view ciphertext, std::string& plaintext) {
    std::string error;
    {
        std::lock_guard state(state_mutex_);
        if (failed_) return fail("TLS connection failed earlier");
        // The TLS state reads the caller's bytes in place; what it leaves
        // unread (the start of a record) is kept for the next call.
        SourceBytes& in = source_bytes(rbio_);
        in.fresh = ciphertext;
        // Plaintext is never longer than the ciphertext it comes from: one
        // reservation, and no step zero-fills memory it then overwrites.
        plaintext.reserve(plaintext.size() + in.pending() + kTlsPlaintextStep);
        for (;;) {
            int rv = 0;
            ERR_clear_error();
            // The size handed to the callback may exceed the one asked for
            // (libstdc++ 12 passes the new capacity), so it is not used.
            size_t old_size = plaintext.size();
            plaintext.resize_and_overwrite(old_size + kTlsPlaintextStep, [&](char* data, size_t) {
                size_t got = 0;
                rv = SSL_read_ex(ssl_.get(), data + old_size, kTlsPlaintextStep, &got);
                return old_size + got;
            });
            if (rv == 1) {
                // Nothing left to read, in the input or inside the TLS state:
                // done without another read that would only find that out.
                if (in.pending() == 0 && SSL_has_pending(ssl_.get()) == 0) break;
                continue;
            }
            int code = SSL_get_error(ssl_.get(), rv);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_ZERO_RETURN) break;
            failed_ = true;
            error = tls_error_text("SSL_read", code);
            break;
        }
        // After the peer's close_notify or a TLS error nothing more is read:
        // what is left of the input is dropped, so a peer that sends on
        // cannot make it grow.
        if (failed_ || (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0) {
            in.drop();
        } else {
            try {
                in.keep_rest();
            } catch (const std::bad_alloc&) {
                in.fresh = {};
                failed_ = true;
                error = "tls duplex: cannot buffer ciphertext";
            }
        }
        output_pending_ = BIO_ctrl_pending(wbio_) > 0;
    }
    // A failed read may have queued an alert for the peer; send it too.
    flush_pending_if_writer_free();
    if (!error.empty()) return fail(std::move(error));
    return {};
}

Status TlsDuplex::send(std::string_view plaintext) {
    Status result;
    {
        std::lock_guard writer(writer_mutex_);
        while (!plaintext.empty()) {
            std::string records;
            {
                std::lock_guard state(state_mutex_);
                if (failed_) {
                    result = fail("TLS connection failed earlier");
                    break;
                }
                if (closed_) {
                    result = fail("TLS connection closed");
                    break;
                }
                size_t written = 0;
                size_t chunk = std::min(plaintext.size(), kTlsSendChunk);
                // Room for the records of this chunk, so that appending them
                // never moves what is already there.
                sink_bytes(wbio_).reserve(sink_bytes(wbio_).size() + chunk + kTlsRecordRoom * (chunk / kTlsPlaintextStep + 1));
                ERR_clear_error();
                int rv = SSL_write_ex(ssl_.get(), plaintext.data(), chunk, &written);
                if (rv != 1) {
                    failed_ = true;
                    result = fail(tls_error_text("SSL_write", SSL_get_error(ssl_.get(), rv)));
                }
                plaintext.remove_prefix(written);
                records = drain_output_locked();
            }
            Status wrote = write_socket(records);
            if (!result) break;
            if (!wrote) {
                result = std::move(wrote);
                break;
            }
        }
    }
    flush_pending_if_writer_free();
    return result;
}


void TlsDuplex::shed_idle_buffers() {
    std::lock_guard state(state_mutex_);
    if (SourceBytes& in = source_bytes(rbio_); in.pending() == 0 && in.kept.capacity() > kTlsIdleBioKeep) {
        std::string().swap(in.kept);
        in.kept_from = 0;
    }
    if (std::string& output = sink_bytes(wbio_); output.empty() && output.capacity() > kTlsIdleBioKeep) {
        std::string().swap(output);
    }
    // OpenSSL keeps a record-sized read buffer once a read found no more
    // ciphertext; it is freed unless it holds the start of a record.
    (void)SSL_free_buffers(ssl_.get());
}

bool TlsDuplex::peer_closed_cleanly() {
    std::lock_guard state(state_mutex_);
    return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void TlsDuplex::close(SocketHalves halves, bool notify) {
    std::lock_guard writer(writer_mutex_);
    std::string records;
    {
        std::lock_guard state(state_mutex_);
        if (notify && !failed_ && !closed_) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
        closed_ = true;
        records = drain_output_locked();
    }
    (void)write_socket(records);
    switch (halves) {
        case SocketHalves::Write: ::shutdown(fd_, SHUT_WR); break;
        case SocketHalves::Both: ::shutdown(fd_, SHUT_RDWR); break;
    }
}

}  // namespace quib

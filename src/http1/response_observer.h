#pragma once
// The response observer: watches a copy of every response byte the HTTP/1.1
// relay forwards (head, then body, in order), hands the body to usage
// reading on metered tunnels, tells the relay where a chunked body ends, and
// yields the status, the usage and the metered byte count when the exchange
// ends. It never changes relayed bytes and the relay never waits on it.
//
// How it works
//
// Head: bytes collect until CR LF CR LF; an interim 1xx head (other than 101)
// is dropped and the search goes on with the bytes after it. A head that
// outgrows kMaxObservedHead without its empty line is given up on (mode
// None: nothing of the response is read). The final head fixes the mode:
//
//   Passthrough  tunnel not metered; nothing read beyond the chunk framing
//   Streaming    metered, no content coding: a ResponseScanner is fed the
//                head and then every body byte as it arrives
//   Buffered     metered, gzip or zstd: up to kMaxBufferedResponseBody raw
//                body bytes are kept and, at finish, de-chunked, decoded and
//                scanned as one body
//
// The one change of mode: a Streaming response that is not chunked and whose
// body starts with the gzip or zstd magic bytes becomes Buffered. The first
// body bytes (at most kMagicProbeBytes) are held until the magic is decided,
// so any split of the stream gives the same result.
//
// Every chunked response, whatever its mode, runs a ChunkTracker over its
// body (constant memory). It alone decides `body_ended`, and it cuts a feed
// at the end of the body: bytes after the final CR LF belong to whatever
// follows and are neither scanned nor buffered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quib/chunk_tracker.h"
#include "quib/decompress.h"
#include "quib/provider.h"
#include "quib/response_scanner.h"
#include "quib/usage.h"

namespace quib {

// Response head bytes searched for the empty line; beyond this without one
// the response is not observed.
inline constexpr size_t kMaxObservedHead = 262144;
// Raw (possibly chunked) compressed body bytes kept for decoding at finish.
inline constexpr size_t kMaxBufferedResponseBody = 16777216;
// Decoded bytes of a buffered body handed to usage reading.
inline constexpr size_t kMaxDecodedResponseBody = 16777216;
// Body bytes looked at for the gzip (2 bytes) or zstd (4 bytes) magic.
inline constexpr size_t kMagicProbeBytes = 4;

enum class ObserverMode {
    None,         // head not complete yet, or given up on
    Passthrough,  // tunnel not metered
    Streaming,    // metered, scanned as the bytes arrive
    Buffered,     // metered and compressed, scanned once at finish
};

struct ObservedResponse {
    // The final head's status; absent when no head was found or it did not parse.
    std::optional<uint16_t> status;
    UsageResult usage;
    // Response body bytes handed to usage reading (decoded bytes for a
    // buffered body).
    uint64_t metered_bytes = 0;
};

class ResponseObserver {
public:
    // Metering needs a provider: a metered flag without one observes like an
    // unmetered tunnel.
    ResponseObserver(bool metered, std::optional<Provider> provider);
    static ResponseObserver create(bool metered, std::optional<Provider> provider) {
        return ResponseObserver(metered, provider);
    }

    // Consumes the next response bytes, in relay order (head, leftover, every
    // body read). Returns how many of them belong to this response: all of
    // them, unless a chunked body ended inside `bytes` (then the bytes after
    // its final CR LF do not), and 0 once a chunked body has ended.
    size_t feed(std::string_view bytes);

    // The chunked body has passed its last chunk and its trailer section.
    // False for responses that are not chunked or whose head is not known.
    bool body_ended() const;

    // The status, the usage and the metered byte count. Call once, after the
    // body is complete (or the exchange was cut short): a buffered body is
    // decoded and scanned here and released.
    ObservedResponse finish();

    ObserverMode mode() const { return mode_; }
    bool head_done() const { return head_done_; }
    std::optional<uint16_t> status() const { return status_; }
    bool chunked() const { return chunked_; }
    BodyEncoding encoding() const { return encoding_; }

private:
    size_t feed_head(std::string_view bytes);
    void choose_mode(std::string_view head);
    void start_buffered(BodyEncoding encoding);
    size_t feed_body(std::string_view bytes);
    void stream_body(std::string_view bytes);
    void buffer_body(std::string_view bytes);
    void feed_scanner(std::string_view bytes);

    bool metered_;
    std::optional<Provider> provider_;
    ObserverMode mode_ = ObserverMode::None;

    std::string head_buffer_;
    size_t head_searched_ = 0;  // head_buffer_ bytes known not to start CR LF CR LF
    bool head_done_ = false;

    std::optional<uint16_t> status_;
    bool event_stream_ = false;
    bool chunked_ = false;
    BodyEncoding encoding_ = BodyEncoding::Identity;

    std::optional<ChunkTracker> tracker_;  // every chunked response once its head is known
    std::optional<ResponseScanner> scanner_;  // Streaming and Buffered
    bool probing_magic_ = false;  // Streaming, not chunked: the first body bytes are held in probe_
    std::string probe_;
    std::string raw_body_;  // Buffered
    uint64_t metered_bytes_ = 0;
};

}  // namespace quib

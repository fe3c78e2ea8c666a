#pragma once
// The response observer: watches a copy of every response byte the HTTP/1.1
// relay forwards (head, then body, in order), hands the body to usage
// reading on metered tunnels, tells the relay where a chunked body ends, and
// yields the status, the usage and the metered byte count when the exchange
// ends. It never changes relayed bytes and the relay never waits on it.
//
// How it works
//
// The relay's message reader (quib/http1_reader.h) finds the head and the
// body data; the observer gets the final head (`on_head`) and the body data
// with any chunk framing already removed (`on_data`). `feed` runs a reader
// of its own over raw response bytes for callers that have none. The head
// fixes the mode:
//
//   Passthrough  tunnel not metered; nothing is read
//   Streaming    metered, no content coding: a ResponseScanner made for the
//                body (status and content type from the head) is fed every
//                data byte as it arrives
//   Buffered     metered, gzip or zstd: up to kMaxBufferedResponseBody data
//                bytes are kept and, at finish, decoded and scanned as one body
//
// The one change of mode: a Streaming response that is not chunked and whose
// body starts with the gzip or zstd magic bytes becomes Buffered. The first
// body bytes (at most kMagicProbeBytes) are held until the magic is decided,
// so any split of the stream gives the same result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quib/decompress.h"
#include "quib/http1_reader.h"
#include "quib/provider.h"
#include "quib/response_scanner.h"
#include "quib/usage.h"

namespace quib {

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

    // Consumes the next raw response bytes, in order (interim heads, the
    // final head, the body). Returns how many of them belong to this
    // response: all of them, unless the body ended inside `bytes`, and 0 once
    // it has ended.
    size_t feed(std::string_view bytes);

    // The final head, as the relay's reader found it.
    void on_head(const Http1Head& head);
    // Body data, chunk framing removed.
    void on_data(std::string_view data);
    // Chunk framing of the body: counted with the metered bytes of a streamed
    // body, as the raw body is.
    void on_framing(size_t length);

    // The chunked body has passed its last chunk and its trailer section.
    // False for responses that are not chunked or whose head is not known.
    bool body_ended() const;

    // The status, the usage and the metered byte count. Call once, after the
    // body is complete (or the exchange was cut short): a buffered body is
    // decoded and scanned here and released.
    ObservedResponse finish();
    // How many body bytes `finish` still reads: SIZE_MAX for a buffered
    // body, which is decoded there.
    size_t bytes_left_to_read() const;

    // `feed` has seen the end of the response (any framing).
    bool message_ended() const { return ended_; }
    ObserverMode mode() const { return mode_; }
    bool head_done() const { return head_done_; }
    std::optional<uint16_t> status() const { return status_; }
    bool chunked() const { return chunked_; }
    BodyEncoding encoding() const { return encoding_; }

private:
    void start_buffered(BodyEncoding encoding);
    void stream_body(std::string_view bytes);
    void buffer_body(std::string_view bytes);
    void feed_scanner(std::string_view bytes);

    bool metered_;
    std::optional<Provider> provider_;
    ObserverMode mode_ = ObserverMode::None;

    Http1Reader reader_ = http1_reader(Http1Side::Response);  // `feed` only
    bool head_done_ = false;
    bool ended_ = false;

    std::optional<uint16_t> status_;
    bool event_stream_ = false;
    bool chunked_ = false;
    BodyEncoding encoding_ = BodyEncoding::Identity;

    std::optional<ResponseScanner> scanner_;  // Streaming and Buffered
    bool probing_magic_ = false;  // Streaming, not chunked: the first body bytes are held in probe_
    std::string probe_;
    std::string raw_body_;  // Buffered
    uint64_t metered_bytes_ = 0;
};

}  // namespace quib

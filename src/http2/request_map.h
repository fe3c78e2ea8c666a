#pragma once
// What the request side of an HTTP/2 connection has learnt per stream,
// shared by the two pumps of the relay under one short lock.
//
// How it works: the request pump records a stream's method, path, start time
// and body before it forwards the bytes, so the response pump finds them when
// the response arrives. The response pump ends a stream with `close`, which
// hands the entry over and remembers the id among the recently closed ones;
// bytes that still arrive for a closed stream (request DATA after the
// response ended, frames in flight when a stream was reset) no longer create
// state. Resets sent by the client are seen by the request pump and queued
// here for the response pump, which owns the response state.
//
// Bounds: a body keeps kMaxCapturedRequestBody bytes; the closed-stream
// memory and the reset queue hold kMaxRecentlyClosedStreams and
// kMaxPendingResets ids; at most kMaxRequestEntries streams have an entry.
// Entries live until their stream is closed or the connection ends.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http2/headers.h"

namespace quib {

// Request body bytes kept per stream; request_bytes counts them all.
inline constexpr size_t kMaxH2RequestBody = 2 * 1024 * 1024;
// Closed stream ids remembered so that late frames for them are ignored.
inline constexpr size_t kMaxRecentlyClosedStreams = 4096;
// Client resets waiting for the response pump; later ones are dropped (their
// streams then end with the connection).
inline constexpr size_t kMaxPendingResets = 4096;
// Streams with an entry at once; later streams are not recorded (they are
// reported without method, path and body). Far above the concurrent streams
// servers allow.
inline constexpr size_t kMaxRequestEntries = 16384;

struct RequestEntry {
    std::string body;  // first kMaxH2RequestBody bytes of the DATA payloads
    std::optional<std::string> method;
    std::optional<std::string> path;
    uint64_t request_bytes = 0;  // all DATA payload bytes, without limit
    // Wall-clock ms when the stream's first request header block was seen.
    std::optional<uint64_t> start_ms;
};

class RequestMap {
public:
    // Request pump: appends a DATA payload of stream `id`.
    void add_data(uint32_t id, std::string_view payload);
    // Request pump: a request header block of stream `id` was decoded at
    // `seen_ms`. A found method or path replaces the stored one; the first
    // block of a stream sets its start time.
    void add_header_block(uint32_t id, const RequestLine& line, uint64_t seen_ms);
    // Request pump: the client reset stream `id`. False when the queue is full.
    bool queue_client_reset(uint32_t id);

    // Response pump: the stream's method and path (absent without an entry).
    RequestLine request_line(uint32_t id) const;
    // Response pump: whether `id` was closed recently.
    bool closed(uint32_t id) const;
    // Response pump: removes and returns the entry (an empty one when there
    // is none) and remembers the id as closed.
    RequestEntry close(uint32_t id);
    // Response pump: the queued client resets, oldest first; empties the queue.
    std::vector<uint32_t> take_client_resets();

    size_t entries() const;

private:
    // Entry for `id`, created when missing; nothing for a closed stream or
    // when the map is full.
    RequestEntry* entry_locked(uint32_t id);

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, RequestEntry> entries_;
    std::unordered_set<uint32_t> closed_;
    std::deque<uint32_t> closed_order_;
    std::vector<uint32_t> client_resets_;
};

}  // namespace quib

#pragma once
// WebSocket frame reading for one direction of an upgraded connection
// (RFC 6455), with per-message deflate (RFC 7692) when the 101 agreed to it.
//
// How the reader works: bytes go in at any split; the reader walks them
// through a small state machine (frame header, then payload) and hands out
// every complete text or binary message, inflated when it was compressed.
// Control frames (ping, pong) may sit between the fragments of a message and
// are passed over; a close frame ends the reading. A protocol error or a
// reached bound stops the reading for good and is returned once as a value;
// the reader never holds up the bytes, it only reads a copy.
//
// Pure: no sockets, clocks or logging.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/decompress.h"

namespace quib::ws {

// Bytes of one message kept for reading; a longer message is passed over
// whole (its bytes still counted, still inflated for the shared window).
inline constexpr size_t kMaxWsMessageBytes = 1024 * 1024;
// Inflated bytes of one compressed message; beyond it the direction's
// reading stops (a decompression bomb costs no more than this).
inline constexpr size_t kMaxWsInflatedBytes = 16 * 1024 * 1024;
// Output produced per inflate call.
inline constexpr size_t kWsInflateStep = 16 * 1024;
// Longest frame header: 2 bytes, 8 length bytes, 4 mask bytes.
inline constexpr size_t kMaxWsFrameHeader = 14;

enum class WsDirection { ClientToServer, ServerToClient };

// What the 101's Sec-WebSocket-Extensions agreed to.
struct WsExtensions {
    bool deflate = false;
    bool server_no_context_takeover = false;
    bool client_no_context_takeover = false;
    int server_max_window_bits = 15;
    int client_max_window_bits = 15;
    // An extension this reader does not know (its frames cannot be read), or
    // a permessage-deflate offer it cannot honour; the text says which.
    std::optional<std::string> unsupported;
};

// Reads the value of a 101 response's Sec-WebSocket-Extensions header
// (several headers joined with ","). Empty means no extension.
WsExtensions parse_ws_extensions(std::string_view header);

struct WsMessage {
    bool text = false;
    // The whole message, inflated when it was compressed.
    std::string payload;
};

enum class WsReadState { FrameHeader, Payload, Closed, Stopped };

struct WsFrameReader {
    WsDirection direction = WsDirection::ClientToServer;
    WsExtensions extensions;
    WsReadState state = WsReadState::FrameHeader;
    // Every byte fed, read or not.
    uint64_t bytes_fed = 0;
    // Why the reading stopped (also returned once by ws_read).
    std::string error;

    // Frame header collected so far.
    uint8_t header[kMaxWsFrameHeader] = {};
    size_t header_len = 0;

    // The frame being read.
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    uint8_t mask[4] = {};
    uint64_t payload_left = 0;
    uint64_t payload_pos = 0;
    // Control frame payloads are passed over.
    bool control = false;

    // The data message being assembled.
    bool in_message = false;
    bool message_text = false;
    bool message_compressed = false;
    bool message_skipped = false;
    uint64_t message_inflated = 0;
    std::string message;

    // Raw inflate state for the direction, made when the first compressed
    // message arrives.
    InflatePtr inflater;
};

// A reader for one direction of a connection whose 101 agreed to `extensions`.
WsFrameReader make_ws_frame_reader(WsDirection direction, const WsExtensions& extensions);

// Reads `bytes` (the next bytes of the direction) and appends every message
// completed by them to `out`. Returns the reason the reading stopped when it
// stops during this call (a protocol error or a bound), else nothing; a close
// frame ends the reading without an error. After the reading ended, bytes are
// only counted.
std::optional<std::string> ws_read(WsFrameReader& reader, std::span<const uint8_t> bytes,
                                   std::vector<WsMessage>& out);

}  // namespace quib::ws

// WebSocket frame reader: header → payload → header …, until a close frame,
// a protocol error or a bound.
//
// Header: byte 0 holds FIN, RSV1-3 and the opcode; byte 1 the mask bit and a
// 7-bit length (126: 16-bit length follows, 127: 64-bit length follows); then
// the 4-byte mask key when masked. Client frames must be masked, server
// frames must not be. Data frames (text, binary, continuation) build one
// message; control frames (close, ping, pong) are short, unfragmented and may
// come between a message's fragments.
//
// Per-message deflate: RSV1 on a message's first frame marks it compressed;
// its frames' payloads are fed to one raw inflater per direction, and the
// four bytes 00 00 FF FF close the message. The inflater keeps its window
// from message to message unless the sender agreed not to keep context.
#include "ws/frames.h"

#include <algorithm>
#include <array>

#include <zlib.h>

namespace quib::ws {
namespace {

// Values of the low nibble of byte 0; any other value (3 to 7, 11 to 15) is rejected by
// begin_frame as reserved.
constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;
// Control frames carry at most this many payload bytes.
constexpr uint64_t kMaxControlPayload = 125;
constexpr std::array<uint8_t, 4> kDeflateTail = {0x00, 0x00, 0xFF, 0xFF};

// Only spaces and tabs are removed, the blanks allowed around header list items.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// ASCII-only case folding; strings of different length never compare equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Splits `text` at `sep`, calling `each` with every trimmed part.
template <typename F>
void for_each_part(std::string_view text, char sep, F&& each) {
    // An empty text or a trailing separator still yields an empty part: "a, b," calls each with
    // "a", "b" and "". Callers skip the empty ones.
    while (true) {
        size_t at = text.find(sep);
        each(trim(text.substr(0, at)));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// A window-bits parameter value: 8 to 15 (quotes allowed); no value means 15.
std::optional<int> window_bits(std::string_view value) {
    // One pair of surrounding quotes is dropped, so "\"10\"" reads as 10.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return 15;
    int bits = 0;
    for (char c : value) {
        // Once the value passes 100 any further digit fails, so a long digit string cannot
        // overflow bits; leading zeros pass, "0009" gives 9.
        if (c < '0' || c > '9' || bits > 100) return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits < 8 || bits > 15) return std::nullopt;
    return bits;
}

bool sender_is_client(const WsFrameReader& reader) { return reader.direction == WsDirection::ClientToServer; }

// Stopped is final: ws_read ignores any later bytes. The message buffer and inflater are released,
// and the error text is returned so callers can return this call directly.
std::optional<std::string> stop(WsFrameReader& reader, std::string why) {
    reader.state = WsReadState::Stopped;
    reader.error = std::move(why);
    reader.message.clear();
    reader.message.shrink_to_fit();
    reader.inflater.reset();
    return reader.error;
}

// Bytes the frame header needs in total, judged from what is collected (at least 2).
size_t header_size(const WsFrameReader& reader) {
    // Called again after every byte: with 0x81 0xFE collected the length code is 126 and the mask
    // bit is set, giving 2 + 2 + 4 = 8 bytes.
    size_t size = 2;
    if (reader.header_len < 2) return size;
    uint8_t len7 = reader.header[1] & 0x7F;
    if (len7 == 126) size += 2;
    if (len7 == 127) size += 8;
    if (reader.header[1] & 0x80) size += 4;
    return size;
}

bool no_context_takeover(const WsFrameReader& reader) {
    return sender_is_client(reader) ? reader.extensions.client_no_context_takeover
                                    : reader.extensions.server_no_context_takeover;
}

int inflate_window_bits(const WsFrameReader& reader) {
    int bits = sender_is_client(reader) ? reader.extensions.client_max_window_bits
                                        : reader.extensions.server_max_window_bits;
    // zlib refuses a raw 8-bit window (its deflate writes 9-bit ones instead);
    // a larger window reads any stream a smaller one wrote.
    return std::max(bits, 9);
}

// Inflates `input` into the message being assembled.
std::optional<std::string> inflate_into(WsFrameReader& reader, std::span<const uint8_t> input) {
    // The inflater exists here: begin_frame creates it for every compressed message.
    z_stream& z = *reader.inflater;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    std::array<uint8_t, kWsInflateStep> out;
    while (true) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Z_SYNC_FLUSH has inflate emit all output it can, so a message's bytes appear without
        // waiting for later frames.
        int rc = inflate(&z, Z_SYNC_FLUSH);
        size_t produced = out.size() - z.avail_out;
        reader.message_inflated += produced;
        // message_inflated counts even while the message is skipped, so an oversized message is
        // still ended by kMaxWsInflatedBytes.
        if (reader.message_inflated > kMaxWsInflatedBytes) {
            return stop(reader, "websocket message inflates beyond " + std::to_string(kMaxWsInflatedBytes) + " bytes");
        }
        if (!reader.message_skipped) {
            // A too-large message is dropped, not an error; inflation goes on, because the window
            // carried to later messages depends on every byte of this one.
            if (reader.message.size() + produced > kMaxWsMessageBytes) {
                reader.message_skipped = true;
                reader.message.clear();
                reader.message.shrink_to_fit();
            } else {
                reader.message.append(reinterpret_cast<const char*>(out.data()), produced);
            }
        }
        if (rc == Z_STREAM_END) {
            // A final deflate block: whatever follows in this message starts a fresh stream.
            inflateReset(&z);
            // With input left, the rest of the piece is decoded as a new stream by the reset
            // inflater.
            if (z.avail_in == 0) return std::nullopt;
            continue;
        }
        // No output and no progress means this piece is used up; the stream goes on with the next
        // frame's bytes.
        if (rc == Z_BUF_ERROR && produced == 0) return std::nullopt;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return stop(reader, std::string("websocket message does not inflate: ") + (z.msg ? z.msg : "zlib error"));
        }
        // A full output buffer loops again, since inflate may have more to emit; room left with no
        // input means the piece is done.
        if (z.avail_in == 0 && z.avail_out != 0) return std::nullopt;
    }
}

// Runs once header_size bytes are collected: decodes the fields, resets header_len for the next
// frame, then checks the frame against the protocol and the message state.
std::optional<std::string> begin_frame(WsFrameReader& reader) {
    const uint8_t* h = reader.header;
    reader.fin = (h[0] & 0x80) != 0;
    bool rsv1 = (h[0] & 0x40) != 0;
    reader.opcode = h[0] & 0x0F;
    reader.masked = (h[1] & 0x80) != 0;
    uint64_t length = h[1] & 0x7F;
    size_t at = 2;
    if (length == 126) {
        // Big-endian: 0x01 0x00 gives 256.
        length = (uint64_t{h[2]} << 8) | h[3];
        at = 4;
    } else if (length == 127) {
        length = 0;
        for (size_t i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
        at = 10;
        // The 64-bit length is big-endian as well, and RFC 6455 requires its most significant bit
        // to be 0.
        if (length >> 63) return stop(reader, "websocket frame length has its top bit set");
    }
    // The mask key follows the length bytes, at offset 2, 4 or 10.
    if (reader.masked) std::copy_n(h + at, 4, reader.mask);
    reader.payload_left = length;
    reader.payload_pos = 0;
    reader.header_len = 0;

    if (reader.masked != sender_is_client(reader)) {
        return stop(reader, sender_is_client(reader) ? "client websocket frame is not masked"
                                                     : "server websocket frame is masked");
    }
    // 0x30 covers RSV2 and RSV3; RSV1 (0x40) is checked per opcode below.
    if (h[0] & 0x30) return stop(reader, "websocket frame sets RSV2 or RSV3");
    switch (reader.opcode) {
        case kOpClose:
        case kOpPing:
        case kOpPong:
            if (!reader.fin) return stop(reader, "websocket control frame is fragmented");
            if (length > kMaxControlPayload) return stop(reader, "websocket control frame longer than 125 bytes");
            if (rsv1) return stop(reader, "websocket control frame sets RSV1");
            // Control frames leave in_message and the message buffer untouched, which is what lets
            // them arrive between fragments.
            reader.control = true;
            break;
        case kOpText:
        case kOpBinary:
            if (reader.in_message) return stop(reader, "websocket data frame inside a fragmented message");
            if (rsv1 && !reader.extensions.deflate) return stop(reader, "websocket frame sets RSV1 without deflate");
            reader.control = false;
            reader.in_message = true;
            reader.message_text = reader.opcode == kOpText;
            reader.message_compressed = rsv1;
            reader.message_skipped = false;
            reader.message_inflated = 0;
            reader.message.clear();
            if (rsv1) {
                // The inflater is created on the first compressed message and kept, so the window
                // carries over to later messages.
                if (!reader.inflater) {
                    InflatePtr stream(new z_stream{});
                    // A negative window size asks zlib for a raw deflate stream with no zlib
                    // header or checksum.
                    if (inflateInit2(stream.get(), -inflate_window_bits(reader)) != Z_OK) {
                        delete stream.release();
                        return stop(reader, "zlib could not set up an inflater");
                    }
                    reader.inflater = std::move(stream);
                } else if (no_context_takeover(reader)) {
                    inflateReset(reader.inflater.get());
                }
            }
            break;
        case kOpContinuation:
            // A continuation frame inherits the compression of the message's first frame; RSV1 may
            // only be set there.
            if (!reader.in_message) return stop(reader, "websocket continuation frame without a message");
            if (rsv1) return stop(reader, "websocket continuation frame sets RSV1");
            reader.control = false;
            break;
        default:
            return stop(reader, "websocket frame has reserved opcode " + std::to_string(reader.opcode));
    }
    // Zero-length frames are ended by ws_read right after this, without any Payload step.
    reader.state = WsReadState::Payload;
    return std::nullopt;
}

// The current frame's payload is complete.
std::optional<std::string> end_frame(WsFrameReader& reader, std::vector<WsMessage>& out) {
    // The next frame's header is read next unless a close frame switches to Closed below.
    reader.state = WsReadState::FrameHeader;
    if (reader.control) {
        if (reader.opcode == kOpClose) {
            // After a close frame ws_read ignores further bytes; no message is produced for it.
            reader.state = WsReadState::Closed;
            reader.message.clear();
            reader.message.shrink_to_fit();
            reader.inflater.reset();
        }
        return std::nullopt;
    }
    // A non-final fragment keeps the message open for continuation frames.
    if (!reader.fin) return std::nullopt;
    if (reader.message_compressed) {
        // The tail completes the sync-flushed deflate data so the message's last bytes are
        // emitted.
        if (auto error = inflate_into(reader, kDeflateTail)) return error;
    }
    reader.in_message = false;
    if (!reader.message_skipped) {
        // A skipped message ends without output, but in_message is still cleared so the next one
        // can start.
        out.push_back(WsMessage{.text = reader.message_text, .payload = std::move(reader.message)});
    }
    // Puts the moved-from string into a known empty state.
    reader.message = std::string();
    return std::nullopt;
}

std::optional<std::string> read_payload(WsFrameReader& reader, std::span<const uint8_t> chunk) {
    // Payloads of ping, pong and close frames are consumed but not kept.
    if (reader.control) return std::nullopt;
    std::array<uint8_t, 4096> unmasked;
    while (!chunk.empty()) {
        size_t n = std::min(chunk.size(), unmasked.size());
        for (size_t i = 0; i < n; ++i) {
            // The mask index follows payload_pos, so a frame split over several ws_read calls
            // keeps its mask cycle: a piece starting at position 6 is unmasked from mask[2].
            uint8_t key = reader.masked ? reader.mask[(reader.payload_pos + i) % 4] : 0;
            unmasked[i] = chunk[i] ^ key;
        }
        reader.payload_pos += n;
        std::span<const uint8_t> piece(unmasked.data(), n);
        if (reader.message_compressed) {
            if (auto error = inflate_into(reader, piece)) return error;
        } else if (!reader.message_skipped) {
            if (reader.message.size() + n > kMaxWsMessageBytes) {
                reader.message_skipped = true;
                reader.message.clear();
                reader.message.shrink_to_fit();
            } else {
                reader.message.append(reinterpret_cast<const char*>(piece.data()), n);
            }
        }
        chunk = chunk.subspan(n);
    }
    return std::nullopt;
}

}  // namespace

// Reads a comma-separated list of extensions, each with semicolon-separated parameters. Only
// permessage-deflate is read; the first problem found is recorded in unsupported and everything
// after it is ignored. "permessage-deflate; client_max_window_bits=10" gives deflate with
// client_max_window_bits 10.
WsExtensions parse_ws_extensions(std::string_view header) {
    WsExtensions result;
    for_each_part(header, ',', [&](std::string_view extension) {
        if (extension.empty() || result.unsupported) return;
        bool first = true;
        bool is_deflate = false;
        for_each_part(extension, ';', [&](std::string_view param) {
            if (result.unsupported) return;
            if (first) {
                first = false;
                if (!iequals(param, "permessage-deflate")) {
                    result.unsupported = "websocket extension " + std::string(param) + " is not read";
                    return;
                }
                if (result.deflate) {
                    result.unsupported = "permessage-deflate agreed twice";
                    return;
                }
                is_deflate = true;
                result.deflate = true;
                return;
            }
            // Empty parameters, as from a stray ';', are ignored.
            if (!is_deflate || param.empty()) return;
            size_t eq = param.find('=');
            std::string_view name = trim(param.substr(0, eq));
            // A parameter without '=' gets an empty value: the window-bits ones then read as 15,
            // the takeover flags ignore it.
            std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(param.substr(eq + 1));
            if (iequals(name, "server_no_context_takeover")) {
                result.server_no_context_takeover = true;
            } else if (iequals(name, "client_no_context_takeover")) {
                result.client_no_context_takeover = true;
            } else if (iequals(name, "server_max_window_bits") || iequals(name, "client_max_window_bits")) {
                auto bits = window_bits(value);
                if (!bits) {
                    result.unsupported = "permessage-deflate " + std::string(name) + " of " + std::string(value);
                    return;
                }
                (iequals(name, "server_max_window_bits") ? result.server_max_window_bits
                                                         : result.client_max_window_bits) = *bits;
            } else {
                result.unsupported = "permessage-deflate parameter " + std::string(name) + " is not known";
            }
        });
    });
    return result;
}

// An unsupported extension set is accepted here and reported by ws_read once bytes arrive.
WsFrameReader make_ws_frame_reader(WsDirection direction, const WsExtensions& extensions) {
    WsFrameReader reader;
    reader.direction = direction;
    reader.extensions = extensions;
    return reader;
}

std::optional<std::string> ws_read(WsFrameReader& reader, std::span<const uint8_t> bytes,
                                   std::vector<WsMessage>& out) {
    // Only the first call that carries bytes reports an unsupported extension; stop then makes
    // every later call return nothing.
    bool first_bytes = reader.bytes_fed == 0 && !bytes.empty();
    reader.bytes_fed += bytes.size();
    // Frames of an extension the reader does not know cannot be read at all.
    if (first_bytes && reader.extensions.unsupported) return stop(reader, *reader.extensions.unsupported);
    // One call may complete several frames and append several messages to out.
    while (!bytes.empty()) {
        switch (reader.state) {
            case WsReadState::Closed:
            case WsReadState::Stopped:
                return std::nullopt;
            case WsReadState::FrameHeader: {
                // The header is taken one byte at a time, because byte 1 decides how many more
                // bytes the header needs.
                size_t need = header_size(reader);
                while (reader.header_len < need && !bytes.empty()) {
                    reader.header[reader.header_len++] = bytes.front();
                    bytes = bytes.subspan(1);
                    need = header_size(reader);
                }
                // A partial header stays in reader.header until the next call.
                if (reader.header_len < need) return std::nullopt;
                if (auto error = begin_frame(reader)) return error;
                // A zero-length frame has no payload bytes to wait for, so it ends here.
                if (reader.payload_left == 0) {
                    if (auto error = end_frame(reader, out)) return error;
                }
                break;
            }
            case WsReadState::Payload: {
                // No more than the frame's remaining payload is taken; later bytes belong to the
                // next frame header.
                size_t n = static_cast<size_t>(std::min<uint64_t>(reader.payload_left, bytes.size()));
                if (auto error = read_payload(reader, bytes.first(n))) return error;
                bytes = bytes.subspan(n);
                reader.payload_left -= n;
                if (reader.payload_left == 0) {
                    if (auto error = end_frame(reader, out)) return error;
                }
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quib::ws

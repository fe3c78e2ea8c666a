#pragma once
// The HTTP/1.1 message reader: one direction of a connection, fed its bytes
// in any pieces, tells where each head ends, which bytes are body data and
// where each message ends. Socket-free: bytes in, one step out per call.
//
// States: Head (collecting a head; the only state that keeps bytes) →
// Length | ChunkSize → ChunkData → ChunkDataEnd → ChunkSize … → Trailer |
// UntilClose → Head again; Unread once the reader gives up (a head past
// kMaxHeadSearch, framing it cannot settle, a protocol switch), after which
// every byte is passed over unread.
//
// Lines end in CR LF or a bare LF. Empty lines before a head are skipped.
// Requests: Content-Length, or a single Transfer-Encoding that is exactly
// "chunked", or no body. Anything ambiguous (both headers, another coding,
// two Transfer-Encoding lines, differing or malformed lengths, a space before
// a colon, an obs-fold line) is not guessed at: the reader gives up after
// that head. A request that asks for a protocol switch (an Upgrade header,
// CONNECT) also ends the reading after its body. Responses: no body for 1xx,
// 204, 304 and answers to HEAD; 101 ends the reading; chunked when the last
// Transfer-Encoding coding is chunked, read until close for other codings,
// else Content-Length, else until close.
//
// The reader judges nothing for the peers: a relay forwards bytes whatever
// the reader makes of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

// A head must end within this many bytes; past it the reader gives up.
inline constexpr size_t kMaxHeadSearch = 256 * 1024;

enum class Http1Side { Request, Response };

enum class Http1Framing {
    None,        // the message ends with its head
    Length,      // Content-Length bytes
    Chunked,     // chunk framing, trailers
    UntilClose,  // everything until the stream ends
    Unknown,     // the reader gives up after this head
};

enum class Http1State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilClose, Unread };

struct Http1Head {
    std::string_view bytes;  // the whole head through its empty line; valid until the next call
    std::string_view method;  // request: first word of the request line
    std::string_view path;    // request: second word
    std::optional<uint16_t> status;  // response: the three digits of "HTTP/1.x NNN"
    Http1Framing framing = Http1Framing::None;
    bool interim = false;  // a 1xx response other than 101: the final one follows
};

enum class Http1Part {
    Held,     // the bytes went into an unfinished head, kept by the reader
    Head,     // a head is complete: see `head`
    Data,     // body data: `data`
    Framing,  // chunk framing, trailers, empty lines before a head
    Unread,   // not interpreted; `data` holds them plus any head bytes released by giving up
};

struct Http1Step {
    Http1Part part = Http1Part::Framing;
    size_t consumed = 0;  // input bytes this step took (at least 1 when the input was not empty)
    std::string_view data;
    Http1Head head;
    bool message_end = false;  // this step ended a message (interim heads included)
};

struct Http1Reader {
    Http1Side side = Http1Side::Request;
    Http1State state = Http1State::Head;
    std::string held;       // Head: bytes of an unfinished head
    size_t searched = 0;    // Head: held bytes known to hold no head end
    bool head_returned = false;  // `held` still backs the last head returned
    uint64_t remaining = 0;  // Length / ChunkData: bytes left
    uint64_t chunk_size = 0;  // ChunkSize: the value so far
    bool size_digits = false;  // ChunkSize: a hex digit was seen
    bool size_done = false;    // ChunkSize: past the digits (extension)
    bool after_cr = false;     // ChunkDataEnd, Trailer: the previous byte was CR
    size_t line_length = 0;    // Trailer: bytes of the current line (saturating)
    bool unread_after = false;  // the current message switches protocols: stop after it
    bool in_message = false;   // a head was returned and its message has not ended
};

Http1Reader http1_reader(Http1Side side);

// Reads the next step from the front of `input`. `head_request`: on the
// response side, whether the request being answered was a HEAD (asked only
// when a head completes).
Http1Step http1_step(Http1Reader& reader, std::string_view input, bool head_request = false);

// The stream has ended: true when a message was cut short (held head bytes,
// a body its framing says is unfinished); a body read until close ends here.
bool http1_cut_short(const Http1Reader& reader);

}  // namespace quib

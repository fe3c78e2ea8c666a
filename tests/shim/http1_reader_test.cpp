// The HTTP/1.1 message reader driven with byte arrays: every case is read
// whole, cut at every offset, and byte by byte, and must give one transcript.
#include <gtest/gtest.h>

#include "quib/http1_reader.h"
#include "support/parser_properties.h"

namespace quib {
namespace {

// One table row: the bytes fed to a reader for the given side, and the transcript they must give.
// In the transcripts, "[...]" is a head with its framing word, "<...>" is body data, "|end|" ends
// a message, "{...}" is bytes handed back unread, and "~cut~" means the input ended inside a
// message. head_request is passed through to the transcript helper, and the row for an answer to
// HEAD sets it.
struct Case {
    const char* name;
    Http1Side side;
    std::string bytes;
    std::string expected;
    bool head_request = false;
};

// Reads the bytes whole, split once at each inner offset, and split at every offset, and requires
// one transcript from all of them. Offsets 0 and size are left out because a split there would
// only add an empty piece.
void check_every_split(const Case& c) {
    SCOPED_TRACE(c.name);
    // The whole read alone is checked against the expected text; the split reads are compared with
    // it, so they inherit the same check.
    std::string whole = test::http1_transcript(c.side, c.bytes, {}, c.head_request);
    EXPECT_EQ(whole, c.expected);
    // ASSERT leaves the helper at the first differing cut, which also skips the byte-by-byte read
    // for that row; the remaining rows still run.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
        ASSERT_EQ(test::http1_transcript(c.side, c.bytes, {cut}, c.head_request), whole) << "cut at " << cut;
    }
    std::vector<size_t> every;
    // Offsets 1 to size-1 cut the input into one-byte pieces, so each state of the reader has to
    // survive a boundary.
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(test::http1_transcript(c.side, c.bytes, every, c.head_request), whole) << "byte by byte";
}

constexpr Http1Side kReq = Http1Side::Request;
constexpr Http1Side kResp = Http1Side::Response;

// The second message after each body shows that the reader starts over once a message ends. Chunk
// extensions and trailers never reach the body text. A Content-Length of 0 reports "none" rather
// than "length".
TEST(Http1Reader, RequestFramings) {
    const Case cases[] = {
        {"no body, then pipelined", kReq, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
         "[GET /a none]|end|[GET /b none]|end|"},
        {"content-length", kReq, "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /n HTTP/1.1\r\n\r\n",
         "[POST /p length]<abc>|end|[GET /n none]|end|"},
        {"chunked with extension and trailers", kReq,
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=\"a b\"\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
         "[POST /c chunked]<abc0123456789>|end|[GET /n none]|end|"},
        {"bare LF line ends", kReq, "GET /lf HTTP/1.1\nHost: x\n\nPOST /l HTTP/1.1\nContent-Length: 2\n\nok",
         "[GET /lf none]|end|[POST /l length]<ok>|end|"},
        {"bare LF in chunk framing", kReq, "POST /c HTTP/1.1\nTransfer-Encoding: chunked\n\n2\nab\n0\n\n",
         "[POST /c chunked]<ab>|end|"},
        {"empty lines before a head are skipped", kReq, "\r\n\r\nGET /a HTTP/1.1\r\n\r\n", "[GET /a none]|end|"},
        {"content-length 0", kReq, "POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "[POST /z none]|end|"},
        {"body cut short", kReq, "POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", "[POST /p length]<abc>~cut~"},
        {"head cut short", kReq, "GET /a HTTP/1.1\r\nHo", "~cut~"},
        {"upgrade ends the reading after the request", kReq,
         "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello",
         "[GET /ws none]|end|{\x81\x05hello}"},
        {"CONNECT ends the reading", kReq, "CONNECT h:443 HTTP/1.1\r\n\r\nxyz", "[CONNECT h:443 none]|end|{xyz}"},
    };
    for (const Case& c : cases) check_every_split(c);
}

// Framing the reader cannot settle: it reports the head and reads no further,
// so whatever the upstream makes of the bytes, nothing is taken for a request.
TEST(Http1Reader, AmbiguousRequestFramingIsNotGuessed) {
    // A zero-size chunk and then a request line. A reader that took the body as chunked would
    // report "GET /smuggled" as a second request; the expected "{rest}" shows the bytes handed
    // back instead.
    const std::string rest = "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n";
    // The tab row is the control case: its framing is clear, so the smuggled request is read as a
    // request. In the chunk-size rows, the unread text starts where the reader stopped within the
    // chunk line, not at the line's start.
    const Case cases[] = {
        {"length then chunked", kReq, "POST /a HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + rest,
         "[POST /a unknown]{" + rest + "}"},
        {"chunked then length", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + rest,
         "[POST /a unknown]{" + rest + "}"},
        {"xchunked", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + rest, "[POST /a unknown]{" + rest + "}"},
        {"space before the colon", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n" + rest,
         "[POST /a unknown]{" + rest + "}"},
        {"tab after the colon is fine", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding:\tchunked\r\n\r\n" + rest,
         "[POST /a chunked]|end|[GET /smuggled none]|end|"},
        {"two transfer-encoding lines", kReq,
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + rest,
         "[POST /a unknown]{" + rest + "}"},
        {"obs-fold", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + rest, "[POST /a unknown]{" + rest + "}"},
        {"two different lengths", kReq, "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "[POST /a unknown]{ab}"},
        {"same length twice", kReq, "POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
         "[POST /a length]<ab>|end|"},
        {"negative length", kReq, "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\nab", "[POST /a unknown]{ab}"},
        {"non-numeric length", kReq, "POST /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", "[POST /a unknown]{ab}"},
        {"chunk size beyond 64 bits", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab",
         "[POST /a chunked]{0\r\nab}"},
        {"chunk size line without digits", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\nab",
         "[POST /a chunked]{\nab}"},
        {"no line end after chunk data", kReq, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc",
         "[POST /a chunked]<a>{bc}"},
    };
    for (const Case& c : cases) check_every_split(c);
}

// Covers interim 1xx heads ahead of the final head, and 304 or HEAD answers that have no body
// despite a length. Chunked as the last coding wins over Content-Length. Other codings, or no
// framing at all, read to close, so no "|end|" follows. A 101 hands back the rest. A status line
// that fails to parse gives an empty head and hands back the rest.
TEST(Http1Reader, ResponseFramings) {
    const Case cases[] = {
        {"length, keep-alive", kResp, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 204 No Content\r\n\r\n",
         "[200 length]<hi>|end|[204 none]|end|"},
        {"interim heads come before the final one", kResp,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
         "[100 none]|end|[103 none]|end|[200 length]<z>|end|"},
        {"304 with a length has no body", kResp, "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n",
         "[304 none]|end|"},
        {"answer to HEAD has no body", kResp, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "[200 none]|end|", true},
        {"chunked wins over a length", kResp,
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         "[200 chunked]<x>|end|"},
        {"another coding reads until close", kResp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         "[200 close]<abc>"},
        {"no framing reads until close", kResp, "HTTP/1.1 200 OK\r\n\r\nabc", "[200 close]<abc>"},
        {"101 ends the reading", kResp, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nframes",
         "[101 none]|end|{frames}"},
        {"a status line that does not parse", kResp, "HTTP/2 200\r\n\r\nabc", "[  unknown]{abc}"},
        {"chunked cut short", kResp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "[200 chunked]<ab>~cut~"},
    };
    for (const Case& c : cases) check_every_split(c);
}

// fits totals exactly kMaxHeadSearch bytes: start, K - start - 4 filler bytes, and the 4-byte
// "\r\n\r\n". over is one byte longer, so its head ends just past the bound.
TEST(Http1Reader, HeadsEndWithinTheSearchBound) {
    std::string start = "GET / HTTP/1.1\r\nX: ";
    std::string fits = start + std::string(kMaxHeadSearch - start.size() - 4, 'a') + "\r\n\r\n";
    std::string over = start + std::string(kMaxHeadSearch - start.size() - 3, 'a') + "\r\n\r\n";
    for (const auto& [bytes, gives_up] : {std::pair{fits, false}, std::pair{over, true}}) {
        // Cut 0 leaves the first piece empty. size-2 splits the final "\r\n\r\n" in half, so the
        // bound is also checked when the blank line arrives across pieces.
        for (size_t cut : {size_t{0}, size_t{1000}, bytes.size() - 2}) {
            Http1Reader reader = http1_reader(Http1Side::Request);
            std::string unread;
            bool head = false;
            std::vector<std::string_view> pieces = {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)};
            for (std::string_view piece : pieces) {
                // Each step reports how many bytes it consumed, and the loop feeds the rest of the
                // piece until it is used up. Bytes the reader holds across pieces come back only
                // through Unread steps.
                while (!piece.empty()) {
                    Http1Step step = http1_step(reader, piece);
                    // A head counts only if it spans the whole input, so a head reported from a
                    // shorter prefix would not pass.
                    if (step.part == Http1Part::Head) head = step.head.bytes.size() == bytes.size();
                    if (step.part == Http1Part::Unread) unread += step.data;
                    piece.remove_prefix(step.consumed);
                }
            }
            SCOPED_TRACE(cut);
            EXPECT_EQ(head, !gives_up);
            // Giving up hands back every byte the reader held.
            EXPECT_EQ(unread, gives_up ? bytes : "");
        }
    }
}

}  // namespace
}  // namespace quib

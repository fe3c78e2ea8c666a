// Randomized, deterministic fuzzing of every pure parser. Each target starts
// from realistic inputs and mutates them (bit flips, byte changes, inserted
// protocol tokens, deleted or duplicated ranges, splices, truncation), picks
// random feed splits and knobs, and checks the parser's invariants
// (support/parser_properties.h, plus the parsers built on quib::Result, which
// are checked here). Seeds are fixed, so a failure repeats on every run; its
// message shows the input. QUIB_SOAK=1 runs a hundred times as many inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/chat_cache.h"
#include "app/connect.h"
#include "http2/frames.h"
#include "http2/headers.h"
#include "quib/base64.h"
#include "quib/descriptor.h"
#include "quib/env.h"
#include "quib/http_head.h"
#include "quib/prices.h"
#include "quib/response_scanner.h"
#include "quib/usage_extract.h"
#include "quib/whitelist.h"
#include "support/compression.h"
#include "support/h2_wire.h"
#include "support/http1_wire.h"
#include "support/parser_properties.h"
#include "support/ws_wire.h"

namespace quib::test {
namespace {

using Rng = std::mt19937_64;

// Mutated inputs per target in the default run (about two seconds for all
// targets in a release build), and the factor QUIB_SOAK applies (minutes,
// within the test timeout).
constexpr uint64_t kDefaultIterations = 20000;
// With QUIB_SOAK set, each target runs 20000 × 100 = 2,000,000 mutants.
constexpr uint64_t kSoakFactor = 100;
// Earlier mutants kept as bases for further mutation.
constexpr size_t kPoolSize = 64;
// Each mutant gets between 1 and this many edits, since the count is 1 + below(rng, 6).
constexpr size_t kMaxMutationsPerInput = 6;
// Inputs at most this long are sometimes fed one byte per call.
constexpr size_t kMaxByteByByteInput = 512;
// Caps the random feed splits, both in the "many cuts" shape and when an input is too long to feed
// byte by byte.
constexpr size_t kMaxRandomCuts = 16;
// Bytes of a failing input shown in the failure message.
constexpr size_t kShownInputBytes = 4096;

// Tokens the parsers give meaning to, inserted by the mutator.
constexpr std::string_view kTokens[] = {
    "\r\n", "\r\n\r\n", "\n", "\r", "\n\n", ":", " ", "\t", "\"", "{", "}", "[", "]", ",", "\\", "\\u0000",
    "0\r\n\r\n", "ffffffffffffffff\r\n", "1;ext\r\n", "data: ", "event: ", ": comment\n", "usage", "tool_use",
    "functionCall", "\"model\"", "content_block_delta", "\"input_tokens\":", "18446744073709551616", "-1", "1e400",
    "null", "true", "HTTP/1.1 ", "HTTP/1.1 100 Continue\r\n\r\n", "Transfer-Encoding: chunked\r\n",
    "Content-Type: text/event-stream\r\n", "Content-Type: application/json\r\n", "Content-Encoding: gzip\r\n",
    "Content-Encoding: zstd\r\n", "\x1f\x8b", "\x28\xb5\x2f\xfd", "\xff", "\xc2\xa0", "\xe2\x80\x80", "CONNECT ",
    ":443", "\"uuid\":", "\"parent_message_uuid\":", "\"current_leaf_message_uuid\":",
};

// Uniform in [0, n-1]. The n == 0 guard returns 0 instead of building a distribution whose upper
// bound n - 1 would wrap around to the largest size_t.
size_t below(Rng& rng, size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

// A random range [start, start + length) of `s`, usually short.
std::pair<size_t, size_t> random_range(Rng& rng, const std::string& s) {
    // The start may equal s.size(), which leaves room 0 and an empty range.
    size_t start = below(rng, s.size() + 1);
    size_t room = s.size() - start;
    // One time in four the length is anywhere in [0, room]; otherwise it is 1 to 16, clamped to
    // what is left. For example, with 100 bytes and start 95, room is 5 and the short branch gives
    // at most 5.
    size_t length = below(rng, 4) == 0 ? below(rng, room + 1) : std::min(room, 1 + below(rng, 16));
    return {start, length};
}

// Applies one of eight equally likely edits. Bit flip and byte overwrite do nothing on an empty
// string. Donors are the target's seeds, used only by the splice.
void mutate_once(Rng& rng, std::string& s, const std::vector<std::string>& donors) {
    switch (below(rng, 8)) {
        case 0:
            if (!s.empty()) s[below(rng, s.size())] ^= static_cast<char>(1u << below(rng, 8));
            return;
        case 1:
            if (!s.empty()) s[below(rng, s.size())] = static_cast<char>(below(rng, 256));
            return;
        case 2: {
            std::string_view token = kTokens[below(rng, std::size(kTokens))];
            // The position ranges up to s.size(), so a token can also be appended at the end.
            s.insert(below(rng, s.size() + 1), token);
            return;
        }
        case 3: {
            auto [start, length] = random_range(rng, s);
            s.erase(start, length);
            return;
        }
        case 4: {
            auto [start, length] = random_range(rng, s);
            // The range is taken out as its own string first because it goes back into the same
            // string it was cut from.
            std::string copy = s.substr(start, length);
            s.insert(below(rng, s.size() + 1), copy);
            return;
        }
        case 5: {
            const std::string& donor = donors[below(rng, donors.size())];
            // Splice: a prefix of the input followed by a suffix of a seed. Either cut may fall at
            // an end, so the result can be empty or a whole seed.
            s = s.substr(0, below(rng, s.size() + 1)) + donor.substr(below(rng, donor.size() + 1));
            return;
        }
        case 6: {
            // One to eight arbitrary bytes, including NUL and bytes that are not valid UTF-8.
            std::string noise(1 + below(rng, 8), '\0');
            for (char& c : noise) c = static_cast<char>(below(rng, 256));
            s.insert(below(rng, s.size() + 1), noise);
            return;
        }
        case 7:
            // Truncation to any length from 0 to the full size.
            s.resize(below(rng, s.size() + 1));
            return;
    }
}

// Feed split points: none, a few, many, or every byte.
std::vector<size_t> random_cuts(Rng& rng, size_t size) {
    std::vector<size_t> cuts;
    // Four equally likely shapes: no cuts (the whole input in one feed), a random set of cuts
    // (twice as likely), or every byte.
    switch (below(rng, 4)) {
        case 0: break;
        case 1:
        case 2: {
            // Half the time one to three cuts; otherwise zero to kMaxRandomCuts.
            size_t n = below(rng, 2) == 0 ? 1 + below(rng, 3) : below(rng, kMaxRandomCuts + 1);
            // Cuts may repeat and may fall at 0 or at size, so the split pieces can include empty
            // feeds.
            for (size_t i = 0; i < n; ++i) cuts.push_back(below(rng, size + 1));
            break;
        }
        case 3:
            if (size <= kMaxByteByByteInput) {
                // Cuts at 1 through size-1 give size one-byte pieces. For a 5-byte input the cuts
                // are 1, 2, 3, 4.
                for (size_t at = 1; at < size; ++at) cuts.push_back(at);
            } else {
                // Longer inputs get kMaxRandomCuts random cuts instead, which bounds the number of
                // feed calls for large mutants.
                for (size_t i = 0; i < kMaxRandomCuts; ++i) cuts.push_back(below(rng, size + 1));
            }
            break;
    }
    // Sorted, because the cuts are read as increasing positions in the input.
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Renders bytes as the inside of a C string literal. Backslash and quote are escaped, printable
// ASCII is kept, and every other byte becomes \xNN. Only the first kShownInputBytes are shown,
// followed by "..." when the input is longer.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes.substr(0, kShownInputBytes)) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            // "\xff" plus its terminator is five bytes, which fits the eight-byte buffer.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > kShownInputBytes) out += "...";
    return out;
}

// Read on each call to fuzz, so every target gets the same count.
uint64_t iterations() { return env_flag("QUIB_SOAK") ? kDefaultIterations * kSoakFactor : kDefaultIterations; }

// Runs `check` on the seeds as they are, then on mutants; reports the first
// finding with everything needed to repeat it.
void fuzz(std::string_view name, Check check, const std::vector<std::string>& seeds, uint64_t rng_seed) {
    // An ASSERT in a void function returns from it. This stops the run before below(rng,
    // seeds.size()) could draw from an empty seed list.
    ASSERT_FALSE(seeds.empty());
    Rng rng(rng_seed);
    std::vector<std::string> pool;
    uint64_t total = iterations();
    // The first seeds.size() iterations check the seeds unchanged, then total mutants follow. The
    // input number in a failure message counts the seeds too.
    for (uint64_t i = 0; i < total + seeds.size(); ++i) {
        std::string input;
        if (i < seeds.size()) {
            input = seeds[i];
        } else {
            // Once the pool holds anything, one mutant in three grows from an earlier input and
            // the rest from a fresh seed.
            bool from_pool = !pool.empty() && below(rng, 3) == 0;
            input = from_pool ? pool[below(rng, pool.size())] : seeds[below(rng, seeds.size())];
            for (size_t n = 1 + below(rng, kMaxMutationsPerInput); n > 0; --n) mutate_once(rng, input, seeds);
        }
        // The cuts and knobs come from the same generator as the mutation. Everything about an
        // input follows from rng_seed and its place in the run, so a failure comes back
        // identically on the next run.
        FuzzInput fuzz_input{input, random_cuts(rng, input.size()), static_cast<uint32_t>(rng())};
        // A Finding is empty when the check passes and holds a message when it fails.
        if (Finding problem = check(fuzz_input)) {
            std::string cuts;
            for (size_t cut : fuzz_input.cuts) cuts += std::to_string(cut) + " ";
            // Reports what is needed to rebuild the case by hand: the iteration, the knobs, the
            // cut positions and the escaped bytes.
            ADD_FAILURE() << name << ", input " << i << ": " << *problem << "\n  knobs " << fuzz_input.knobs
                          << ", cuts [" << cuts << "]\n  input (" << input.size() << " bytes): \"" << escaped(input)
                          << "\"";
            // Stops at the first finding, so one defect yields one failure rather than thousands.
            return;
        }
        // The pool fills to kPoolSize, and after that each checked input overwrites a random slot.
        // Seeds enter it too.
        if (pool.size() < kPoolSize) {
            pool.push_back(std::move(input));
        } else {
            pool[below(rng, kPoolSize)] = std::move(input);
        }
    }
}

// --- seed inputs -------------------------------------------------------------------

std::string response_head(std::string_view fields, std::string_view status = "200 OK") {
    // The fields must each end in CRLF; the extra CRLF closes the head. For example,
    // response_head("", "204") is "HTTP/1.1 204\r\n\r\n".
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) + "\r\n";
}

// One body per provider shape. It holds text and tool-use content and all four Anthropic usage
// counters.
const std::string kAnthropicJson =
    "{\"id\":\"msg_1\",\"model\":\"claude-x\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"},"
    "{\"type\":\"tool_use\",\"id\":\"tu_1\",\"name\":\"read_file\",\"input\":{\"path\":\"/a\"}}],"
    "\"usage\":{\"input_tokens\":7,\"cache_read_input_tokens\":100,\"cache_creation_input_tokens\":5,\"output_tokens\":3}}";
// The model name carries surrounding spaces, and the second tool_calls entry is empty.
const std::string kOpenAiJson =
    "{\"model\":\" gpt-x \",\"choices\":[{\"message\":{\"tool_calls\":[{\"function\":{\"name\":\"search\"}},{}]}}],"
    "\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":4,\"prompt_tokens_details\":{\"cached_tokens\":2}}}";
// The candidates token count is the largest value an unsigned 64-bit integer holds, so a parser
// that adds to it meets an overflow.
const std::string kGeminiJson =
    "{\"modelVersion\":\"gemini-x\",\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\"}}]}}],"
    "\"usageMetadata\":{\"promptTokenCount\":9,\"candidatesTokenCount\":18446744073709551615,\"cachedContentTokenCount\":1}}";

// The order matters: http2_body_seeds compresses the first two of these by index.
std::vector<std::string> sse_fixtures() {
    return {read_fixture("anthropic_tool_use.sse"), read_fixture("openai_chat_tool_call.sse"),
            read_fixture("gemini_stream_function_call.sse")};
}

const std::string kSseHead = "Content-Type: text/event-stream\r\n";
const std::string kJsonHead = "Content-Type: application/json\r\n";
const std::string kChunkedHead = "Transfer-Encoding: chunked\r\n";

std::vector<std::string> http_head_seeds() {
    std::string many_fields;
    // Exactly kMaxHeadFields fields. The next seed adds one more to sit just past that bound.
    for (size_t i = 0; i < kMaxHeadFields; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    // These cover LF-only line endings, an interim 100, a status with no reason phrase, a chunked
    // body cut short, and raw high bytes in a field value and in the reason.
    return {
        response_head(kSseHead + kChunkedHead) + "5\r\nhello",
        "HTTP/1.0 404 Not Found\nContent-Length: 0\n\n",
        response_head("", "100 Continue"),
        response_head("", "204"),
        response_head("X-Obs: \x80\xff\t value \t\r\n", "200 \xc3\xa9t\xc3\xa9"),
        response_head(many_fields),
        response_head(many_fields + "X-Extra: 1\r\n"),
    };
}

std::vector<std::string> request_head_seeds() {
    // These cover Accept-Encoding in other cases, with a space before the colon, and with an empty
    // value. They also include a head with no request line, a signed Content-Length beyond 64
    // bits, a status line where a request line belongs, and tabs and a vertical tab in the request
    // line.
    return {
        "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nAccept-Encoding: gzip, br\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
        "POST /v1/chat HTTP/1.1\r\nTransfer-Encoding: chunked\r\nACCEPT-ENCODING : zstd\r\naccept-encoding:\r\n\r\n"
        "2\r\n{}\r\n0\r\n\r\n",
        "accept-encoding: gzip\r\nContent-Length: +18446744073709551616\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "GET\t/path\x0b?q HTTP/1.0\n\nX: y\r\n\r\n",
    };
}

// Request and response streams: every framing, pipelining, the ambiguous
// shapes the reader refuses to guess at.
std::vector<std::string> http1_message_seeds() {
    // These cover pipelined requests, a request that has both Content-Length and chunked, chunk
    // extensions and trailers, an interim 100 before the final response, bytes after a 101, and
    // leading blank lines.
    std::vector<std::string> seeds = {
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
        "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\nGET / HTTP/1.1\n\n",
        "POST /a HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nbytes",
        "\r\n\nGET /lf HTTP/1.1\nHost: x\n\n",
    };
    for (const std::string& events : sse_fixtures()) {
        // Each fixture's event stream is wrapped by chunked() as the body of a chunked response.
        seeds.push_back("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(events, 300));
    }
    return seeds;
}

// Responses with heads (HTTP/1.1) and bare bodies (new_for_body and HTTP/2).
std::vector<std::string> scanner_seeds() {
    // Each fixture appears three ways: chunked with a head, unframed after a head, and as a bare
    // body.
    std::vector<std::string> seeds;
    for (const std::string& events : sse_fixtures()) {
        seeds.push_back(response_head(kSseHead + kChunkedHead) + chunked(events, 700));
        seeds.push_back(response_head(kSseHead) + events);
        seeds.push_back(events);
    }
    for (const std::string& json : {kAnthropicJson, kOpenAiJson, kGeminiJson}) {
        seeds.push_back(response_head(kJsonHead + "Content-Length: 100\r\n") + json);
        // A 100 Continue head comes before the real head, so the scanner must skip an interim
        // response.
        seeds.push_back(response_head("", "100 Continue") + response_head(kJsonHead + kChunkedHead) + chunked(json, 64));
        seeds.push_back(json);
    }
    seeds.push_back(response_head("Content-Type: text/plain\r\n") + "hello");
    return seeds;
}

std::vector<std::string> http2_body_seeds() {
    // Index 0 is the Anthropic fixture and index 1 the OpenAI one, and the compressed seeds below
    // are built from those two.
    std::vector<std::string> seeds = sse_fixtures();
    seeds.push_back(kAnthropicJson);
    // Whitespace before the JSON object.
    seeds.push_back("  \n" + kOpenAiJson);
    seeds.push_back(gzip_compress(kGeminiJson));
    seeds.push_back(gzip_compress(seeds[0]));
    seeds.push_back(zstd_compress(seeds[1]));
    return seeds;
}

std::vector<std::string> observer_seeds() {
    // Extends the scanner seeds with declared compression, compression found only by its magic
    // bytes, a 101 upgrade, and a gzip transfer coding.
    std::vector<std::string> seeds = scanner_seeds();
    std::string events = read_fixture("anthropic_tool_use.sse");
    seeds.push_back(response_head(kSseHead + kChunkedHead + "Content-Encoding: gzip\r\n") +
                    chunked(gzip_compress(events), 500));
    seeds.push_back(response_head(kJsonHead + "Content-Encoding: zstd\r\n") + zstd_compress(kAnthropicJson));
    // Compressed without saying so: found by the magic bytes.
    seeds.push_back(response_head(kJsonHead) + gzip_compress(kOpenAiJson));
    seeds.push_back(response_head("Upgrade: h2c\r\n", "101 Switching Protocols") + "raw");
    // The transfer coding is written with a tab and lists gzip before chunked. A second response
    // head follows the body.
    seeds.push_back(response_head(kSseHead + "Transfer-Encoding:\tgzip, chunked\r\n", "200") + chunked(events, 1000) +
                    "HTTP/1.1 200 OK\r\n\r\n");
    return seeds;
}

std::vector<std::string> decompress_seeds() {
    std::string text = read_fixture("openai_chat_tool_call.sse");
    // Decodes far beyond every fuzz limit.
    std::string zeros(128 * 1024, '\0');
    return {
        gzip_compress(text),
        zstd_compress(text),
        gzip_compress("first ") + gzip_compress("second"),
        zstd_compress("first ") + zstd_compress("second"),
        gzip_compress(zeros),
        zstd_compress(zeros),
        gzip_compress(kAnthropicJson) + "trailing garbage",
    };
}

std::vector<std::string> json_seeds() {
    // These include negative and fractional token counts, a null usage, a count wider than 64
    // bits, an escaped non-ASCII model name, and a tool_result whose id matches no tool_use. There
    // are conversation trees whose leaf chain runs back to a parent that is not present, and bare
    // request paths for URL parsers.
    return {
        kAnthropicJson,
        kOpenAiJson,
        kGeminiJson,
        "{\"message\":{\"model\":\"m\",\"usage\":{\"input_tokens\":-1,\"output_tokens\":1.5}},\"usage\":null}",
        "{\"response\":{\"model\":\"\\u00a0o\",\"usage\":{\"input_tokens\":184467440737095516160,\"output_tokens\":2}}}",
        "{\"model\":\"claude-x\",\"messages\":[{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"a\","
        "\"name\":\"bash\"}]},{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"a\","
        "\"is_error\":true},{\"type\":\"tool_result\",\"tool_use_id\":\"zz\",\"is_error\":true}]}]}",
        "{\"current_leaf_message_uuid\":\"c\",\"chat_messages\":[{\"uuid\":\"a\",\"text\":\"hello\"},"
        "{\"uuid\":\"b\",\"parent_message_uuid\":\"a\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"},"
        "{\"type\":\"tool_use\",\"name\":\"t\",\"input\":{\"x\":[1,2.5e3]}},{\"type\":\"tool_result\",\"name\":\"t\","
        "\"content\":[{\"type\":\"text\",\"text\":\"out\",\"content\":{\"title\":\"x\"}}]}],"
        "\"attachments\":[{\"extracted_content\":\"file\"}]},"
        "{\"uuid\":\"c\",\"parent_message_uuid\":\"b\",\"text\":\"bye\"}]}",
        // A branch whose root names a parent that is not there.
        "{\"current_leaf_message_uuid\":\"c\",\"chat_messages\":[{\"uuid\":\"a\",\"parent_message_uuid\":\"x\","
        "\"text\":\"one\"},{\"uuid\":\"b\",\"parent_message_uuid\":\"a\",\"text\":\"two\"},"
        "{\"uuid\":\"c\",\"parent_message_uuid\":\"b\",\"text\":\"three\"},{\"uuid\":\"d\",\"text\":\"other\"}]}",
        "/v1beta/models/gemini-x:streamGenerateContent?alt=sse",
        "/api/organizations/o/chat_conversations/abc?tree=True",
    };
}

std::vector<std::string> h2_frame_seeds() {
    HpackEncoder encoder;
    std::string request_block = encoder.encode({{":method", "POST"}, {":path", "/v1/messages"}, {":authority", "x"}});
    std::string response_block = encoder.encode({{":status", "200"}, {"content-type", "text/event-stream"}});
    // The request block is cut in half so it can be sent as a HEADERS frame without END_HEADERS
    // followed by a CONTINUATION.
    std::string half = request_block.substr(0, request_block.size() / 2);
    std::string rest = request_block.substr(request_block.size() / 2);
    // A padded DATA payload: a pad-length byte, the data, then that many zero pad bytes.
    std::string padded_data = std::string(1, '\x03') + "body" + std::string(3, '\0');
    // A SETTINGS frame (type 0x4) on stream 0 carrying one six-byte setting.
    std::string settings = frame_bytes(0x4, 0, 0, std::string("\0\x03\0\0\0\x64", 6));
    // These cover a full preface-led request with the body in DATA frames, a header block split
    // across CONTINUATION and then reset, and frames with no preface. The no-preface HEADERS
    // carries pad length, priority fields, the block and two pad bytes. There is also a
    // PUSH_PROMISE, and plain HTTP/1.1 bytes that are not HTTP/2 at all.
    return {
        std::string(kHttp2Preface) + settings + frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, request_block) +
            data_frames(1, kAnthropicJson, 40, true),
        std::string(kHttp2Preface) + frame_bytes(kFrameHeaders, 0, 3, half) +
            frame_bytes(kFrameContinuation, kFlagEndHeaders, 3, rest) + rst_stream(3),
        settings + frame_bytes(kFrameHeaders, kFlagEndHeaders | kFlagPadded | kFlagPriority, 1,
                               std::string("\x02\0\0\0\0" "\x10", 6) + response_block + "pp") +
            frame_bytes(kFrameData, kFlagPadded | kFlagEndStream, 1, padded_data),
        frame_bytes(kFramePushPromise, kFlagEndHeaders, 1, std::string("\0\0\0\x02", 4) + response_block),
        "GET / HTTP/1.1\r\n\r\n",
    };
}

// --- checks of the parsers built on quib::Result -----------------------------------

std::vector<std::string> connect_seeds() {
    // These cover a host with a port, a request that is not CONNECT, a bracketed IPv6 host,
    // Unicode spaces and an out-of-range port, and bytes that are not valid UTF-8 in the host.
    return {
        "CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n",
        "GET http://example.com/ HTTP/1.1\r\n\r\n",
        "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
        "\xe2\x80\x80" "CONNECT\xc2\xa0host:70000:1\tHTTP/1.1\n\n",
        "CONNECT \xff\xfehost HTTP/1.1\r\n\r\n",
    };
}

std::vector<std::string> whitelist_seeds() {
    return {
        "{\"version\":1,\"default_action\":\"meter\",\"rules\":[{\"host\":\"*.example.com\",\"path_prefix\":\"/v1\","
        "\"estimate_unmeasured\":true,\"completion_path\":\"/v1/*, /chat\",\"provider\":\" Anthropic\"}]}",
        "[2,\"skip\",[[\"api.x.com\",\"/\",false,\"approx\",true,\"*complete*\",\"openai\"],[\"*\"]]]",
        "{\"version\":4294967296,\"rules\":[]}",
        "{\"version\":1,\"version\":1}",
    };
}

std::vector<std::string> descriptor_seeds() {
    return {
        "{\"api_server\":\"https://backend.example\",\"access_key\":\"a\",\"secret_key\":\"s\",\"auth_token\":null,"
        "\"token_expiry_sec\":9223372036854775807,\"verify_certificate\":false,\"task_id\":\"t\",\"worker_id\":\"w\","
        "\"poll_interval_sec\":2.5,\"report_usage_events\":true,\"task_metrics_fields\":[\"a\",\"b\"],"
        "\"self_hosts\":[\"h\"],\"unknown\":{\"x\":[1,2]}}",
        "{\"api_server\":\"x\",\"task_id\":1}",
        "eyJhcGlfc2VydmVyIjoieCIsInRhc2tfaWQiOiJ0In0=",
    };
}


// A target is only accepted from bytes containing CONNECT, and its host must hold no port
// separator and no whitespace.
Finding check_connect(const FuzzInput& input) {
    std::string_view bytes = input.bytes;
    std::optional<ConnectTarget> target = parse_connect_request(bytes);
    if (target && bytes.find("CONNECT") == std::string_view::npos) return "a target from a head without CONNECT";
    if (target && target->host.find(':') != std::string::npos) return "host keeps a port separator";
    if (target && target->host.find_first_of(" \t\r\n") != std::string::npos) return "host holds whitespace";
    // Only the request line counts: what follows its LF changes nothing.
    size_t line_end = bytes.find('\n');
    if (line_end != std::string_view::npos) {
        // Keeps the bytes through the first LF and replaces the rest with a different CONNECT line
        // and an invalid byte. The result must be identical. Inputs without an LF skip this part.
        std::string other = std::string(bytes.substr(0, line_end + 1)) + "CONNECT other:1\r\n\xff";
        std::optional<ConnectTarget> again = parse_connect_request(other);
        if (target.has_value() != again.has_value() || (target && (target->host != again->host || target->port != again->port))) {
            return "bytes after the request line changed the target";
        }
    }
    return std::nullopt;
}

Finding check_whitelist(const FuzzInput& input) {
    std::optional<Whitelist> parsed = parse_whitelist_json(input.bytes);
    // The same document, base64-encoded as an environment value, must give the same version,
    // default action and rule count. A document that fails to parse is compared against a default
    // Whitelist.
    Whitelist from_env = whitelist_from_env_value(base64_encode(input.bytes));
    Whitelist expected = parsed.value_or(Whitelist{});
    if (from_env.version != expected.version || from_env.default_action != expected.default_action ||
        from_env.rules.size() != expected.rules.size()) {
        return "the environment path reads the document differently";
    }
    if (!parsed) return std::nullopt;
    // The rules answer questions about hosts and paths cut from the input itself.
    std::vector<std::string_view> parts = pieces(input.bytes, input.cuts);
    std::string_view host = parts.front();
    std::string_view path = parts.back();
    WhitelistDecision decision = decide_metering(*parsed, host, path);
    if (decision.rule != nullptr && !decision.whitelisted) return "a matching rule that does not whitelist";
    // The returned rule must point into this whitelist's own rule vector.
    if (decision.rule != nullptr &&
        (decision.rule < parsed->rules.data() || decision.rule >= parsed->rules.data() + parsed->rules.size())) {
        return "the decision names a rule outside the whitelist";
    }
    // These calls run only to exercise the code on fuzzed hosts and paths; their results are not
    // checked.
    provider_override(*parsed, host);
    detect_provider(*parsed, host);
    for (const WhitelistRule& rule : parsed->rules) completion_path_matches(rule, "POST", path);
    return std::nullopt;
}

Finding check_descriptor(const FuzzInput& input) {
    Result<Descriptor> parsed = parse_descriptor(input.bytes);
    // Every parse error must carry this prefix.
    if (!parsed && !parsed.error().text.starts_with("invalid descriptor JSON: ")) return "error without its prefix";
    // Invalid UTF-8 is replaced before parsing, so only valid text must read the same.
    Result<Descriptor> encoded = descriptor_from_credentials(base64_encode(input.bytes));
    // Only valid UTF-8 input has to agree across the two paths, since invalid bytes are replaced
    // before parsing.
    if (is_valid_utf8(input.bytes) && encoded.has_value() != parsed.has_value()) {
        return "the credentials path reads the descriptor differently";
    }
    // The fuzzed bytes as the variable's value: mostly not base64.
    descriptor_from_credentials(input.bytes);
    return std::nullopt;
}

Finding check_h2_header_reader(const FuzzInput& input) {
    // Knob bit 0 chooses whether the splitter expects the connection preface.
    Preface preface = (input.knobs & 1) != 0 ? Preface::Expected : Preface::None;
    FrameSplitter splitter(preface);
    HeaderBlockReader reader;
    for (std::string_view piece : pieces(input.bytes, input.cuts)) {
        for (const Http2Frame& frame : splitter.feed(piece)) {
            // Records the state before the push: a reader that was switched off must neither
            // return a block nor switch back on.
            bool was_active = reader.active();
            std::optional<DecodedHeaderBlock> block = reader.push(frame);
            if (!was_active && (block || reader.active())) return "a switched-off reader came back";
            if (!reader.active() && reader.stop_reason().empty()) return "switched off without a reason";
            if (!block) continue;
            size_t list_size = 0;
            // Sizes the list the HPACK way, counting each field as name plus value plus 32 bytes.
            for (const Header& h : block->headers) list_size += h.name.size() + h.value.size() + 32;
            if (list_size > kMaxDecodedHeaderListSize) return "header list beyond kMaxDecodedHeaderListSize";
            if (auto status = status_from_headers(block->headers); status && (*status < 100 || *status > 599)) {
                return "status out of range";
            }
            // The final status must never be an interim 1xx.
            if (auto status = final_response_status(*block); status && *status < 200) return "interim status as final";
            RequestLine line = request_line_from_headers(block->headers);
            if ((line.method && !is_valid_utf8(*line.method)) || (line.path && !is_valid_utf8(*line.path))) {
                return "request line is not text";
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> prompt_seeds() {
    // The system text alone reaches kMinCachedPrefixChars, so these seeds sit at the prefix
    // minimum and mutations fall on either side of it.
    std::string long_system(kMinCachedPrefixChars, 's');
    // Other seeds have a repeated model key, tools that are not an array or hold non-object
    // entries, a null prompt, and a top-level array.
    return {
        "{\"model\":\"claude-x\",\"system\":\"" + long_system + "\",\"prompt\":\"hello\",\"attachments\":[{\"a\":1}]}",
        "{\"model\":\"claude-x\",\"tools\":[{\"name\":\"t\",\"description\":\"d\",\"input_schema\":{\"type\":\"object\"}},"
        "\"raw\",{\"name\":\"no schema\"}],\"system\":[{\"type\":\"text\",\"text\":\"" + long_system + "\"}],\"prompt\":null}",
        "{\"model\":null,\"tools\":{\"not\":\"an array\"},\"system\":\"x\",\"model\":\"y\"}",
        "{\"prompt\":\"p\",\"tools\":[1, [2], {\"input_schema\":{}}, \"s\", true]}",
        "[1,2,3]",
    };
}

Finding check_prompt_shape(const FuzzInput& input) {
    std::optional<PromptShape> shape = prompt_shape(input.bytes);
    if (!shape) return std::nullopt;
    // Neither character count may exceed the body's length in bytes.
    if (shape->turn_chars > input.bytes.size() || shape->fresh_chars > input.bytes.size()) {
        return "more characters than the body holds";
    }
    // A fresh cache has nothing to read; the same request again finds all of it.
    ChatCache cache;
    std::optional<std::string_view> chat_id;
    // Knob bit 0 decides whether the requests carry a chat id.
    if (input.knobs & 1) chat_id = "chat";
    std::optional<PromptSplit> first = cache.split_prompt(input.bytes, chat_id, 10, 1000);
    std::optional<PromptSplit> second = cache.split_prompt(input.bytes, chat_id, 10, 2000);
    // A split is offered exactly when the prefix reaches the minimum, and the second, identical
    // request must get the same answer as the first.
    if (first.has_value() != (shape->prefix_chars >= kMinCachedPrefixChars) || first.has_value() != second.has_value()) {
        return "split offered against the prefix minimum";
    }
    if (first && first->cache_read != 0) return "a fresh cache was read";
    if (second && second->cache_write != 0) return "a repeated request wrote to the cache";
    return std::nullopt;
}

// WebSocket streams of each API, whole, fragmented with pings between the
// fragments, deflated with and without kept context, masked (client) and not.
std::vector<std::string> ws_frame_seeds() {
    // Server-side messages from both APIs, carrying usage in the field spellings each one uses.
    const std::string server[] = {
        R"({"type":"response.created","response":{"id":"r1","model":"gpt-5"}})",
        R"({"type":"response.output_text.delta","response_id":"r1","delta":"Hello"})",
        R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":9,"output_tokens":3,)"
        R"("input_tokens_details":{"cached_tokens":4}}}})",
        R"({"type":"response.done","response":{"id":"r1","usage":{"input_tokens":5,"output_tokens":2,)"
        R"("input_token_details":{"cached_tokens":1}}}})",
        R"({"serverContent":{"modelTurn":{"parts":[{"text":"hi"}]},"turnComplete":true},)"
        R"("usageMetadata":{"promptTokenCount":3,"responseTokenCount":1}})",
    };
    const std::string client[] = {
        R"({"type":"response.create","model":"gpt-5","input":"q"})",
        R"({"setup":{"model":"models/gemini-live"}})",
        R"({"clientContent":{"turns":[{"parts":[{"text":"go"}]}]}})",
    };
    std::vector<std::string> seeds;
    // Unmasked streams carry the server messages and masked ones the client messages.
    for (bool masked : {false, true}) {
        for (int mode = 0; mode < 3; ++mode) {
            // Mode 0 sends no deflater; modes 1 and 2 build one with true and with false
            // respectively.
            WsDeflater deflater(mode == 1);
            WsDeflater* use = mode == 0 ? nullptr : &deflater;
            std::string stream;
            size_t n = 0;
            for (const std::string& message : masked ? std::span<const std::string>(client) : std::span<const std::string>(server)) {
                // The message number varies the frame settings: odd messages are binary and even
                // ones text, and the last two arguments also change with it.
                stream += ws_message(message, masked, n % 2 ? kWsBinary : kWsText, use, 1 + n % 3, n % 2 == 0);
                ++n;
            }
            // Each stream ends with a close frame carrying a two-byte payload.
            seeds.push_back(stream + ws_frame({.opcode = kWsClose, .masked = masked, .payload = "\x03\xe8"}));
        }
    }
    return seeds;
}

std::vector<std::string> price_file_seeds() {
    // These cover every match operator, tiered prices, a provider with fallback providers, price
    // entries limited by date and by time of day, and an empty table.
    return {
        R"([{"id":"openai","models":[{"id":"eq","match":{"equals":"m-eq"},"prices":{"input_mtok":1,"output_mtok":2}},)"
        R"({"id":"re","match":{"or":[{"regex":"^r[0-9]+$"},{"and":[{"starts_with":"sw-"},{"ends_with":"1"}]}]},)"
        R"("prices":{"input_mtok":{"base":1,"tiers":[{"start":5,"price":2}]},"cache_read_mtok":0.1}}]}])",
        R"([{"id":"google","fallback_model_providers":["anthropic"],"models":[]},{"id":"anthropic","models":[)"
        R"({"id":"d","match":{"contains":"eq"},"prices":[{"prices":{"input_mtok":2}},)"
        R"({"constraint":{"start_date":"2026-09-01"},"prices":{"input_mtok":3,"cache_write_mtok":3.75}},)"
        R"({"constraint":{"start_time":"00:30:00Z","end_time":"16:30:00+08:00"},"prices":{"output_mtok":1}}]}]}])",
        "[]",
    };
}

// Any file is a table or an error; a table prices short names (cut from no
// input, so regular expressions run on little text) at 0 without tokens and
// at a finite, non-negative cost with them.
Finding check_price_file(const FuzzInput& input) {
    auto table = parse_price_table(input.bytes);
    // A failed parse is fine so long as its error text is not empty.
    if (!table) return table.error().text.empty() ? Finding("an error without a reason") : std::nullopt;
    for (std::string_view provider : {"openai", "gemini", "anthropic"}) {
        for (std::string_view model : {"m-eq", "r12", "sw-1", "eq"}) {
            // Prices each provider and model at two timestamps, so time-constrained entries are
            // both in and out of range.
            for (uint64_t ts : {uint64_t{0}, uint64_t{1796119200000}}) {
                auto none = price_usage(*table, {provider, model, ts, 0, 0, 0, 0});
                if (none && *none != 0) return "a cost without tokens";
                // The first counter comes from the knobs, 0 to 999, so each input also tries a
                // different token count.
                auto some = price_usage(*table, {provider, model, ts, input.knobs % 1000, 7, 3, 1000000});
                if (some && (!std::isfinite(*some) || *some < 0)) return "a cost that is not a finite amount";
            }
        }
    }
    return std::nullopt;
}

// --- the targets -----------------------------------------------------------------

struct Target {
    std::string_view name;
    Check check;
    // Called once per test run, so seeds built from fixtures or compression are made fresh for
    // each target.
    std::vector<std::string> (*seeds)();
    // Each target has its own seed, so adding or reordering targets does not change another
    // target's inputs.
    uint64_t rng_seed;
};

// Both HTTP/2 frame targets use the same seeds but keep different rng seeds, so they see different
// mutants.
const Target kTargets[] = {
    {"connect_request", check_connect, connect_seeds, 1},
    {"http_head", check_http_head, http_head_seeds, 2},
    {"request_head", check_request_head, request_head_seeds, 14},
    {"http1_reader", check_http1_reader, http1_message_seeds, 15},
    {"response_scanner", check_response_scanner, scanner_seeds, 4},
    {"http2_scan", check_http2_scan, http2_body_seeds, 5},
    {"response_observer", check_response_observer, observer_seeds, 6},
    {"decompress", check_decompress, decompress_seeds, 7},
    {"whitelist", check_whitelist, whitelist_seeds, 8},
    {"json_bodies", check_json_bodies, json_seeds, 9},
    {"descriptor", check_descriptor, descriptor_seeds, 10},
    {"prompt_shape", check_prompt_shape, prompt_seeds, 11},
    {"h2_frames", check_h2_frames, h2_frame_seeds, 12},
    {"h2_header_reader", check_h2_header_reader, h2_frame_seeds, 13},
    {"ws_frames", check_ws_frames, ws_frame_seeds, 16},
    {"price_file", check_price_file, price_file_seeds, 17},
};

// Lets GoogleTest print a parameter by name instead of dumping the struct's bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class ParserFuzz : public testing::TestWithParam<Target> {};

TEST_P(ParserFuzz, KeepsItsInvariants) {
    const Target& target = GetParam();
    fuzz(target.name, target.check, target.seeds(), target.rng_seed);
}

// Each test is named after its target, so one target can be run alone with a GoogleTest filter.
INSTANTIATE_TEST_SUITE_P(Parsers, ParserFuzz, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

// Inputs at and beyond the named bounds, too large to reach by mutation,
// through the same checks: a bound must not make the result depend on the
// split, and outputs stay within their limits.
TEST(ParserBounds, HoldOnInputsAtAndBeyondTheirLimits) {
    // Builds a head padded to exactly `length` bytes, for any length at or above the unpadded
    // head's size.
    auto head_of_length = [](size_t length) {
        std::string head = response_head(kSseHead + "X-Pad: \r\n");
        // The head ends in "X-Pad: \r\n\r\n", so size - 4 is just after "X-Pad: " and the 'a'
        // bytes fill that value.
        head.insert(head.size() - 4, length - head.size(), 'a');
        return head;
    };
    // The padding goes inside the empty pad string, two bytes from the end, so the line stays
    // valid JSON of exactly `length` bytes before its newline.
    auto event_line = [](size_t length) {
        std::string line = "data: {\"usage\":{\"output_tokens\":1},\"pad\":\"\"}";
        line.insert(line.size() - 2, length - line.size(), 'a');
        return line + "\n";
    };
    const std::string usage_event = "data: {\"usage\":{\"input_tokens\":2}}\n\n";
    // The padding alone is kMaxJsonBody bytes, so the whole body is larger than that limit.
    const std::string big_json = "{\"usage\":{\"input_tokens\":3},\"pad\":\"" + std::string(kMaxJsonBody, 'a') + "\"}";
    const std::string big_events = [&] {
        std::string events;
        while (events.size() <= kMaxHttp2Capture + kMaxHttp2Capture / 8) events += usage_event + event_line(4096);
        return events;
    }();

    struct Case {
        std::string_view name;
        Check check;
        std::string input;
        size_t piece;  // feed length
        uint32_t knobs;
    };
    // Knobs: scanner 0 = head first, 8 = event-stream body, 16 = JSON body;
    // HTTP/2 scan 4 = capture on; all for Anthropic.
    const Case cases[] = {
        {"head of exactly kMaxScannedHead", check_response_scanner, head_of_length(kMaxScannedHead) + usage_event, 1000, 0},
        {"head one byte longer", check_response_scanner, head_of_length(kMaxScannedHead + 1) + usage_event, 1000, 0},
        {"event line of exactly kMaxEventLine", check_response_scanner, event_line(kMaxEventLine) + usage_event, 65536, 8},
        {"event line one byte longer", check_response_scanner, event_line(kMaxEventLine + 1) + usage_event, 65536, 8},
        {"JSON body beyond kMaxJsonBody", check_response_scanner, big_json, 100000, 16},
        {"HTTP/2 capture beyond its limit", check_http2_scan, big_events, 1 << 20, 4},
        {"compressed HTTP/2 capture beyond its limit", check_http2_scan, gzip_compress(big_events), 1 << 16, 4},
        {"response observer, long event line", check_response_observer,
         response_head(kSseHead + kChunkedHead) + chunked(event_line(kMaxEventLine + 1) + usage_event, 70000), 65536, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        FuzzInput input{c.input, {}, c.knobs};
        // Cuts at each multiple of piece below the size. For example, piece 1000 on 2500 bytes
        // gives cuts 1000 and 2000, which means feeds of 1000, 1000 and 500 bytes.
        for (size_t at = c.piece; at < c.input.size(); at += c.piece) input.cuts.push_back(at);
        // Each case runs once with fixed feeds instead of random ones, so a failure here points at
        // the bound itself.
        if (Finding problem = c.check(input)) ADD_FAILURE() << *problem;
    }
}

}  // namespace
}  // namespace quib::test

/*
 * Invariant checks for fuzz targets. Each check_* function takes a FuzzInput (a knob byte, the
 * bytes under test and cut offsets) and runs one parser or scanner over the bytes, once whole and
 * once split at the cuts. It returns a Finding naming the first broken promise, or nullopt. Knob
 * bits choose the provider, side, mode or extensions, and pieces turns the cut offsets into
 * consecutive views. Results are compared as text built by describe, scanner_state and the
 * transcript helpers, so a difference shows in the message. run_fuzz_check decodes the fuzzer's
 * raw bytes into a FuzzInput and aborts on a finding.
 */
#include "support/parser_properties.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include "exchange/conversation.h"
#include "http1/head.h"
#include "http1/response_observer.h"
#include "http2/frames.h"
#include "http2/header_block.h"
#include "quib/decompress.h"
#include "quib/http1_reader.h"
#include "quib/http_head.h"
#include "quib/response_scanner.h"
#include "quib/tool_errors.h"
#include "quib/usage_extract.h"
#include "ws/frames.h"
#include "ws/meter.h"

namespace quib::test {
namespace {

// Checks pick a provider as a knob value modulo kProviderCount; several use kProviderCount itself
// as an extra choice meaning no provider.
constexpr Provider kProviders[] = {Provider::Anthropic, Provider::OpenAi, Provider::Gemini};
constexpr size_t kProviderCount = std::size(kProviders);
// Fuzz output limits for decompress_body range over two decoder steps.
constexpr size_t kDecodeLimitRange = 2 * kDecompressStep;
// Output limit of the reference decoding, above every fuzz limit.
constexpr size_t kReferenceDecodeLimit = kDecodeLimitRange + kDecompressStep;
// Spreads the knob byte over kDecodeLimitRange.
constexpr size_t kDecodeLimitSpread = 193;
// The key naming a conversation's current leaf message.
constexpr std::string_view kLeafKey = "current_leaf_message_uuid";

// A missing count prints as "-", so a missing value and a zero compare as different.
std::string count(const std::optional<uint64_t>& value) { return value ? std::to_string(*value) : "-"; }

std::string flag(bool value) { return value ? "1" : "0"; }

// Space plus the characters from '\t' to '\r': tab, line feed, vertical tab, form feed and
// carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One of `a` and `b` is a prefix of the other.
bool one_prefixes_other(std::string_view a, std::string_view b) {
    return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}

// `input.bytes` up to its first cut (the whole input without one).
std::string_view first_piece(const FuzzInput& input) { return pieces(input.bytes, input.cuts).front(); }

// --- HTTP/1.x response head ---------------------------------------------------

bool is_partial(const HeadParse& parsed) { return std::holds_alternative<HeadPartial>(parsed); }

// Checks a parsed head against its input. The length must lie in 1..bytes.size(), and every
// non-empty reason, name and value view must point inside the first head.length bytes. Empty views
// pass anywhere, since their pointer covers no bytes.
Finding head_problem(const ResponseHead& head, std::string_view bytes) {
    if (head.length == 0 || head.length > bytes.size()) return "head length outside the input";
    if (head.fields.size() > kMaxHeadFields) return "more than kMaxHeadFields fields";
    std::string_view parsed = bytes.substr(0, head.length);
    auto inside = [&](std::string_view view) {
        return view.empty() || (view.data() >= parsed.data() && view.data() + view.size() <= parsed.data() + parsed.size());
    };
    if (!inside(head.reason)) return "reason view outside the head";
    for (const HeaderField& field : head.fields) {
        if (field.name.empty() || !inside(field.name) || !inside(field.value)) return "field view outside the head";
        // Values must stay on one line: neither CR nor LF may appear inside one.
        if (field.value.find_first_of("\r\n") != std::string_view::npos) return "field value holds a line break";
    }
    return std::nullopt;
}

// --- scanner and observer state ------------------------------------------------

struct ScannerSetup {
    Provider provider;
    bool count_text;
    int start;  // 0: response head first; 1: event-stream body; 2: JSON body
};

// The knob value modulo 3 picks the provider, bit 2 turns on text counting, and (knobs >> 3) % 3
// picks the start. For knobs 13: provider index 1, text counting on, start 1, an event-stream
// body.
ScannerSetup scanner_setup(uint32_t knobs) {
    return ScannerSetup{kProviders[knobs % kProviderCount], (knobs & 4) != 0, static_cast<int>((knobs >> 3) % 3)};
}

// The body starts assume a 200 status has already been seen; start 0 makes the scanner parse the
// response head itself.
ResponseScanner make_scanner(const ScannerSetup& setup) {
    switch (setup.start) {
        case 1: return ResponseScanner::new_for_body(setup.provider, 200, ScanMode::EventStream, setup.count_text);
        case 2: return ResponseScanner::new_for_body(setup.provider, 200, ScanMode::Json, setup.count_text);
        default: return ResponseScanner::new_for_response(setup.provider, setup.count_text);
    }
}

std::string mode_name(std::optional<ScanMode> mode) {
    if (!mode) return "-";
    switch (*mode) {
        case ScanMode::EventStream: return "events";
        case ScanMode::Json: return "json";
        case ScanMode::Ignore: return "ignore";
    }
    return "?";
}

// A one-line snapshot of everything the scanner exposes, used to compare two scanners fed the same
// bytes in different pieces.
std::string scanner_state(const ResponseScanner& scanner) {
    return describe(scanner.finish()) + " head=" + flag(scanner.head_seen()) + " status=" +
           count(scanner.status()) + " chunked=" + flag(scanner.chunked()) + " ended=" + flag(scanner.chunks_ended()) +
           " disabled=" + flag(scanner.disabled()) + " mode=" + mode_name(scanner.mode());
}

// The observer fed `feeds` in order; its state before and after finish(),
// or the first feed that broke a promise.
Finding observe(bool metered, std::optional<Provider> provider, const std::vector<std::string_view>& feeds,
                std::string& state) {
    // Three promises are checked for each feed: no more bytes taken than given, none taken if the
    // response had already ended, and bytes left over only once it has ended. taken sums the
    // accepted bytes over all feeds.
    ResponseObserver observer(metered, provider);
    uint64_t taken = 0;
    for (std::string_view feed : feeds) {
        bool ended_before = observer.message_ended();
        size_t n = observer.feed(feed);
        if (n > feed.size()) return "feed took more bytes than it was given";
        if (ended_before && n != 0) return "feed took bytes after the response ended";
        if (n < feed.size() && !observer.message_ended()) return "feed left bytes although the response has not ended";
        taken += n;
    }
    // The state is recorded before finish() and extended after it, so a split-dependent difference
    // in either phase shows up in the compared text.
    state = "taken=" + std::to_string(taken) + " mode=" + std::to_string(static_cast<int>(observer.mode())) +
            " head=" + flag(observer.head_done()) + " chunked=" + flag(observer.chunked()) +
            " encoding=" + std::to_string(static_cast<int>(observer.encoding())) + " ended=" + flag(observer.body_ended());
    ObservedResponse out = observer.finish();
    state += " status=" + count(out.status) + " metered=" + std::to_string(out.metered_bytes) + " " + describe(out.usage);
    if (Finding problem = usage_problem(out.usage)) return problem;
    // Without metering or without a provider, finish must report zero metered bytes and a usage
    // whose text matches a default UsageResult.
    if ((!metered || !provider) && (out.metered_bytes != 0 || describe(out.usage) != describe(UsageResult{}))) {
        return "unmetered response was metered";
    }
    return std::nullopt;
}

// --- HTTP/2 scan ----------------------------------------------------------------

struct Http2Outcome {
    std::string usage;
    uint64_t body_bytes = 0;
    std::optional<std::string> capture;
};

// Runs one HTTP/2 body scan, one scan_http2_data call per payload. It returns what the comparison
// needs: the usage as text, the body byte count, and the capture when one was asked for.
Http2Outcome scan_http2(std::optional<Provider> provider, bool capture, const std::vector<std::string_view>& payloads) {
    Http2ScanState state = new_http2_scan(provider, capture);
    for (std::string_view payload : payloads) scan_http2_data(state, payload);
    UsageResult usage = finish_http2_scan(state);
    return Http2Outcome{describe(usage), state.body_bytes, std::move(state.capture)};
}

// --- HTTP/2 frames ----------------------------------------------------------------

std::string frame_text(const Http2Frame& f) {
    return std::to_string(f.frame_type) + "/" + std::to_string(f.flags) + "/" + std::to_string(f.stream_id) + "/" +
           std::to_string(f.payload.size());
}

// Appends every frame the splitter emits, over all feeds, to `frames`. After each feed, a broken
// splitter must hold no bytes, and no splitter may hold a full maximal frame's worth.
Finding split_frames(Preface preface, const std::vector<std::string_view>& feeds, std::vector<Http2Frame>& frames) {
    FrameSplitter splitter(preface);
    for (std::string_view feed : feeds) {
        for (Http2Frame& frame : splitter.feed(feed)) frames.push_back(std::move(frame));
        if (splitter.broken() && splitter.buffered() != 0) return "a broken splitter holds bytes";
        if (splitter.buffered() >= kFrameHeaderSize + kMaxFramePayload) return "splitter holds more than one frame";
    }
    return std::nullopt;
}

}  // namespace

// Turns cut offsets into consecutive views covering all of `bytes`. A cut at 0, one below the
// previous cut, or one at or past the end is skipped; a repeated cut yields an empty piece. For 10
// bytes and cuts {3, 3, 7, 12} the pieces are [0,3), an empty [3,3), [3,7) and [7,10). The result
// always holds at least one view, which is the whole input when no cut applies.
std::vector<std::string_view> pieces(std::string_view bytes, const std::vector<size_t>& cuts) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t cut : cuts) {
        if (cut == 0 || cut < start || cut >= bytes.size()) continue;
        out.push_back(bytes.substr(start, cut - start));
        start = cut;
    }
    out.push_back(bytes.substr(start));
    return out;
}

// Text form of every usage field in a fixed order; the checks compare usages as this text.
std::string describe(const UsageResult& usage) {
    std::string out = "in=" + count(usage.tokens_in) + " out=" + count(usage.tokens_out) +
                      " cache_read=" + count(usage.cache_read_tokens) + " cache_write=" + count(usage.cache_write_tokens) +
                      " text=" + count(usage.streamed_text_chars) + " calls=" + std::to_string(usage.tool_calls) + " tools=[";
    for (const std::string& tool : usage.tools) out += tool + ",";
    out += "] model=" + (usage.model ? "\"" + *usage.model + "\"" : std::string("-"));
    return out;
}

// Every usage must hold one tool name per counted call, and any model it names must be non-empty
// with no ASCII whitespace at either end.
Finding usage_problem(const UsageResult& usage) {
    if (usage.tool_calls != usage.tools.size()) return "tool_calls differs from the tool names";
    if (usage.model) {
        if (usage.model->empty()) return "empty model";
        if (is_ascii_space(usage.model->front()) || is_ascii_space(usage.model->back())) return "model not trimmed";
    }
    return std::nullopt;
}

// Without a parsed head, parse_response_head must report nothing. A partial head must stay partial
// when cut at the first cut, and an invalid head must stay invalid with a blank line appended.
// With a parsed head, its views are checked and the two parsers must agree. Every cut inside the
// head must give a partial result, and every cut past it must give the same length and field
// count.
Finding check_http_head(const FuzzInput& input) {
    std::string_view bytes = input.bytes;
    HeadParse parsed = parse_http_response_head(bytes);
    ResponseHeadInfo info = parse_response_head(bytes);
    const auto* head = std::get_if<ResponseHead>(&parsed);
    if (!head) {
        if (info.status || info.chunked) return "head info without a parsed head";
        if (is_partial(parsed)) {
            if (!is_partial(parse_http_response_head(first_piece(input)))) return "a prefix of a partial head is not partial";
        } else if (!std::holds_alternative<HeadInvalid>(parse_http_response_head(std::string(bytes) + "\r\n\r\n"))) {
            return "bytes after an invalid head made it valid";
        }
        return std::nullopt;
    }
    if (Finding problem = head_problem(*head, bytes)) return problem;
    if (info.status != head->status || !info.chunked) return "parse_response_head disagrees with the head parser";
    // Unlike in pieces, cuts here are tried in any order, each as a prefix of the whole input;
    // only 0 and cuts at or past the end are skipped.
    for (size_t cut : input.cuts) {
        if (cut == 0 || cut >= bytes.size()) continue;
        HeadParse prefix = parse_http_response_head(bytes.substr(0, cut));
        const auto* shorter = std::get_if<ResponseHead>(&prefix);
        if (cut < head->length && !is_partial(prefix)) return "a prefix of a head is not partial";
        if (cut >= head->length && (!shorter || shorter->length != head->length || shorter->fields.size() != head->fields.size())) {
            return "bytes after the head changed it";
        }
    }
    return std::nullopt;
}

// Works on the head the request reader returns, or on the raw bytes when it returns none. With
// metering off, the head must come back unchanged. With it on, a rewritten whole head must read
// back as exactly one head, end with the identity accept-encoding line, and be unchanged by a
// second rewrite.
Finding check_request_head(const FuzzInput& input) {
    std::string_view bytes = input.bytes;
    // The head as the request reader finds it.
    Http1Reader reader = http1_reader(Http1Side::Request);
    Http1Step step = http1_step(reader, bytes);
    bool whole = step.part == Http1Part::Head;
    std::string_view head = whole ? step.head.bytes : bytes;
    find_header(head, "content-length");

    if (prepare_request_head(head, false) != head) return "unmetered head rewritten";
    std::string prepared = prepare_request_head(head, true);
    // Bytes the reader did not return as a head only go through the two calls above.
    if (!whole) return std::nullopt;
    // A head with no CR LF CR LF terminator must come out of the metered rewrite unchanged.
    if (head.find("\r\n\r\n") == std::string_view::npos) {
        if (prepared != head) return "a head without CR LF CR LF rewritten";
        return std::nullopt;
    }
    Http1Reader again = http1_reader(Http1Side::Request);
    Http1Step reread = http1_step(again, prepared);
    if (reread.part != Http1Part::Head || reread.head.bytes.size() != prepared.size()) {
        return "the rewritten head is not one head";
    }
    if (!prepared.ends_with("\r\naccept-encoding: identity\r\n\r\n")) return "the identity coding is not the last header";
    if (prepare_request_head(prepared, true) != prepared) return "rewriting twice changes the head";
    return std::nullopt;
}

namespace {

// Short names for the framing kinds in transcripts; "?" for a value outside the enum.
const char* http1_framing_name(Http1Framing f) {
    switch (f) {
        case Http1Framing::None: return "none";
        case Http1Framing::Length: return "length";
        case Http1Framing::Chunked: return "chunked";
        case Http1Framing::UntilClose: return "close";
        case Http1Framing::Unknown: return "unknown";
    }
    return "?";
}

// What the reader said, with runs of data (and of unread bytes) joined:
// [GET /a length] head, <...> data, |end|, {...} unread, ~cut~ at the end
// when the stream stopped mid-message.
struct Http1Transcript {
    std::string text;
    char open = 0;  // the run being extended: 'D' or 'U'

    // Held and Framing steps add nothing, so the way chunk sizes or held head bytes are consumed
    // cannot change the transcript. Data is joined into runs, so a body read in several steps
    // gives the same text as one read. Example: Data "ab", then Data "cd" with message_end, gives
    // "<abcd>|end|".
    void add(const Http1Step& step) {
        switch (step.part) {
            case Http1Part::Held:
            case Http1Part::Framing: break;
            case Http1Part::Head:
                close_run();
                text += "[";
                if (step.head.status) {
                    text += std::to_string(*step.head.status);
                } else {
                    text += std::string(step.head.method) + " " + std::string(step.head.path);
                }
                text += std::string(" ") + http1_framing_name(step.head.framing) + "]";
                break;
            case Http1Part::Data: run('D', step.data); break;
            case Http1Part::Unread: run('U', step.data); break;
        }
        if (step.message_end) {
            close_run();
            text += "|end|";
        }
    }
    void run(char kind, std::string_view bytes) {
        if (bytes.empty()) return;
        if (open != kind) {
            close_run();
            text += kind == 'D' ? "<" : "{";
            open = kind;
        }
        text += bytes;
    }
    // Closes the open run with '>' for data or '}' for unread bytes; with no run open it adds
    // nothing.
    void close_run() {
        if (open != 0) text += open == 'D' ? ">" : "}";
        open = 0;
    }
};

}  // namespace

// Feeds each piece to one reader until the piece is used up, recording every step. If a step takes
// no bytes, or more than it was given, the result is a text starting with "!" instead of a
// transcript. When `wire` is given, it collects the bytes the steps account for.
std::string http1_transcript(Http1Side side, std::string_view bytes, const std::vector<size_t>& cuts, bool head_request,
                             std::string* wire) {
    Http1Reader reader = http1_reader(side);
    Http1Transcript out;
    for (std::string_view piece : pieces(bytes, cuts)) {
        while (!piece.empty()) {
            Http1Step step = http1_step(reader, piece, head_request);
            if (step.consumed == 0 || step.consumed > piece.size()) return "!a step took " + std::to_string(step.consumed) + " bytes";
            out.add(step);
            if (wire != nullptr) {
                // Held steps add nothing, because held bytes come back inside the head's bytes
                // once the head is returned. Data and Framing steps add the raw bytes they
                // consumed, chunk framing included.
                switch (step.part) {
                    case Http1Part::Held: break;
                    case Http1Part::Head: wire->append(step.head.bytes); break;
                    case Http1Part::Unread: wire->append(step.data); break;
                    case Http1Part::Data:
                    case Http1Part::Framing: wire->append(piece.substr(0, step.consumed)); break;
                }
            }
            piece.remove_prefix(step.consumed);
        }
    }
    out.close_run();
    // A head still held when the input ends is never returned by a step, so its held bytes are
    // added here to keep the wire equal to the input.
    if (wire != nullptr && reader.state == Http1State::Head && !reader.head_returned) wire->append(reader.held);
    // Marks input that stopped mid-message, so a whole input and a split one that end in different
    // states give different transcripts.
    if (http1_cut_short(reader)) out.text += "~cut~";
    return out.text;
}

// Both transcripts must match, and both step sequences must give back the input exactly.
Finding check_http1_reader(const FuzzInput& input) {
    // Knob bit 0 picks the response side; bit 1 reads the bytes as the answer to a HEAD request.
    Http1Side side = (input.knobs & 1) != 0 ? Http1Side::Response : Http1Side::Request;
    bool head_request = (input.knobs & 2) != 0;
    std::string whole_wire;
    std::string whole = http1_transcript(side, input.bytes, {}, head_request, &whole_wire);
    // The "!" prefix marks a step-size failure; the rest is the message.
    if (whole.starts_with("!")) return whole.substr(1);
    // What a relay forwards from the steps (held head bytes included) is the input.
    if (whole_wire != input.bytes) return "the steps do not give back the input";
    std::string split_wire;
    std::string split = http1_transcript(side, input.bytes, input.cuts, head_request, &split_wire);
    if (split != whole) return "reader result depends on the split";
    if (split_wire != input.bytes) return "the steps of a split input do not give back the input";
    return std::nullopt;
}

namespace {

}  // namespace


// Compares a scanner fed the whole input with one fed the pieces, with empty feeds before the
// first piece and after each one to show that empty feeds change nothing. It then checks the
// usage, and checks that toggling text counting leaves the counts and tools unchanged.
Finding check_response_scanner(const FuzzInput& input) {
    ScannerSetup setup = scanner_setup(input.knobs);
    ResponseScanner whole = make_scanner(setup);
    whole.feed(input.bytes);
    ResponseScanner split = make_scanner(setup);
    split.feed({});
    for (std::string_view piece : pieces(input.bytes, input.cuts)) {
        split.feed(piece);
        split.feed({});
    }
    if (scanner_state(whole) != scanner_state(split)) {
        return "scanner result depends on the split: " + scanner_state(whole) + " vs " + scanner_state(split);
    }
    UsageResult usage = whole.finish();
    if (Finding problem = usage_problem(usage)) return problem;
    if (!setup.count_text && usage.streamed_text_chars) return "text counted without text counting";

    // Counting delta text must not change the counts or the tools. (The model
    // may: any parsed event names it, and text counting parses delta events
    // that carry no other hint word.)
    setup.count_text = !setup.count_text;
    // The toggled setup differs only in count_text, so provider and start stay the same.
    ResponseScanner other = make_scanner(setup);
    other.feed(input.bytes);
    UsageResult counted = other.finish();
    // Text counts and model are cleared in both results before the comparison.
    for (UsageResult* result : {&usage, &counted}) {
        result->streamed_text_chars.reset();
        result->model.reset();
    }
    if (describe(usage) != describe(counted)) {
        return "text counting changes usage: " + describe(usage) + " vs " + describe(counted);
    }
    return std::nullopt;
}

// Knobs modulo kProviderCount + 1 pick a provider, the last value meaning none; bit 2 asks for a
// capture. The split scan is compared with a two-payload scan: everything up to the end of the
// first non-empty piece, then the rest.
Finding check_http2_scan(const FuzzInput& input) {
    uint32_t choice = input.knobs % (kProviderCount + 1);
    std::optional<Provider> provider;
    if (choice < kProviderCount) provider = kProviders[choice];
    bool capture = (input.knobs & 4) != 0;

    std::vector<std::string_view> payloads = pieces(input.bytes, input.cuts);
    Http2Outcome split = scan_http2(provider, capture, payloads);
    // The first non-empty payload picks the mode; the rest may come in any pieces.
    size_t first_end = 0;
    // Sums piece sizes up to and including the first non-empty piece. For pieces "", "ab", "cd",
    // first_end is 2, so the joined scan gets "ab" and then "cd".
    for (std::string_view payload : payloads) {
        first_end += payload.size();
        if (!payload.empty()) break;
    }
    Http2Outcome joined = scan_http2(provider, capture, {input.bytes.substr(0, first_end), input.bytes.substr(first_end)});
    // Whole payloads join the capture while it holds less than its limit, so
    // only the capture up to the limit is the same for every split.
    auto capped = [](const std::optional<std::string>& c) {
        return c ? std::optional<std::string>(c->substr(0, kMaxHttp2Capture)) : std::nullopt;
    };
    // Usage text and body byte count must match exactly; captures are compared only up to
    // kMaxHttp2Capture bytes.
    if (split.usage != joined.usage || split.body_bytes != joined.body_bytes || capped(split.capture) != capped(joined.capture)) {
        return "HTTP/2 scan depends on how the body after the first payload is split: " + split.usage + " vs " + joined.usage;
    }
    if (split.capture.has_value() != capture) return "capture present without being asked for, or missing";
    // Starts at 1, so with only empty payloads the capture may hold at most kMaxHttp2Capture
    // bytes.
    size_t largest = 1;
    for (std::string_view payload : payloads) largest = std::max(largest, payload.size());
    if (split.capture && split.capture->size() >= kMaxHttp2Capture + largest) return "capture beyond its limit + one payload";
    // Without a provider, the scan must report a default usage and count no body bytes.
    if (!provider && (split.usage != describe(UsageResult{}) || split.body_bytes != 0)) return "scanned without a provider";
    return std::nullopt;
}

// Knob bit 0 turns metering on, and the next bits, modulo kProviderCount + 1, pick a provider or
// none. The observer's state text must be the same for the whole input and for its pieces.
Finding check_response_observer(const FuzzInput& input) {
    bool metered = (input.knobs & 1) != 0;
    uint32_t choice = (input.knobs >> 1) % (kProviderCount + 1);
    std::optional<Provider> provider;
    if (choice < kProviderCount) provider = kProviders[choice];

    std::string whole;
    if (Finding problem = observe(metered, provider, {input.bytes}, whole)) return problem;
    std::string split;
    if (Finding problem = observe(metered, provider, pieces(input.bytes, input.cuts), split)) return problem;
    if (whole != split) return "observer result depends on the split: " + whole + " vs " + split;
    return std::nullopt;
}

Finding check_decompress(const FuzzInput& input) {
    // Spreads the knob byte over limits from 1 to kDecodeLimitRange: knobs 0 gives a limit of 1,
    // and knobs 1 gives 1 plus 193 reduced modulo the range.
    size_t limit = 1 + (size_t{input.knobs} * kDecodeLimitSpread) % kDecodeLimitRange;
    for (BodyEncoding encoding : {BodyEncoding::Gzip, BodyEncoding::Zstd}) {
        std::optional<std::string> reference = decompress_body(encoding, input.bytes, kReferenceDecodeLimit);
        std::optional<std::string> limited = decompress_body(encoding, input.bytes, limit);
        for (const auto* output : {&reference, &limited}) {
            // A decoder returns either nothing or a non-empty string, never an empty one.
            if (*output && (*output)->empty()) return "empty output instead of nothing";
        }
        if (reference && reference->size() >= kReferenceDecodeLimit + kDecompressStep) return "output beyond limit + one step";
        if (limited && limited->size() >= limit + kDecompressStep) return "output beyond limit + one step";
        // A limit may only shorten the output; it must not decide whether a body decodes at all.
        if (reference.has_value() != limited.has_value()) return "the limit decides whether anything decodes";
        if (!reference) continue;
        if (!reference->starts_with(*limited)) return "limited output is not a prefix of the full output";
        // When the full output reaches the limit, the limited output must reach it too. When the
        // full output is shorter than the limit, the two must be equal.
        if (reference->size() >= limit ? limited->size() < limit : *limited != *reference) {
            return "limited output stopped early";
        }
        // A body cut short decodes to a prefix of what the whole body gives.
        std::string_view cut_short = first_piece(input);
        // No cut fell inside the input, so there is no shorter body to decode.
        if (cut_short.size() == input.bytes.size()) continue;
        std::optional<std::string> truncated = decompress_body(encoding, cut_short, kReferenceDecodeLimit);
        if (truncated && !one_prefixes_other(*truncated, *reference)) return "a truncated body decodes differently";
    }
    // Identity is no compression, so decompress_body must return nothing for it.
    if (decompress_body(BodyEncoding::Identity, input.bytes, limit)) return "identity decoded";
    return std::nullopt;
}

// For each provider, a JSON body must yield a usage that passes usage_problem with no streamed
// text counted. For the first provider in kProviders, total input may not be smaller than either
// cache part. request_model's result is checked the same way, and tool errors may appear only for
// that first provider.
Finding check_json_bodies(const FuzzInput& input) {
    std::string_view bytes = input.bytes;
    for (Provider provider : kProviders) {
        UsageResult usage = usage_from_json_body(provider, bytes);
        if (Finding problem = usage_problem(usage)) return problem;
        if (usage.streamed_text_chars) return "a JSON body counted streamed text";
        if (provider == Provider::Anthropic && usage.tokens_in &&
            (usage.tokens_in < usage.cache_read_tokens.value_or(0) || usage.tokens_in < usage.cache_write_tokens.value_or(0))) {
            return "input tokens below their cache parts";
        }
        UsageResult model_only;
        model_only.model = request_model(provider, bytes, bytes);
        if (Finding problem = usage_problem(model_only)) return problem;
        std::vector<std::string> failed = tool_call_errors(provider, bytes);
        if (provider != Provider::Anthropic && !failed.empty()) return "tool errors for a provider without them";
    }
    // The current branch holds each message once, so it never outweighs all
    // messages (what the document counts without its leaf: the key renamed
    // in place, which keeps every size).
    std::optional<uint64_t> branch = conversation_chars(bytes);
    // Each occurrence is renamed by changing its last character to 'X', which keeps every size and
    // offset. The two counts then differ only in whether the document names a current leaf.
    std::string without_leaf(bytes);
    // The search resumes at the renamed occurrence, which no longer matches, so each occurrence is
    // renamed once and the loop ends.
    for (size_t at = without_leaf.find(kLeafKey); at != std::string::npos; at = without_leaf.find(kLeafKey, at)) {
        without_leaf[at + kLeafKey.size() - 1] = 'X';
    }
    std::optional<uint64_t> all = conversation_chars(without_leaf);
    if (branch.has_value() != all.has_value()) return "the leaf decides whether a conversation is read";
    if (branch && *branch > *all) return "the current branch counts more than all messages";
    chat_id_from_path(bytes);
    return std::nullopt;
}

// Knob bit 0 makes the splitter expect the client preface. Frames from the whole and split input
// must match in count, header fields and payload, and each must respect the payload and stream id
// limits. The whole input's frames also feed a header block assembler, whose completed blocks are
// size-checked and must start from HEADERS or PUSH_PROMISE.
Finding check_h2_frames(const FuzzInput& input) {
    Preface preface = (input.knobs & 1) != 0 ? Preface::Expected : Preface::None;
    std::vector<Http2Frame> whole;
    if (Finding problem = split_frames(preface, {input.bytes}, whole)) return problem;
    std::vector<Http2Frame> split;
    if (Finding problem = split_frames(preface, pieces(input.bytes, input.cuts), split)) return problem;
    if (whole.size() != split.size()) return "frame count depends on the split";

    HeaderBlockAssembler assembler;
    for (size_t i = 0; i < whole.size(); ++i) {
        const Http2Frame& frame = whole[i];
        if (frame_text(frame) != frame_text(split[i]) || frame.payload != split[i].payload) {
            return "frames depend on the split: " + frame_text(frame) + " vs " + frame_text(split[i]);
        }
        if (frame.payload.size() > kMaxFramePayload) return "payload beyond kMaxFramePayload";
        // The top bit of the 32-bit stream field is reserved, so a parsed id must fit in 31 bits.
        if (frame.stream_id > 0x7fffffffu) return "stream id keeps the reserved bit";
        BlockPush pushed = assembler.push(frame);
        // Only a push that completes a block is checked further.
        if (pushed.outcome != BlockOutcome::Complete) continue;
        if (pushed.block.fragment.size() > kMaxHeaderBlockSize) return "header block beyond kMaxHeaderBlockSize";
        if (pushed.block.frame_type != kFrameHeaders && pushed.block.frame_type != kFramePushPromise) {
            return "header block from a frame that cannot start one";
        }
    }
    return std::nullopt;
}

// --- WebSocket frames and meter --------------------------------------------------

namespace {

// Extension header values a knob chooses from: none, deflate with defaults, deflate without
// context takeover, and deflate with 9-bit windows.
constexpr std::string_view kWsExtensionChoices[] = {
    "", "permessage-deflate", "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
    "permessage-deflate; server_max_window_bits=9; client_max_window_bits=9"};
constexpr std::string_view kWsMeterTargets[] = {
    "/v1/responses", "/v1/realtime?model=m", "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"};

// What one frame reader produced: its messages, the last stop reason and how many times one was
// returned, and the reader's final state and byte count.
struct WsRead {
    std::vector<ws::WsMessage> messages;
    std::optional<std::string> error;
    int errors = 0;
    ws::WsReadState state = ws::WsReadState::FrameHeader;
    uint64_t bytes_fed = 0;
};

// Feeds each part to one reader; every part whose ws_read returns a stop reason bumps errors and
// records that reason.
WsRead read_ws(ws::WsDirection direction, const ws::WsExtensions& extensions, const std::vector<std::string_view>& parts) {
    ws::WsFrameReader reader = ws::make_ws_frame_reader(direction, extensions);
    WsRead read;
    for (std::string_view part : parts) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size());
        if (auto error = ws::ws_read(reader, bytes, read.messages)) {
            read.error = error;
            ++read.errors;
        }
    }
    read.state = reader.state;
    read.bytes_fed = reader.bytes_fed;
    return read;
}

}  // namespace

Finding check_ws_frames(const FuzzInput& input) {
    auto direction = (input.knobs & 1) != 0 ? ws::WsDirection::ClientToServer : ws::WsDirection::ServerToClient;
    // Knob bit 0 picks the client-to-server direction, (knobs >> 1) % 4 the extension header, and
    // (knobs >> 3) % 3 the meter target.
    std::string_view extension_header = kWsExtensionChoices[(input.knobs >> 1) % std::size(kWsExtensionChoices)];
    ws::WsExtensions extensions = ws::parse_ws_extensions(extension_header);
    std::vector<std::string_view> parts = pieces(input.bytes, input.cuts);
    WsRead whole = read_ws(direction, extensions, {input.bytes});
    WsRead split = read_ws(direction, extensions, parts);
    for (const WsRead* read : {&whole, &split}) {
        // Each reader must count every byte fed to it, return a stop reason at most once and only
        // after stopping, and never yield a message above kMaxWsMessageBytes.
        if (read->bytes_fed != input.bytes.size()) return "bytes counted differ from bytes fed";
        if (read->errors > 1) return "stop reason returned more than once";
        if (read->errors == 1 && read->state != ws::WsReadState::Stopped) return "stop reason without stopping";
        for (const auto& message : read->messages) {
            if (message.payload.size() > ws::kMaxWsMessageBytes) return "message beyond kMaxWsMessageBytes";
        }
    }
    if (whole.state != split.state || whole.error != split.error) return "end of reading depends on the split";
    if (whole.messages.size() != split.messages.size()) return "message count depends on the split";
    for (size_t i = 0; i < whole.messages.size(); ++i) {
        if (whole.messages[i].payload != split.messages[i].payload || whole.messages[i].text != split.messages[i].text) {
            return "message " + std::to_string(i) + " depends on the split";
        }
    }

    // The meter over the same bytes, in the same direction, then ended.
    std::string_view target = kWsMeterTargets[(input.knobs >> 3) % std::size(kWsMeterTargets)];
    // Only the target containing the searched word is metered as Provider::Gemini; the other
    // targets as Provider::OpenAi.
    Provider provider = target.find("google") != std::string_view::npos ? Provider::Gemini : Provider::OpenAi;
    auto meter = ws::open_ws_meter(provider, target, extension_header);
    if (!meter) return "no meter for a metered path";
    std::vector<ws::WsCompletion> completions;
    // A fake clock that advances by one per part, so completion times follow the order of the
    // parts.
    uint64_t now = 0;
    for (std::string_view part : parts) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size());
        ++now;
        if (direction == ws::WsDirection::ClientToServer) {
            (void)ws::ws_client_bytes(*meter, bytes, now, completions);
        } else {
            (void)ws::ws_server_bytes(*meter, bytes, now, completions);
        }
        if (meter->open.size() > ws::kMaxWsOpenResponses) return "open responses beyond kMaxWsOpenResponses";
    }
    // Ending one tick after the last part must close every open response.
    ws::ws_end(*meter, now + 1, completions);
    if (!meter->open.empty()) return "responses left open after the end";
    for (const auto& done : completions) {
        if (Finding problem = usage_problem(done.usage)) return problem;
        if (done.end_ms < done.start_ms) return "completion ends before it starts";
        if (done.request_input.size() > ws::kMaxWsCapturedInput) return "input beyond kMaxWsCapturedInput";
    }
    return std::nullopt;
}

// Byte 0 becomes the knobs, byte 1 the cut seed, and the rest the bytes under test; inputs shorter
// than two bytes are ignored. A broken invariant is printed and the process aborts, which the
// fuzzer records as a crash.
int run_fuzz_check(Check check, const uint8_t* data, size_t size) {
    constexpr size_t kPrefixBytes = 2;
    if (size < kPrefixBytes) return 0;
    FuzzInput input;
    input.knobs = data[0];
    input.bytes = std::string_view(reinterpret_cast<const char*>(data + kPrefixBytes), size - kPrefixBytes);
    // Seed 0 leaves cuts empty, so the check sees the input whole.
    if (uint32_t seed = data[1]; seed != 0) {
        // Piece lengths 1 .. 2 × seed from a xorshift generator.
        uint32_t x = seed * 2654435761u;
        for (size_t at = 0;;) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Each step advances by 1 + x % (2 × seed), so with seed 1 pieces are 1 or 2 bytes
            // long. The loop stops before the end of the bytes, so every cut falls strictly inside
            // them.
            at += 1 + x % (2 * seed);
            if (at >= input.bytes.size()) break;
            input.cuts.push_back(at);
        }
    }
    if (Finding problem = check(input)) {
        std::fprintf(stderr, "invariant broken: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}

}  // namespace quib::test

/*
 * Follows one response from its final head to finish, in a mode the head chooses. Unmetered
 * responses only record status, framing and encoding. Identity bodies go to a scanner as they
 * arrive. Gzip or zstd bodies are kept raw and decoded at finish. Bytes arrive either through
 * on_head, on_data and on_framing from the relay's reader, or through feed, whose private reader
 * makes the same calls. An unchunked identity body first holds up to kMagicProbeBytes to look for
 * a magic, and a match turns it Buffered. finish comes last: it flushes held bytes, decodes any
 * buffered body and takes the scanner's usage.
 */
#include "http1/response_observer.h"

#include <algorithm>
#include <cstring>

#include "http1/head.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
// Status used for a buffered body whose head gave none.
constexpr uint16_t kAssumedStatus = 200;

// Whether `start` (at most kMagicProbeBytes) may still grow into a magic.
bool may_become_magic(std::string_view start) {
    // Only a strict prefix keeps the probe waiting. One byte equal to the first gzip magic byte
    // returns true. A full two-byte gzip match returns false, because encoding_from_magic has
    // already decided it. An empty probe also returns true.
    bool gzip_prefix = start.size() < kGzipMagic.size() && kGzipMagic.starts_with(start);
    bool zstd_prefix = start.size() < kZstdMagic.size() && kZstdMagic.starts_with(start);
    return gzip_prefix || zstd_prefix;
}

}  // namespace

// Metering requires a provider, which is what lets the later *provider_ dereferences in on_head
// and start_buffered go unchecked.
ResponseObserver::ResponseObserver(bool metered, std::optional<Provider> provider)
    : metered_(metered && provider.has_value()), provider_(provider) {}

size_t ResponseObserver::feed(std::string_view bytes) {
    size_t taken = 0;
    // Bytes after the end of the response are left untaken, so the return value falls short of the
    // input when the end lies inside it.
    while (!bytes.empty() && !ended_) {
        Http1Step step = http1_step(reader_, bytes);
        taken += step.consumed;
        bytes.remove_prefix(step.consumed);
        switch (step.part) {
            case Http1Part::Head:
                // The continue skips the message_end check below, so an interim head never ends
                // the response.
                if (step.head.interim) continue;
                on_head(step.head);
                break;
            case Http1Part::Data: on_data(step.data); break;
            case Http1Part::Framing:
                // Framing that comes before the final head is not counted.
                if (head_done_) on_framing(step.consumed);
                break;
            // This sets head_done_ without calling on_head, so the mode stays None and the body
            // data that follows is ignored.
            case Http1Part::Unread: head_done_ = true; break;
            case Http1Part::Held: break;
        }
        if (step.message_end) ended_ = true;
    }
    return taken;
}

void ResponseObserver::on_head(const Http1Head& head) {
    head_done_ = true;
    ResponseHeadInfo info = parse_response_head(head.bytes);
    status_ = info.status;
    event_stream_ = info.status.has_value() && info.event_stream;
    chunked_ = head.framing == Http1Framing::Chunked;
    encoding_ = encoding_from_header(find_header(head.bytes, "content-encoding"));

    // Status, chunking and encoding are still recorded for an unmetered tunnel; only the reading
    // is skipped.
    if (!metered_) {
        mode_ = ObserverMode::Passthrough;
        return;
    }
    switch (encoding_) {
        case BodyEncoding::Gzip:
        case BodyEncoding::Zstd:
            start_buffered(encoding_);
            return;
        case BodyEncoding::Identity: {
            mode_ = ObserverMode::Streaming;
            ScanMode scan = ScanMode::Ignore;
            // A head without a parsed status gets ScanMode::Ignore, even when its content type
            // names an event stream or JSON.
            if (info.status && info.event_stream) {
                scan = ScanMode::EventStream;
            } else if (info.status && info.json) {
                scan = ScanMode::Json;
            }
            scanner_.emplace(ResponseScanner::new_for_body(*provider_, status_.value_or(kAssumedStatus), scan));
            // Chunked bodies are never probed, so their framing is counted from the first chunk.
            probing_magic_ = !chunked_;
            return;
        }
    }
}

void ResponseObserver::start_buffered(BodyEncoding encoding) {
    mode_ = ObserverMode::Buffered;
    encoding_ = encoding;
    // A buffered body is read as JSON unless the head marked an event stream, whatever else its
    // content type says.
    ScanMode scan = event_stream_ ? ScanMode::EventStream : ScanMode::Json;
    scanner_.emplace(ResponseScanner::new_for_body(*provider_, status_.value_or(kAssumedStatus), scan));
}

void ResponseObserver::on_data(std::string_view data) {
    switch (mode_) {
        case ObserverMode::None:
        case ObserverMode::Passthrough:
            break;
        case ObserverMode::Streaming:
            stream_body(data);
            break;
        case ObserverMode::Buffered:
            buffer_body(data);
            break;
    }
}

void ResponseObserver::on_framing(size_t length) {
    // Framing seen while bytes are still held for probing is not counted.
    if (mode_ == ObserverMode::Streaming && !probing_magic_) metered_bytes_ += length;
}

void ResponseObserver::stream_body(std::string_view bytes) {
    if (!probing_magic_) {
        feed_scanner(bytes);
        return;
    }
    // For example, with 1 byte already held and 10 arriving, take is 3 and rest is 7.
    size_t take = std::min(bytes.size(), kMagicProbeBytes - probe_.size());
    probe_.append(bytes.substr(0, take));
    std::string_view rest = bytes.substr(take);
    BodyEncoding magic = encoding_from_magic(probe_);
    // Waiting loses nothing here. may_become_magic implies fewer than 4 bytes are held, so every
    // arriving byte was taken and rest is empty.
    if (magic == BodyEncoding::Identity && may_become_magic(probe_)) return;
    probing_magic_ = false;
    std::string start = std::exchange(probe_, {});
    switch (magic) {
        case BodyEncoding::Identity:
            feed_scanner(start);
            feed_scanner(rest);
            return;
        case BodyEncoding::Gzip:
        case BodyEncoding::Zstd:
            // The old scanner has seen no bytes while probing, so replacing it drops nothing, and
            // metered_bytes_ is still zero.
            start_buffered(magic);
            buffer_body(start);
            buffer_body(rest);
            return;
    }
}

void ResponseObserver::buffer_body(std::string_view bytes) {
    // raw_body_ never grows past the cap, so room cannot underflow. Bytes beyond the cap are
    // dropped.
    size_t room = kMaxBufferedResponseBody - raw_body_.size();
    raw_body_.append(bytes.substr(0, std::min(bytes.size(), room)));
}

void ResponseObserver::feed_scanner(std::string_view bytes) {
    scanner_->feed(bytes);
    metered_bytes_ += bytes.size();
}

// This depends on ended_, which only feed sets, so it stays false for callers that use on_head and
// on_data directly.
bool ResponseObserver::body_ended() const { return chunked_ && ended_; }

ObservedResponse ResponseObserver::finish() {
    ObservedResponse out;
    out.status = status_;
    switch (mode_) {
        case ObserverMode::None:
        case ObserverMode::Passthrough:
            return out;
        case ObserverMode::Streaming:
            // This covers a body shorter than a magic, say one byte, which was still held when the
            // exchange ended.
            if (probing_magic_) {
                probing_magic_ = false;
                feed_scanner(std::exchange(probe_, {}));
            }
            break;
        case ObserverMode::Buffered: {
            std::string body = std::exchange(raw_body_, {});
            std::optional<std::string> decoded = decompress_body(encoding_, body, kMaxDecodedResponseBody);
            // If decoding fails, the raw compressed bytes are scanned and counted instead.
            if (decoded) body = std::move(*decoded);
            feed_scanner(body);
            break;
        }
    }
    // scanner_ is set in both Streaming and Buffered, the only modes that reach this line.
    out.usage = scanner_->finish();
    out.metered_bytes = metered_bytes_;
    return out;
}

size_t ResponseObserver::bytes_left_to_read() const {
    switch (mode_) {
        case ObserverMode::None:
        case ObserverMode::Passthrough: return 0;
        case ObserverMode::Streaming: return probe_.size() + (scanner_ ? scanner_->bytes_left_to_parse() : 0);
        case ObserverMode::Buffered: break;
    }
    return SIZE_MAX;
}

}  // namespace quib

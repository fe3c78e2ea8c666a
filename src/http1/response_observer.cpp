#include "http1/response_observer.h"

#include <algorithm>
#include <cstring>

#include "http1/head.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
// Status used for a buffered body whose head gave none.
constexpr uint16_t kAssumedStatus = 200;

bool is_interim(uint16_t status) { return status >= 100 && status < 200 && status != 101; }

// Whether `start` (at most kMagicProbeBytes) may still grow into a magic.
bool may_become_magic(std::string_view start) {
    bool gzip_prefix = start.size() < kGzipMagic.size() && kGzipMagic.starts_with(start);
    bool zstd_prefix = start.size() < kZstdMagic.size() && kZstdMagic.starts_with(start);
    return gzip_prefix || zstd_prefix;
}

// Removes chunk framing from `raw` in place: size line, data, the CR LF after
// the data, until a size of 0, an empty size line or the end of the bytes.
// Data cut short by the end of the bytes is kept.
void dechunk_in_place(std::string& raw) {
    size_t read = 0;
    size_t write = 0;
    while (raw.size() - read >= kLineEnd.size()) {
        size_t line_end = raw.find(kLineEnd, read);
        if (line_end == std::string::npos || line_end == read) break;
        uint64_t size = parse_chunk_size(std::string_view(raw).substr(read, line_end - read));
        if (size == 0) break;
        size_t data = line_end + kLineEnd.size();
        size_t take = static_cast<size_t>(std::min<uint64_t>(size, raw.size() - data));
        std::memmove(raw.data() + write, raw.data() + data, take);
        write += take;
        read = data + take;
        if (take < size) break;
        if (std::string_view(raw).substr(read, kLineEnd.size()) == kLineEnd) read += kLineEnd.size();
    }
    raw.resize(write);
}

}  // namespace

ResponseObserver::ResponseObserver(bool metered, std::optional<Provider> provider)
    : metered_(metered && provider.has_value()), provider_(provider) {}

size_t ResponseObserver::feed(std::string_view bytes) {
    if (head_done_) return feed_body(bytes);
    return feed_head(bytes);
}

size_t ResponseObserver::feed_head(std::string_view bytes) {
    head_buffer_.append(bytes);
    for (;;) {
        size_t found = head_buffer_.find(kHeadEnd, head_searched_);
        if (found == std::string::npos) {
            if (head_buffer_.size() > kMaxObservedHead) {
                head_done_ = true;
                std::string().swap(head_buffer_);
            } else {
                head_searched_ = head_buffer_.size() - std::min(head_buffer_.size(), kHeadEnd.size() - 1);
            }
            return bytes.size();
        }
        size_t head_length = found + kHeadEnd.size();
        std::string_view head = std::string_view(head_buffer_).substr(0, head_length);
        std::optional<uint16_t> status = parse_response_head(head).status;
        if (status && is_interim(*status)) {
            head_buffer_.erase(0, head_length);
            head_searched_ = 0;
            continue;
        }
        choose_mode(head);
        // The head ends inside `bytes`: everything before it was head.
        std::string rest = head_buffer_.substr(head_length);
        std::string().swap(head_buffer_);
        head_done_ = true;
        return bytes.size() - rest.size() + feed_body(rest);
    }
}

void ResponseObserver::choose_mode(std::string_view head) {
    ResponseHeadInfo info = parse_response_head(head);
    status_ = info.status;
    event_stream_ = info.status.has_value() && info.event_stream;
    if (info.chunked) {
        chunked_ = *info.chunked;
    } else {
        chunked_ = is_chunked(head);
    }
    encoding_ = encoding_from_header(find_header(head, "content-encoding"));
    if (chunked_) tracker_.emplace();

    if (!metered_) {
        mode_ = ObserverMode::Passthrough;
        return;
    }
    switch (encoding_) {
        case BodyEncoding::Gzip:
        case BodyEncoding::Zstd:
            start_buffered(encoding_);
            return;
        case BodyEncoding::Identity:
            mode_ = ObserverMode::Streaming;
            scanner_.emplace(ResponseScanner::new_for_response(*provider_, false));
            scanner_->feed(head);
            probing_magic_ = !chunked_;
            return;
    }
}

void ResponseObserver::start_buffered(BodyEncoding encoding) {
    mode_ = ObserverMode::Buffered;
    encoding_ = encoding;
    ScanMode scan = event_stream_ ? ScanMode::EventStream : ScanMode::Json;
    scanner_.emplace(ResponseScanner::new_for_body(*provider_, status_.value_or(kAssumedStatus), scan, false));
}

size_t ResponseObserver::feed_body(std::string_view bytes) {
    size_t body = bytes.size();
    if (tracker_) {
        if (chunked_body_ended(*tracker_)) return 0;
        body = track_chunks(*tracker_, bytes);
    }
    std::string_view piece = bytes.substr(0, body);
    switch (mode_) {
        case ObserverMode::None:
        case ObserverMode::Passthrough:
            break;
        case ObserverMode::Streaming:
            stream_body(piece);
            break;
        case ObserverMode::Buffered:
            buffer_body(piece);
            break;
    }
    return body;
}

void ResponseObserver::stream_body(std::string_view bytes) {
    if (!probing_magic_) {
        feed_scanner(bytes);
        return;
    }
    size_t take = std::min(bytes.size(), kMagicProbeBytes - probe_.size());
    probe_.append(bytes.substr(0, take));
    std::string_view rest = bytes.substr(take);
    BodyEncoding magic = encoding_from_magic(probe_);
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
            start_buffered(magic);
            buffer_body(start);
            buffer_body(rest);
            return;
    }
}

void ResponseObserver::buffer_body(std::string_view bytes) {
    size_t room = kMaxBufferedResponseBody - raw_body_.size();
    raw_body_.append(bytes.substr(0, std::min(bytes.size(), room)));
}

void ResponseObserver::feed_scanner(std::string_view bytes) {
    scanner_->feed(bytes);
    metered_bytes_ += bytes.size();
}

bool ResponseObserver::body_ended() const { return tracker_.has_value() && chunked_body_ended(*tracker_); }

ObservedResponse ResponseObserver::finish() {
    ObservedResponse out;
    out.status = status_;
    switch (mode_) {
        case ObserverMode::None:
        case ObserverMode::Passthrough:
            return out;
        case ObserverMode::Streaming:
            if (probing_magic_) {
                probing_magic_ = false;
                feed_scanner(std::exchange(probe_, {}));
            }
            break;
        case ObserverMode::Buffered: {
            std::string body = std::exchange(raw_body_, {});
            if (chunked_) dechunk_in_place(body);
            std::optional<std::string> decoded = decompress_body(encoding_, body, kMaxDecodedResponseBody);
            if (decoded) body = std::move(*decoded);
            feed_scanner(body);
            break;
        }
    }
    out.usage = scanner_->finish();
    out.metered_bytes = metered_bytes_;
    return out;
}

}  // namespace quib

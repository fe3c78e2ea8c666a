#pragma once
// HTTP/2 bytes for observer tests: frames built by hand and header blocks
// from nghttp2's HPACK encoder, its table carried from block to block as a
// real peer's would be.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace quib::test {

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// One frame: 9-byte header, then `payload` as given.
std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload);

// DATA frames of at most `max_frame` bytes each; END_STREAM on the last when `end`.
std::string data_frames(uint32_t stream_id, std::string_view body, size_t max_frame, bool end);

// RST_STREAM with error code CANCEL.
std::string rst_stream(uint32_t stream_id);

class HpackEncoder {
public:
    HpackEncoder();
    std::string encode(const WireHeaders& headers);

private:
    struct Free {
        void operator()(nghttp2_hd_deflater* p) const { nghttp2_hd_deflate_del(p); }
    };
    std::unique_ptr<nghttp2_hd_deflater, Free> deflater_;
};

}  // namespace quib::test

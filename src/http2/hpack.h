#pragma once
// HPACK decoding of whole header blocks on nghttp2's inflater.
//
// One decoder per direction of a connection. Its dynamic table follows the
// peer's encoder only if every header block of that direction is decoded, in
// wire order; after the first failure the decoder refuses every later block.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "quib/result.h"

namespace quib {

// The protocol's initial dynamic-table size.
inline constexpr size_t kHpackDefaultTableSize = 4096;
// Largest dynamic-table size update accepted from the peer's encoder. The
// peer's real receiver chooses the size, and we do not read SETTINGS, so this
// is a ceiling against a table that grows without end, well above the sizes
// real endpoints advertise (4 KiB to 64 KiB).
inline constexpr size_t kMaxHpackTableSize = 1024 * 1024;
// Largest decoded header list, counted as RFC 9113 counts it (name + value +
// 32 per field). A small block can name a large table entry many times over.
inline constexpr size_t kMaxDecodedHeaderListSize = 256 * 1024;

// One decoded header field; names and values are bytes as received.
struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct HpackInflaterFree {
    void operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }
};
using HpackInflaterPtr = std::unique_ptr<nghttp2_hd_inflater, HpackInflaterFree>;

class HpackDecoder {
public:
    // A decoder with the default 4096-byte table. Fails only when nghttp2
    // cannot allocate.
    static Result<HpackDecoder> create();

    // Decodes one complete header block. Errors: an invalid block, a header
    // list past kMaxDecodedHeaderListSize, or any call after an earlier error.
    Result<std::vector<Header>> decode(std::string_view block);

    bool failed() const { return failed_; }

private:
    explicit HpackDecoder(HpackInflaterPtr inflater) : inflater_(std::move(inflater)) {}

    HpackInflaterPtr inflater_;
    bool failed_ = false;
};

}  // namespace quib

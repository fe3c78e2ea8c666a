/*
 * Decodes whole HPACK header blocks into byte-string fields on nghttp2's inflater. create
 * allocates the inflater and sets the largest table size the peer may announce; decode runs the
 * inflater field by field over one block and totals the header list size as it goes. Any failure
 * sets failed_, after which every later decode is refused.
 */
#include "http2/hpack.h"

#include <string>

namespace quib {

namespace {

// Per-field overhead in the header list size (RFC 9113, SETTINGS_MAX_HEADER_LIST_SIZE).
constexpr size_t kHeaderFieldOverhead = 32;

std::string nghttp2_error_text(long code) { return nghttp2_strerror(static_cast<int>(code)); }

}  // namespace

Result<HpackDecoder> HpackDecoder::create() {
    nghttp2_hd_inflater* raw = nullptr;
    int rv = nghttp2_hd_inflate_new(&raw);
    // The pointer is owned before rv is checked, so the inflater is freed on every early return.
    HpackInflaterPtr inflater(raw);
    if (rv != 0) return fail("hpack decoder: " + nghttp2_error_text(rv));
    rv = nghttp2_hd_inflate_change_table_size(inflater.get(), kMaxHpackTableSize);
    if (rv != 0) return fail("hpack decoder: " + nghttp2_error_text(rv));
    return HpackDecoder(std::move(inflater));
}

Result<std::vector<Header>> HpackDecoder::decode(std::string_view block) {
    if (failed_) return fail("hpack: decoder failed on an earlier block");
    std::vector<Header> headers;
    size_t list_size = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
        nghttp2_nv nv{};
        int flags = 0;
        // in_final is 1 because each block arrives whole; `used` is the number of bytes this call
        // consumed, which can be fewer than `left`.
        ssize_t used = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
        if (used < 0) {
            failed_ = true;
            return fail("hpack: " + nghttp2_error_text(used));
        }
        in += used;
        left -= static_cast<size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            // A field with a 10-byte name and 20-byte value adds 62; the limit is checked before
            // the field is stored.
            list_size += nv.namelen + nv.valuelen + kHeaderFieldOverhead;
            if (list_size > kMaxDecodedHeaderListSize) {
                failed_ = true;
                return fail("hpack: header list too large");
            }
            headers.push_back(Header{std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)});
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            // Closes the block in the inflater so the next block starts anew while its dynamic
            // table carries over.
            nghttp2_hd_inflate_end_headers(inflater_.get());
            return headers;
        }
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) {
            // With in_final set, all input consumed means FINAL; this is a
            // guard against an inflater that stops short.
            failed_ = true;
            return fail("hpack: incomplete header block");
        }
    }
}

}  // namespace quib

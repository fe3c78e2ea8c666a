#pragma once
// Incremental decoding of a gzip or zstd body that arrives in pieces (one
// HTTP/2 DATA payload at a time) and may never end, like a long-lived event
// stream. Decoded bytes are handed out in steps of at most kDecompressStep,
// so memory stays bounded whatever the compression ratio.
#include <functional>
#include <optional>
#include <string_view>

#include "quib/decompress.h"

namespace quib {

using DecodedSink = std::function<void(std::string_view)>;

class StreamDecoder {
public:
    // A decoder for gzip or zstd; nothing for Identity or when the library
    // cannot set one up.
    static std::optional<StreamDecoder> create(BodyEncoding encoding);

    // Decodes the next piece, handing every decoded step to `out`. False at
    // damaged data: the decoder is then broken and decodes nothing more.
    // Concatenated gzip members and zstd frames are decoded in turn.
    bool feed(std::string_view input, const DecodedSink& out);

    bool broken() const { return broken_; }

private:
    StreamDecoder() = default;
    bool feed_gzip(std::string_view input, const DecodedSink& out);
    bool feed_zstd(std::string_view input, const DecodedSink& out);

    InflatePtr gzip_;
    ZstdDctxPtr zstd_;
    bool member_ended_ = false;  // gzip: the last member ended with the last input
    bool broken_ = false;
};

}  // namespace quib

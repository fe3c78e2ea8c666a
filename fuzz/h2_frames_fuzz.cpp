// libFuzzer target for the HTTP/2 frame splitter and the header-block
// assembler. Not part of the CMake build. From the repository root:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//       fuzz/h2_frames_fuzz.cpp src/http2/frames.cpp src/http2/header_block.cpp \
//       -o build/h2_frames_fuzz
//   ./build/h2_frames_fuzz -max_len=70000
//
// Input: byte 0 chooses the direction (bit 0: the stream starts with the
// client preface) and byte 1 the read size (0: one read); the rest is the
// byte stream. Invariants: never crash; the frames do not depend on where
// the reads end; no payload or header block exceeds its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http2/frames.h"
#include "http2/header_block.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::vector<quib::Http2Frame> split(quib::Preface preface, std::string_view bytes, size_t read_size) {
    quib::FrameSplitter splitter(preface);
    std::vector<quib::Http2Frame> frames;
    if (read_size == 0) read_size = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += read_size) {
        for (auto& f : splitter.feed(bytes.substr(at, read_size))) frames.push_back(std::move(f));
        check(!splitter.broken() || splitter.buffered() == 0);
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto preface = (data[0] & 1) ? quib::Preface::Expected : quib::Preface::None;
    size_t read_size = data[1];
    std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    auto whole = split(preface, bytes, 0);
    auto pieces = split(preface, bytes, read_size);
    check(whole.size() == pieces.size());

    quib::HeaderBlockAssembler assembler;
    for (size_t i = 0; i < whole.size(); ++i) {
        const quib::Http2Frame& f = whole[i];
        check(f.payload == pieces[i].payload && f.stream_id == pieces[i].stream_id &&
              f.frame_type == pieces[i].frame_type && f.flags == pieces[i].flags);
        check(f.payload.size() <= quib::kMaxFramePayload);
        check(f.stream_id <= 0x7fffffffu);
        quib::BlockPush pushed = assembler.push(f);
        if (pushed.outcome == quib::BlockOutcome::Complete) {
            check(pushed.block.fragment.size() <= quib::kMaxHeaderBlockSize);
            check(pushed.block.frame_type == quib::kFrameHeaders || pushed.block.frame_type == quib::kFramePushPromise);
        }
    }
    return 0;
}

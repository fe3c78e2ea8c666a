#pragma once
// WebSocket frames written by hand for tests and fuzz seeds: any opcode,
// fragment and mask, and per-message deflate with or without kept context.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quib/decompress.h"

namespace quib::test {

inline constexpr uint8_t kWsText = 0x1;
inline constexpr uint8_t kWsBinary = 0x2;
inline constexpr uint8_t kWsContinuation = 0x0;
inline constexpr uint8_t kWsClose = 0x8;
inline constexpr uint8_t kWsPing = 0x9;
inline constexpr uint8_t kWsPong = 0xA;

struct WsFrameFields {
    uint8_t opcode = kWsText;
    bool fin = true;
    bool rsv1 = false;
    // Client frames are masked (with a fixed key), server frames are not.
    bool masked = false;
    std::string payload = {};
};

// One frame on the wire, with the shortest length form.
std::string ws_frame(const WsFrameFields& fields);

// Raw deflate of messages as one sender writes them: each message ends with
// a sync flush whose 00 00 FF FF tail is cut off; without kept context the
// window is cleared before each message.
class WsDeflater {
public:
    explicit WsDeflater(bool keep_context, int window_bits = 15);
    ~WsDeflater();
    WsDeflater(const WsDeflater&) = delete;
    WsDeflater& operator=(const WsDeflater&) = delete;
    std::string compress(std::string_view message);

private:
    struct State;
    State* state_;
};

// A whole message as frames: split into `fragments` data frames (at least
// one), a ping between each pair when `ping_between` is set; compressed with
// `deflater` when one is given.
std::string ws_message(std::string_view message, bool masked, uint8_t opcode = kWsText, WsDeflater* deflater = nullptr,
                       size_t fragments = 1, bool ping_between = false);

}  // namespace quib::test

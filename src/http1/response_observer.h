#pragma once
// The response observer: watches a copy of every response byte the HTTP/1.1
// relay forwards (head, then body, in order) and yields the response status
// and token usage when the exchange ends. It never changes relayed bytes and
// the relay never waits on it.
//
// The relay finds the end of each body itself (Content-Length, chunk framing,
// end of stream) and calls `finish` once the body has been relayed.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quib/provider.h"
#include "quib/usage.h"

namespace quib {

struct ObservedResponse {
    std::optional<uint16_t> status;
    UsageResult usage;
    // Response body bytes handed to usage reading.
    uint64_t metered_bytes = 0;
};

class ResponseObserver {
public:
    ResponseObserver(bool metered, std::optional<Provider> provider) : metered_(metered), provider_(provider) {}

    // The final response's head and body bytes, in relay order.
    void feed(std::string_view bytes);
    // Whether a chunked body has reached its end, as far as the observer can tell.
    bool body_ended() const;
    // Called once after the body is complete.
    ObservedResponse finish();

private:
    bool metered_;
    std::optional<Provider> provider_;
};

}  // namespace quib

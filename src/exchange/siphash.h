#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), the hash
// of the chat cache's keys. Backed by OpenSSL's SIPHASH MAC.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quib {

using SipKey = std::array<uint8_t, 16>;

// SipHash-1-3 under `key` of the concatenation of `parts`, read as the
// little-endian 64-bit value of the 8-byte tag. Returns 0 only if OpenSSL
// cannot provide the MAC.
uint64_t siphash13(const SipKey& key, std::span<const std::string_view> parts);
uint64_t siphash13(const SipKey& key, std::string_view bytes);

// The same under the all-zero key.
uint64_t siphash13_zero_key(std::span<const std::string_view> parts);
uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace quib

#pragma once
// Reading a session's "created_at" time. Pure.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quib {

// "YYYY-MM-DD hh:mm:ss" read at fixed positions (the year as four digits or a
// sign and three digits; separators may be anything), then, when character
// 19 is ".", up to three digits of milliseconds padded on the right ("5" is
// 500). Any zone suffix is ignored: the time is taken as UTC. Milliseconds
// since the Unix epoch by the proleptic Gregorian calendar; nothing for a
// string shorter than 19 characters or a non-digit where one is expected.
std::optional<int64_t> parse_created_at(std::string_view text);

}  // namespace quib

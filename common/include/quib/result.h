#pragma once
// One error vocabulary: a fallible operation returns its value or the error
// text the owning thread logs.
#include <expected>
#include <string>

namespace quib {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quib
